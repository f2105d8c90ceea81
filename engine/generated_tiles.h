// Tiles the engine makes itself (blends of overlapping inputs, overviews of lower levels), held in
// an unnamed file in the output's folder until the output is written: they never appear under a
// name, go when the run ends however it ends, and memory keeps only their positions.
//
// add() may be called from several threads at once, also while find() is: a tile added is found
// once its level is settled (settle()), which no other call may overlap. The source lists the
// settled tiles, level by level.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "containers/tileset.h"
#include "core/files/blobset.h"

namespace gemftools {

class GeneratedTiles {
 public:
  // Makes the store in folder (the output's).
  static TileSetResult<std::unique_ptr<GeneratedTiles>> create(const std::string& folder);

  TileSetStatus add(const TileId& id, std::span<const uint8_t> bytes);
  // Takes the level's tiles added since it was last settled among those find() sees. A position
  // added twice keeps the first.
  void settle(uint32_t zoom);
  // The positions of a level's settled tiles, by column, then row.
  std::vector<TileId> positions(uint32_t zoom) const;
  // The tile at a position of a settled level, if the store has one.
  bool find(const TileId& id, ListedTile& found) const;
  uint64_t count() const;

  // A source over the store's tiles (it must outlive the source). Its readers read positioned
  // from the store's file.
  std::unique_ptr<TileSource> source(const std::string& name) const;

  TileSetStatus read(const ListedTile& tile, std::vector<uint8_t>& out) const;

 private:
  struct Record {
    uint32_t x = 0, y = 0, length = 0;
    uint64_t offset = 0;
  };
  GeneratedTiles() = default;
  std::string folder_;
  UniqueFd fd_;
  mutable std::mutex mutex_;  // guards end_ and added_ while tiles are added
  uint64_t end_ = 0;
  std::vector<std::vector<Record>> added_;   // by level, in the order added, not yet settled
  std::vector<std::vector<Record>> levels_;  // by level, settled: sorted by position
};

}  // namespace gemftools
