#include "tiledatabase/tile_grid.h"

#include <algorithm>
#include <cstdio>

#include "core/console.h"

namespace {

bool usedlevel(const TileGrid& g, int32_t level) {
  return level >= 0 && level < static_cast<int32_t>(GRID_LEVELS) &&
         g.levels[level].zoom != LEVEL_LEFT_OUT;
}

bool tilebefore(const TilePoint& a, const TilePoint& b) {
  return a.x != b.x ? a.x < b.x : a.y < b.y;
}

// Sorts one level's rows by position, keeping rows on one position in scan order, and keeps of
// each position its last row when that row has an image.
void settle(GrowBuffer<TilePoint>& t) {
  TilePoint* p = t.data.get();
  const uint32_t n = t.count;
  if (!std::is_sorted(p, p + n, tilebefore)) std::stable_sort(p, p + n, tilebefore);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (i + 1 < n && p[i + 1].x == p[i].x && p[i + 1].y == p[i].y) continue;
    if (p[i].len != 0) p[kept++] = p[i];
  }
  t.count = kept;
}

void widen(TileRange& r, int32_t level, uint32_t x, uint32_t y) {
  if (r.zoom == LEVEL_NO_TILES) {
    r.zoom = static_cast<uint32_t>(level);
    r.min_x = r.max_x = x;
    r.min_y = r.max_y = y;
    return;
  }
  r.min_x = std::min(r.min_x, x);
  r.max_x = std::max(r.max_x, x);
  r.min_y = std::min(r.min_y, y);
  r.max_y = std::max(r.max_y, y);
}

}  // namespace

TileGrid tilegridfrom(const MapHeader& templ) {
  TileGrid g;
  for (uint32_t l = 0; l < GRID_LEVELS; l++) {
    g.levels[l] = TileRange{};
    g.levels[l].zoom = templ.range(l).zoom == LEVEL_LEFT_OUT ? LEVEL_LEFT_OUT : LEVEL_NO_TILES;
  }
  return g;
}

void counttile(TileGrid& g, int32_t level, uint32_t x, uint32_t y) {
  if (!usedlevel(g, level)) return;
  g.counted[level]++;
  widen(g.levels[level], level, x, y);
}

bool reservetiles(TileGrid& g) {
  for (uint32_t l = 0; l < GRID_LEVELS; l++) {
    // Beyond 32-bit counts the rows are taken as they come (and their growth then fails).
    if (g.counted[l] > UINT32_MAX) continue;
    if (!g.tiles[l].reserve(static_cast<uint32_t>(g.counted[l]))) return false;
  }
  return true;
}

bool addscannedtile(TileGrid& g, int32_t level, uint32_t x, uint32_t y, uint32_t len) {
  if (!usedlevel(g, level)) return true;
  widen(g.levels[level], level, x, y);
  return g.tiles[level].push(TilePoint{x, y, len});
}

GridEnd checktilegrid(const TileGrid& g) {
  for (uint32_t l = 0; l < GRID_LEVELS; l++) {
    const TileRange& r = g.levels[l];
    if (r.zoom != l) continue;
    const uint64_t w = uint64_t{r.max_x} - r.min_x + 1;
    const uint64_t h = uint64_t{r.max_y} - r.min_y + 1;
    if (w > UINT32_MAX || h > UINT32_MAX) {
      conprintf("fillhdr: zoom %u spans %llu x %llu tile positions, more than 32 bits can count\n",
                l, static_cast<unsigned long long>(w), static_cast<unsigned long long>(h));
      return GridEnd::TOO_WIDE;
    }
  }
  return GridEnd::READY;
}

GridEnd finishtilegrid(TileGrid& g) {
  if (checktilegrid(g) != GridEnd::READY) return GridEnd::TOO_WIDE;
  for (auto& t : g.tiles) settle(t);
  g.ready = true;
  return GridEnd::READY;
}

std::array<TileRecord, GRID_LEVELS> tilerecords(const TileGrid& g) {
  std::array<TileRecord, GRID_LEVELS> recs{};
  for (uint32_t l = 0; l < GRID_LEVELS; l++) {
    recs[l] = TileRecord{g.levels[l],
                         std::span<const TilePoint>(g.tiles[l].data.get(), g.tiles[l].count)};
  }
  return recs;
}

uint32_t tilefrom(const TileGrid& g, uint32_t level, uint32_t x, uint32_t y) {
  if (level >= GRID_LEVELS) return 0;
  const TilePoint* p = g.tiles[level].data.get();
  const uint32_t n = g.tiles[level].count;
  if (p == nullptr) return 0;
  return static_cast<uint32_t>(std::lower_bound(p, p + n, TilePoint{x, y, 0}, tilebefore) - p);
}
