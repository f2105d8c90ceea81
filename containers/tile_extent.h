// The extent of a tile set computed from its tiles, as writers record it in their metadata: the
// lowest and highest zoom level, each level's column and row span, and the area the tiles cover in
// degrees (WGS 84 longitude and latitude of the web map tile scheme).
#pragma once

#include <array>
#include <cstdint>

#include "containers/tileset.h"

namespace gemftools {

// The zoom levels a tile position can have: columns and rows of level 31 and above no longer fit
// the 32 bits of a TileId with room for the edge (2^z).
inline constexpr uint32_t MAX_TILE_ZOOM = 30;

struct DegreeBounds {
  double west = 0, south = 0, east = 0, north = 0;
};

class TileExtent {
 public:
  // Counts a tile; its zoom must be at most MAX_TILE_ZOOM.
  void add(const TileId& id);

  bool empty() const { return tiles_ == 0; }
  uint64_t tiles() const { return tiles_; }
  uint32_t minzoom() const { return minzoom_; }
  uint32_t maxzoom() const { return maxzoom_; }
  // The area all levels' tiles cover together (their union); meaningful when not empty.
  DegreeBounds bounds() const;

 private:
  struct Span {
    uint32_t min_x = UINT32_MAX, max_x = 0, min_y = UINT32_MAX, max_y = 0;
  };
  std::array<Span, MAX_TILE_ZOOM + 1> levels_{};
  uint64_t tiles_ = 0;
  uint32_t minzoom_ = UINT32_MAX;
  uint32_t maxzoom_ = 0;
};

// The longitude of a tile column's west edge and the latitude of a row's north edge on level zoom
// (column or row 2^zoom gives the east or south edge of the last one).
double tilelongitude(uint32_t zoom, uint64_t x);
double tilelatitude(uint32_t zoom, uint64_t y);

}  // namespace gemftools
