// The loop every writer runs: list a source's tiles, then read each in the order listed (the
// source's fastest) and hand its bytes to the writer. Positions above MAX_TILE_ZOOM or outside
// their level are refused as a damaged source: no container can place them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "containers/tileset.h"

namespace gemftools {

using TileSink = std::function<TileSetStatus(const TileId& id, std::span<const uint8_t> bytes)>;

// Calls sink for every tile of source; the first failure (listing, reading or the sink's) ends the
// copy and is returned.
TileSetStatus copytiles(TileSource& source, const TileSink& sink);

}  // namespace gemftools
