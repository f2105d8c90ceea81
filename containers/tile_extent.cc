/*
 * Keeps a running column and row span per zoom level, which bounds() turns into degrees through
 * the two edge functions and unites.
 */
#include "containers/tile_extent.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace gemftools {

void TileExtent::add(const TileId& id) {
  // at() throws for a zoom above MAX_TILE_ZOOM, before anything is counted.
  Span& s = levels_.at(id.zoom);
  s.min_x = std::min(s.min_x, id.x);
  s.max_x = std::max(s.max_x, id.x);
  s.min_y = std::min(s.min_y, id.y);
  s.max_y = std::max(s.max_y, id.y);
  minzoom_ = std::min(minzoom_, id.zoom);
  maxzoom_ = std::max(maxzoom_, id.zoom);
  tiles_++;
}

DegreeBounds TileExtent::bounds() const {
  // Starts inside out, so that the first level with tiles replaces all four edges.
  DegreeBounds b{180, 90, -180, -90};
  for (uint32_t z = 0; z <= MAX_TILE_ZOOM; z++) {
    const Span& s = levels_[z];
    // A level without tiles still has min_x at UINT32_MAX and max_x at 0.
    if (s.min_x > s.max_x) continue;
    b.west = std::min(b.west, tilelongitude(z, s.min_x));
    b.east = std::max(b.east, tilelongitude(z, uint64_t{s.max_x} + 1));
    b.north = std::max(b.north, tilelatitude(z, s.min_y));
    b.south = std::min(b.south, tilelatitude(z, uint64_t{s.max_y} + 1));
  }
  return b;
}

double tilelongitude(uint32_t zoom, uint64_t x) {
  // Column 3 of level 2 gives 3 / 4 * 360 - 180 = 90.
  return static_cast<double>(x) / std::ldexp(1.0, static_cast<int>(zoom)) * 360.0 - 180.0;
}

double tilelatitude(uint32_t zoom, uint64_t y) {
  // n falls from pi at row 0 (about 85.05 degrees north) through 0 at the equator to -pi at row
  // 2^zoom.
  double n = std::numbers::pi *
             (1.0 - 2.0 * static_cast<double>(y) / std::ldexp(1.0, static_cast<int>(zoom)));
  return std::atan(std::sinh(n)) * 180.0 / std::numbers::pi;
}

}  // namespace gemftools
