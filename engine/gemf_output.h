// Writing a GEMF map planned in full before a tile is copied.
//
// The caller gives the output's ranges and, for every position, where its tile comes from (which
// input, and that input's entry: address and length). The writer lays the whole map out first:
// every tile's set offset and the split files it falls in, with the same rule as the split file
// set (a file never reaches the split size through a tile; the header fills the start of file 0).
// Every later split file begins with one byte that no tile uses, so that no tile starts at a split
// file's first byte (which osmdroid's reader cannot read); apart from those bytes the map's bytes
// are those that appending the tiles in index order would give. Then threads copy
// the tiles, each a run of consecutive positions, with positioned writes into the map's staged
// files, and the map gets its name only when every byte and the header are written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "containers/tileset.h"
#include "core/format/gemf_layout.h"
#include "engine/progress.h"

namespace gemftools {

struct OutputRange {
  uint32_t zoom = 0;
  uint32_t min_x = 0, max_x = 0, min_y = 0, max_y = 0;  // inclusive bounds
};

// The number of positions (index entries) of a range.
inline uint64_t positions(const OutputRange& r) {
  return (uint64_t{r.max_x} - r.min_x + 1) * (uint64_t{r.max_y} - r.min_y + 1);
}

// Where the tile at a position comes from: an input and its entry for the tile.
struct TileOrigin {
  uint32_t input = 0;
  TileIndexEntry entry;
};

// Picks the tile of position (zoom, x, y); false when there is none. Called from several threads
// at once, and more than once for a position: it gives the same answer each time.
using PickTile = std::function<bool(uint32_t zoom, uint32_t x, uint32_t y, TileOrigin& origin)>;
// Opens a reader of input n's tiles for one thread.
using OpenTileReader = std::function<TileSetResult<std::unique_ptr<TileReader>>(uint32_t input)>;

struct GemfWriteSettings {
  uint64_t splitsize = 2000000000;
  uint32_t threads = 1;
  bool replace = false;
  // Called once every byte is written and before the map gets its name; a failure leaves the
  // map unnamed (the inputs changed while they were read, say).
  std::function<TileSetStatus()> beforecommit;
};

struct GemfWriteReport {
  uint64_t positions = 0;
  uint64_t tiles = 0;
  uint64_t bytes = 0;  // tile bytes
  uint32_t files = 0;  // split files written
};

TileSetResult<GemfWriteReport> writeplannedgemf(
    const std::string& path, const std::string& provider, const std::vector<OutputRange>& ranges,
    const PickTile& pick, const OpenTileReader& openreader, const GemfWriteSettings& settings,
    Progress& progress);

// The name of split file n of the GEMF map written at path: path itself, then path-1, path-2, ...
std::string outputsplitname(const std::string& path, uint32_t n);

}  // namespace gemftools
