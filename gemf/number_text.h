// Numbers as `gemf` shows them to a person: digits grouped by thousands ("1,234,567").
#pragma once

#include <cstdint>
#include <string>

namespace gemftools {

inline std::string grouped(uint64_t v) {
  std::string digits = std::to_string(v);
  std::string out;
  for (size_t i = 0; i < digits.size(); i++) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace gemftools
