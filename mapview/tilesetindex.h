// A tile set that is not a GEMF map (an MBTiles or sqlitedb database, a PMTiles archive) as Mapview
// serves it: the container opened through the tile-set readers (engine/convert.h, opentileset), its
// tiles listed once into an index sorted by position, and their bytes read from the container
// itself through a pool of the source's readers.
//
// The index holds one ListedTile (24 bytes) per tile, so its memory grows with the number of tiles:
// about 24 MB for a million tiles, besides what the source keeps (a database's scan grid). A lookup
// is a binary search. Readers are not safe to share between threads; a read takes an idle reader
// from the pool (or opens one when none is idle) and gives it back after the read, so the pool
// grows to the number of threads that read at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "containers/tileset.h"

namespace gemftools {

class TileSetIndex {
 public:
  // Lists every tile of source into the index.
  static TileSetResult<std::unique_ptr<TileSetIndex>> build(std::unique_ptr<TileSource> source);

  // Every tile, in ascending (zoom, x, y).
  const std::vector<ListedTile>& tiles() const { return tiles_; }
  const TileSetMetadata& metadata() const { return source_->metadata(); }

  // The tile at the position, or nullptr where the set has none.
  const ListedTile* find(uint32_t zoom, uint32_t x, uint32_t y) const;

  // Reads the bytes of a tile of this index into out, from any thread.
  TileSetStatus read(const ListedTile& tile, std::vector<uint8_t>& out) const;

 private:
  explicit TileSetIndex(std::unique_ptr<TileSource> source) : source_(std::move(source)) {}
  std::unique_ptr<TileSource> source_;
  std::vector<ListedTile> tiles_;
  mutable std::mutex pool_mutex_;  // guards idle_ only, never held during a read
  mutable std::vector<std::unique_ptr<TileReader>> idle_;
};

}  // namespace gemftools
