// PMTiles tile ids: one number per position, counting every position of zoom 0, then of zoom 1,
// and so on, each level's positions in the order of a Hilbert curve over its square.
#pragma once

#include <cstdint>
#include <optional>

#include "containers/tileset.h"

namespace gemftools {

// The highest zoom level whose positions have tile ids here (the ids of level 32 and above do not
// all fit 64 bits).
inline constexpr uint32_t PMTILES_MAX_ZOOM = 31;

// The id of the first position of a zoom level: (4^zoom - 1) / 3, for zoom <= PMTILES_MAX_ZOOM + 1.
uint64_t pmtileszoomstart(uint32_t zoom);

// The id of a position (zoom <= PMTILES_MAX_ZOOM, x and y below 2^zoom).
uint64_t pmtilesid(const TileId& position);

// The position of an id, or nothing for an id beyond the last position of PMTILES_MAX_ZOOM.
std::optional<TileId> pmtilesposition(uint64_t id);

}  // namespace gemftools
