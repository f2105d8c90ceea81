// One input of a combination, planned in memory: its ranges rebuilt as Mapmeld's conversion of it
// rebuilds them, and for every position of those ranges the length of the tile there and where the
// input keeps its bytes. The plan has the layout of a map header (gemf_layout.h), so the merge and
// the tile lookup take it as they take the header of a temporary map: entry k of a range holds the
// tile's address in the input as offs (see TileAddress) and its length as len, 0 where the input
// has no tile.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "containers/tileset.h"
#include "core/format/gemf_layout.h"
#include "core/run/log.h"
#include "engine/selection.h"

namespace gemftools {

struct PlannedInput {
  std::unique_ptr<TileSource> source;
  std::string provider;  // the source name the input's own map carries
  MapHeader plan;        // the rebuilt ranges and the input's tiles at their positions
  // Tiles on levels above 32, which no GEMF range can address and no plan holds.
  uint64_t abovetop = 0;
};

struct RangeSettings {
  int32_t rounds = 5;
  int32_t density = 8;
  std::span<const uint32_t> excludedzooms;
  Selection selection;  // what of the input goes in (the run's and the input's own together)
};

// Plans an opened source. GEMF maps are rebuilt from their header, tile databases from the grid of
// their scan, as Mapmeld rebuilds them; any other source, and any source cut to a box or a region,
// from its listing of the tiles that go in, so that a cut map's ranges are those of its tiles.
TileSetResult<PlannedInput> planinput(Log& log, std::unique_ptr<TileSource> source,
                                      const RangeSettings& settings);

// A block in map header layout holding the given ranges (zoom and bounds are read) with every
// entry empty; tiles and offs of each range are set for the layout. Empty when the counts do not
// fit a header or the memory cannot be had.
MapHeader emptyplan(std::span<const TileRange> ranges);

}  // namespace gemftools
