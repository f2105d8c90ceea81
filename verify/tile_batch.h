// Tiles read one after another (from a database, a PMTiles archive) checked on all cores: the
// reading thread adds each tile's bytes with its place, and once a batch holds enough bytes it is
// checked (tile_check.h) on every thread while reading waits; findings go to the report in the
// order the tiles were added.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "verify/verify_report.h"

namespace gemftools {

class TileBatch {
 public:
  TileBatch(VerifyReport& report, bool decode, uint32_t threads)
      : report_(report), decode_(decode), threads_(threads) {}
  TileBatch(const TileBatch&) = delete;
  TileBatch& operator=(const TileBatch&) = delete;
  ~TileBatch() = default;

  void add(std::span<const uint8_t> bytes, FindingPlace place);
  // Checks what is left; call once the last tile is added.
  void finish();

 private:
  struct Item {
    size_t start;
    size_t length;
    FindingPlace place;
  };
  VerifyReport& report_;
  bool decode_;
  uint32_t threads_;
  std::vector<uint8_t> bytes_;
  std::vector<Item> items_;
};

}  // namespace gemftools
