/*
 * Turns the rows of a scan into per-level lists of tiles sorted by x, then y, and looks tiles up
 * in them again. Rows come in through a sink, either in two passes (count and box, reserve, then
 * store) or in one pass that lets the buffers grow. Both routes end in the same finishing step,
 * which sorts, settles repeated positions and alone marks the grid ready; a grid returned on
 * failure is a fresh empty one. The lookups at the end are binary searches, so they need a
 * finished grid.
 */
#include "tiledatabase/tile_grid.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "core/run/console.h"

namespace gemftools {

namespace {

// The range test must come first, since a row's level may be -1 and would otherwise index before
// the array.
bool usedlevel(const TileGrid& g, int32_t level) {
  return level >= 0 && level < static_cast<int32_t>(GRID_LEVELS) &&
         g.levels[level].state != LevelState::left_out;
}

bool tilebefore(const TilePoint& a, const TilePoint& b) {
  return a.x != b.x ? a.x < b.x : a.y < b.y;
}

// Keeps of each position its last row when that row has an image; the tiles are sorted by
// position, rows on one position in scan order. A keyed level keeps the keys alongside.
void keeplast(GrowBuffer<TilePoint>& t, GrowBuffer<int64_t>* keys) {
  TilePoint* p = t.data.get();
  int64_t* k = keys != nullptr ? keys->data.get() : nullptr;
  const uint32_t n = t.count;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; i++) {
    // Only the last row of a run on one position gets past this test. With (3,5) of 100 bytes
    // followed by (3,5) of 0 bytes, the first is skipped here and the second is dropped for its
    // length, so the position ends up without a tile.
    if (i + 1 < n && p[i + 1].x == p[i].x && p[i + 1].y == p[i].y) continue;
    if (p[i].len == 0) continue;
    // The key must be copied before the tile, because the next line advances kept. Compacting in
    // place is sound since kept never exceeds i.
    if (k != nullptr) k[kept] = k[i];
    p[kept++] = p[i];
  }
  t.count = kept;
  if (keys != nullptr) keys->count = kept;
}

// Sorts one level's rows by position, keeping rows on one position in scan order, and settles
// the positions (keeplast).
void settle(GrowBuffer<TilePoint>& t) {
  TilePoint* p = t.data.get();
  const uint32_t n = t.count;
  // Equal neighbours pass the sorted test, so rows already in order stay as scanned. Otherwise the
  // sort must be stable, or keeplast would take an arbitrary row of a position instead of the
  // last.
  if (!std::is_sorted(p, p + n, tilebefore)) std::stable_sort(p, p + n, tilebefore);
  keeplast(t, nullptr);
}

// The same for a keyed level: each tile's key moves with it. False when the room for the sort
// cannot be had.
bool settlekeyed(GrowBuffer<TilePoint>& t, GrowBuffer<int64_t>& keys) {
  TilePoint* p = t.data.get();
  const uint32_t n = t.count;
  if (!std::is_sorted(p, p + n, tilebefore)) {
    struct Keyed {
      TilePoint tile;
      uint32_t row;  // the scan order
      int64_t key;
    };
    // Reached only when the rows are out of order, so a sorted or empty level needs no extra
    // memory and cannot fail here.
    std::unique_ptr<Keyed[]> rows(new (std::nothrow) Keyed[n]);
    if (!rows) return false;
    for (uint32_t i = 0; i < n; i++) rows[i] = Keyed{p[i], i, keys[i]};
    // The scan order as the last criterion keeps rows on one position in that order without the
    // room a stable sort would take.
    std::sort(rows.get(), rows.get() + n, [](const Keyed& a, const Keyed& b) {
      if (a.tile.x != b.tile.x || a.tile.y != b.tile.y) return tilebefore(a.tile, b.tile);
      return a.row < b.row;
    });
    for (uint32_t i = 0; i < n; i++) {
      p[i] = rows[i].tile;
      keys[i] = rows[i].key;
    }
  }
  keeplast(t, &keys);
  return true;
}
void widen(GridLevel& r, uint32_t x, uint32_t y) {
  // The first row sets the box outright; taking the minimum with the initial zeros would pin min_x
  // and min_y to 0.
  if (r.state == LevelState::no_tiles) {
    r.state = LevelState::tiles;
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

TileGrid tilegridfrom(const LevelPlan& plan, bool keyed) {
  TileGrid g;
  g.keyed = keyed;
  for (uint32_t l = 0; l < GRID_LEVELS; l++) {
    g.levels[l] = GridLevel{};
    g.levels[l].state = plan[l] ? LevelState::no_tiles : LevelState::left_out;
  }
  return g;
}

void counttile(TileGrid& g, int32_t level, uint32_t x, uint32_t y) {
  if (!usedlevel(g, level)) return;
  // Rows with an empty image and repeated positions count too, because the second pass stores them
  // before they are settled. The count is thus an upper bound on the tiles finally kept.
  g.counted[level]++;
  widen(g.levels[level], x, y);
}

bool reservetiles(TileGrid& g) {
  for (uint32_t l = 0; l < GRID_LEVELS; l++) {
    // Beyond 32-bit counts the rows are taken as they come (and their growth then fails).
    if (g.counted[l] > UINT32_MAX) continue;
    if (!g.tiles[l].reserve(static_cast<uint32_t>(g.counted[l]))) return false;
    if (g.keyed && !g.keys[l].reserve(static_cast<uint32_t>(g.counted[l]))) return false;
  }
  return true;
}

bool addscannedtile(TileGrid& g, int32_t level, uint32_t x, uint32_t y, uint32_t len, int64_t key) {
  if (!usedlevel(g, level)) return true;
  // In a one-pass build this is the only place the box grows; after a counting pass the same rows
  // leave it as it is.
  widen(g.levels[level], x, y);
  // When the tile's push fails after this one, the keys are one longer than the tiles, so a grid
  // that returned false must be dropped.
  if (g.keyed && !g.keys[level].push(key)) return false;
  return g.tiles[level].push(TilePoint{x, y, len});
}

GridEnd checktilegrid(Console& console, const TileGrid& g) {
  for (uint32_t l = 0; l < GRID_LEVELS; l++) {
    const GridLevel& r = g.levels[l];
    if (!r.hastiles()) continue;
    // The sum is made in 64 bits: columns 0 to 4294967295 give 4294967296, which 32 bits would
    // wrap to 0 and let through.
    const uint64_t w = uint64_t{r.max_x} - r.min_x + 1;
    const uint64_t h = uint64_t{r.max_y} - r.min_y + 1;
    if (w > UINT32_MAX || h > UINT32_MAX) {
      console.printf(
          "fillhdr: zoom %u spans %llu x %llu tile positions, more than 32 bits can count\n", l,
          static_cast<unsigned long long>(w), static_cast<unsigned long long>(h));
      return GridEnd::TOO_WIDE;
    }
  }
  return GridEnd::READY;
}

GridEnd finishtilegrid(Console& console, TileGrid& g) {
  if (checktilegrid(console, g) != GridEnd::READY) return GridEnd::TOO_WIDE;
  for (uint32_t l = 0; l < GRID_LEVELS; l++) {
    if (!g.keyed) {
      settle(g.tiles[l]);
    } else if (!settlekeyed(g.tiles[l], g.keys[l])) {
      console.printf("fillhdr malloc failed\n");
      return GridEnd::NO_MEMORY;
    }
  }
  g.ready = true;
  return GridEnd::READY;
}

TileGrid gridfromrows(Console& console, const LevelPlan& plan, GridRows& rows, bool keyed) {
  TileGrid grid = tilegridfrom(plan, keyed);
  PassEnd first = rows.pass(0, PassEnd::DONE,
                            [&](const ScanRow& row) { counttile(grid, row.level, row.x, row.y); });
  // A scan that stopped early would give a grid without the rows after it: no grid at all.
  if (first != PassEnd::DONE) return TileGrid{};
  // Checked before reserving, so that a level too wide is turned down without allocating room for
  // its rows.
  if (checktilegrid(console, grid) != GridEnd::READY) return TileGrid{};
  if (!reservetiles(grid)) {
    console.printf("fillhdr malloc failed\n");
    return TileGrid{};
  }
  bool kept = true;
  PassEnd second = rows.pass(1, first, [&](const ScanRow& row) {
    // The sink cannot stop the pass, so after a failed push the remaining rows are passed over.
    if (kept) kept = addscannedtile(grid, row.level, row.x, row.y, row.len, row.key);
  });
  if (second != PassEnd::DONE) return TileGrid{};
  if (!kept) {
    console.printf("fillhdr malloc failed\n");
    return TileGrid{};
  }
  if (finishtilegrid(console, grid) != GridEnd::READY) return TileGrid{};
  return grid;
}

TileGrid gridfromonepass(Console& console, const LevelPlan& plan, GridRows& rows, PassEnd& end,
                         bool keyed) {
  TileGrid grid = tilegridfrom(plan, keyed);
  bool kept = true;
  end = rows.pass(0, PassEnd::DONE, [&](const ScanRow& row) {
    if (kept) kept = addscannedtile(grid, row.level, row.x, row.y, row.len, row.key);
  });
  // The pass's end is tested before the memory, and end is already set for the caller, who can
  // tell an unfinished pass from a finished one whose grid could not be made.
  if (end != PassEnd::DONE) return TileGrid{};
  if (!kept) {
    console.printf("fillhdr malloc failed\n");
    return TileGrid{};
  }
  if (finishtilegrid(console, grid) != GridEnd::READY) return TileGrid{};
  return grid;
}

LevelRecords tilerecords(const TileGrid& g) {
  LevelRecords recs;
  for (uint32_t l = 0; l < GRID_LEVELS; l++) {
    const GridLevel& v = g.levels[l];
    // The box is not shrunk when positions are settled, so a level whose rows all had empty images
    // still gives a record, with no tiles in it.
    if (!v.hastiles()) continue;
    recs.records[recs.count++] =
        TileRecord{TileRange{l, v.min_x, v.max_x, v.min_y, v.max_y, 0, 0},
                   std::span<const TilePoint>(g.tiles[l].data.get(), g.tiles[l].count)};
  }
  return recs;
}

uint32_t tilefrom(const TileGrid& g, uint32_t level, uint32_t x, uint32_t y) {
  if (level >= GRID_LEVELS) return 0;
  const TilePoint* p = g.tiles[level].data.get();
  const uint32_t n = g.tiles[level].count;
  if (p == nullptr) return 0;
  // The length in the probe plays no part in the order. With tiles (2,1), (2,5) and (4,0), asking
  // for (2,3) gives 1, (3,0) gives 2 and (5,0) gives 3, the count.
  return static_cast<uint32_t>(std::lower_bound(p, p + n, TilePoint{x, y, 0}, tilebefore) - p);
}

void TileCursor::range(uint32_t level) {
  level_ = level;
  onlevel_ = level < GRID_LEVELS && grid_.levels[level].hastiles();
  if (onlevel_) {
    tiles_ = grid_.tiles[level].data.get();
    ntiles_ = grid_.tiles[level].count;
  }
  // Forces a fresh search at the next find, as the old index belongs to the previous range or
  // level.
  located_ = false;
}

bool TileCursor::find(uint32_t x, uint32_t y, int64_t* key, uint32_t* len) {
  if (!onlevel_) return false;
  // A new column or a step back in y needs a search, since the walk below only moves forward. With
  // tiles at y 1 and 5 in a column, asking for 1, 3 and 5 in turn searches once, steps to the
  // second tile at 3 and misses, then hits it at 5.
  if (!located_ || x != column_ || y < lasty_) {
    at_ = tilefrom(grid_, level_, x, y);
    column_ = x;
    located_ = true;
  }
  lasty_ = y;
  while (at_ < ntiles_ && tiles_[at_].x == x && tiles_[at_].y < y) at_++;
  if (at_ >= ntiles_ || tiles_[at_].x != x || tiles_[at_].y != y) return false;
  if (key != nullptr) *key = grid_.keyed ? grid_.keys[level_][at_] : 0;
  if (len != nullptr) *len = tiles_[at_].len;
  return true;
}

}  // namespace gemftools
