#include "containers/pmtiles/pmtiles_tileid.h"

namespace gemftools {

namespace {

// One step of the Hilbert curve: the quadrant's coordinates turned so that the curve inside it
// runs as in the whole square. side is the quadrant's side (a power of two).
void turn(uint64_t side, uint64_t& x, uint64_t& y, uint64_t rx, uint64_t ry) {
  if (ry != 0) return;
  if (rx == 1) {
    x = side - 1 - x;
    y = side - 1 - y;
  }
  uint64_t t = x;
  x = y;
  y = t;
}

}  // namespace

uint64_t pmtileszoomstart(uint32_t zoom) {
  // 4^32 does not fit 64 bits, but 4^32 - 1 does.
  if (zoom == PMTILES_MAX_ZOOM + 1) return UINT64_MAX / 3;
  return ((uint64_t{1} << (2 * zoom)) - 1) / 3;
}

uint64_t pmtilesid(const TileId& position) {
  uint64_t x = position.x;
  uint64_t y = position.y;
  uint64_t d = 0;
  for (uint64_t s = position.zoom == 0 ? 0 : uint64_t{1} << (position.zoom - 1); s > 0; s /= 2) {
    uint64_t rx = (x & s) != 0 ? 1 : 0;
    uint64_t ry = (y & s) != 0 ? 1 : 0;
    d += s * s * ((3 * rx) ^ ry);
    // Only the bits below s matter from here on.
    x &= s - 1;
    y &= s - 1;
    turn(s, x, y, rx, ry);
  }
  return pmtileszoomstart(position.zoom) + d;
}

std::optional<TileId> pmtilesposition(uint64_t id) {
  uint32_t zoom = 0;
  while (zoom <= PMTILES_MAX_ZOOM && id >= pmtileszoomstart(zoom + 1)) zoom++;
  if (zoom > PMTILES_MAX_ZOOM) return std::nullopt;
  uint64_t t = id - pmtileszoomstart(zoom);
  uint64_t x = 0;
  uint64_t y = 0;
  for (uint64_t s = 1; s < (uint64_t{1} << zoom); s *= 2) {
    uint64_t rx = 1 & (t / 2);
    uint64_t ry = 1 & (t ^ rx);
    turn(s, x, y, rx, ry);
    x += s * rx;
    y += s * ry;
    t /= 4;
  }
  return TileId{zoom, static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
}

}  // namespace gemftools
