// What a tile set holds, computed once for `gemf info` (and for the checks and the server that
// describe a map): its name, tiles and bytes per zoom level, the area they cover in degrees, the
// kinds of its tiles, and for a GEMF map its sources, ranges and empty positions.
//
// GEMF maps are read through the core's header reader and split file set (every range and index
// entry, as Mapsift counts them); every other container through its tile source (opentileset),
// which reads a database's tiles as the combination does. Nothing is written.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "containers/container_kind.h"
#include "containers/tile_extent.h"
#include "containers/tileset.h"

namespace gemftools {

// Tiles by the signature at the start of their bytes.
struct TileKindCounts {
  uint64_t png = 0;
  uint64_t jpeg = 0;
  uint64_t webp = 0;
  uint64_t other = 0;
};

// Areas in degrees are DegreeBounds (containers/tile_extent.h).

// The columns and rows a set of tiles of one zoom level spans.
struct TileSpan {
  uint32_t min_x = 0;
  uint32_t max_x = 0;
  uint32_t min_y = 0;
  uint32_t max_y = 0;
};

// The area covered by the tiles min_x..max_x, min_y..max_y of zoom level zoom (rows from the
// north).
DegreeBounds tilebounds(uint32_t zoom, const TileSpan& span);

// One range of a GEMF map, in header order.
struct RangeSummary {
  uint32_t zoom = 0;
  TileSpan span;
  uint64_t positions = 0;  // index entries
  uint64_t tiles = 0;      // entries with bytes
  uint64_t bytes = 0;
};

// What a GEMF map's header says beyond its tiles.
struct GemfDetails {
  uint32_t sources = 0;    // the number of sources; the first one's name is the set's name
  uint64_t positions = 0;  // index entries over all ranges
  uint64_t empty = 0;      // entries without bytes
  std::vector<RangeSummary> ranges;
  std::vector<std::string> files;  // the split files, in order
  uint64_t filebytes = 0;          // their sizes together
};

struct LevelSummary {
  uint32_t zoom = 0;
  uint64_t tiles = 0;
  uint64_t bytes = 0;
  TileSpan span;  // of its tiles
  // GEMF maps: the level's ranges, their index entries and the entries without bytes.
  uint32_t ranges = 0;
  uint64_t positions = 0;
  uint64_t empty = 0;
};

struct TileSetSummary {
  std::string path;
  ContainerKind container = ContainerKind::gemf;
  std::string name;    // GEMF provider (first source), MBTiles metadata name, sqlitedb provider
  uint64_t tiles = 0;  // for a GEMF map: index entries with bytes (a position two ranges cover
                       // counts in each)
  uint64_t bytes = 0;
  TileKindCounts kinds;
  std::vector<LevelSummary> levels;    // ascending zoom, levels with tiles or ranges only
  std::optional<DegreeBounds> bounds;  // none without tiles
  std::optional<GemfDetails> gemf;     // GEMF maps only
};

// Counts tiles into a summary: the one place where levels, spans, kinds and bounds are added up.
class SummaryBuilder {
 public:
  // A tile of length bytes at id, its first bytes in prefix (at least 12 of them where it has).
  void addtile(const TileId& id, uint64_t length, std::span<const uint8_t> prefix);
  // A GEMF range: its entries are counted on its level (the tiles go through addtile).
  void addrange(const RangeSummary& range);
  // Puts the counts into summary (levels, totals, kinds, bounds).
  void finish(TileSetSummary& summary) const;

 private:
  LevelSummary& level(uint32_t zoom);
  std::vector<LevelSummary> levels_;  // by zoom, created on use
  std::vector<bool> hastiles_;
  TileKindCounts kinds_;
};

// Reads the tile set at path (its container told by its content) and sums it up.
TileSetResult<TileSetSummary> summarizetileset(const std::string& path);

// The same for any source: every listed tile's first bytes are read.
TileSetResult<TileSetSummary> summarizesource(TileSource& source, ContainerKind container);

}  // namespace gemftools
