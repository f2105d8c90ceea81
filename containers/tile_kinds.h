// The count of a tile set's tiles by kind (PNG, JPEG, WebP, other), told from their signatures, for
// the containers that name one format for the whole set.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/format/tilekind.h"

namespace gemftools {

class TileKindCount {
 public:
  void add(std::span<const uint8_t> bytes) { counts_.at(static_cast<size_t>(tilekind(bytes)))++; }
  // The image kind most tiles have (on a tie the first of PNG, JPEG, WebP); none when no tile is
  // one of them.
  std::optional<TileKind> mostcommon() const {
    std::optional<TileKind> best;
    uint64_t most = 0;
    for (TileKind k : {TileKind::Png, TileKind::Jpeg, TileKind::Webp}) {
      uint64_t n = counts_[static_cast<size_t>(k)];
      if (n > most) {
        most = n;
        best = k;
      }
    }
    return best;
  }

 private:
  std::array<uint64_t, 5> counts_{};
};

}  // namespace gemftools
