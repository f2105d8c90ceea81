/*
 * Turns digits into a 32-bit value, refusing other text.
 */
#include "mapview/numbers.h"

namespace gemftools {

std::optional<uint32_t> parseu32(std::string_view text) {
  // Ten digits can exceed UINT32_MAX (4294967295) but never overflow the 64-bit sum.
  if (text.empty() || text.size() > 10) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

}  // namespace gemftools
