/*
 * Turns two passes over a database's tiles into one block with a dense index, and answers lookups
 * in it. gridfromrows() grows each level's box with widen() on the first pass, has layoutlevels()
 * place the boxes one after another, then zeroes the block and fills its cells on the second pass.
 * The records in rec tie the passes together, so they must stay as they are once the block is laid
 * out. GridLookup::present() repeats the same cell arithmetic to read a cell back.
 */
#include "tiledatabase/tilegrid.h"

#include <cstring>
#include <new>
#include <vector>

#include "core/console.h"

namespace {

// Sets tiles and offs of every level with tiles. False when the grid would be too large to be
// addressed with 32-bit sizes (its head, records and 12 bytes per cell must stay below 2^32).
bool layoutlevels(std::vector<TileRange>& rec, uint64_t indexofs, uint64_t& cells) {
  const uint64_t maxcells = (uint64_t{UINT32_MAX} - indexofs) / ENTRY_SIZE;
  cells = 0;
  for (uint32_t g = 0; g < rec.size(); g++) {
    TileRange& r = rec[g];
    if (r.zoom != g) continue;
    uint64_t w = uint64_t{r.max_x} - r.min_x + 1;
    uint64_t h = uint64_t{r.max_y} - r.min_y + 1;
    // Dividing keeps w * h from wrapping in 64 bits; h is at least 1 because widen() sets both
    // ends of a box together. At 12 bytes per cell, a full level 14 (16384 x 16384) can still fit,
    // a full level 15 cannot.
    if (w > maxcells / h) return false;
    uint64_t n = w * h;
    if (n > maxcells - cells) return false;
    r.tiles = static_cast<uint32_t>(n);
    r.offs = indexofs + ENTRY_SIZE * cells;
    cells += n;
  }
  return true;
}

void widen(TileRange& r, uint32_t g, uint32_t x, uint32_t y) {
  if (r.zoom == LEVEL_NO_TILES) {
    r.zoom = g;
    r.min_x = r.max_x = x;
    r.min_y = r.max_y = y;
    return;
  }
  if (x < r.min_x) r.min_x = x;
  if (x > r.max_x) r.max_x = x;
  if (y < r.min_y) r.min_y = y;
  if (y > r.max_y) r.max_y = y;
}

}  // namespace

MapHeader gridfromrows(MapHeader templ, uint32_t levels, GridRows& rows) {
  const uint64_t indexofs = gridindexofs(levels);
  std::vector<TileRange> rec;
  try {
    rec.resize(levels);
  } catch (const std::bad_alloc&) {
    conprintf("fillhdr malloc failed\n");
    return MapHeader{};
  }
  for (uint32_t g = 0; g < levels; g++) rec[g] = getrange(templ.block.get(), g);

  PassEnd first = rows.pass(0, PassEnd::DONE, [&](const ScanRow& row) {
    if (row.level < 0 || static_cast<uint32_t>(row.level) >= levels) return;
    auto g = static_cast<uint32_t>(row.level);
    if (rec[g].zoom == LEVEL_LEFT_OUT) return;
    widen(rec[g], g, row.x, row.y);
  });
  // A scan that stopped early would give a grid without the rows after it: no grid at all.
  if (first != PassEnd::DONE) return MapHeader{};

  uint64_t cells = 0;
  uint8_t* block = nullptr;
  uint64_t size = 0;
  // With no tiles at all, cells is 0 and the block is just the head and records, which is still a
  // valid grid.
  if (layoutlevels(rec, indexofs, cells)) {
    size = indexofs + ENTRY_SIZE * cells;
    block = new (std::nothrow) uint8_t[static_cast<size_t>(size)];
  }
  if (block == nullptr) {
    conprintf("fillhdr malloc failed\n");
    return MapHeader{};
  }
  MapHeader grid;
  grid.block.reset(block);
  grid.size = size;
  std::memcpy(block, templ.block.get(), static_cast<size_t>(indexofs));
  templ = MapHeader{};
  // Cells that no row reaches keep length 0, which present() reports as no tile.
  std::memset(block + indexofs, 0, static_cast<size_t>(size - indexofs));
  puthead(block, HeadFields{0, static_cast<uint32_t>(indexofs), static_cast<uint32_t>(cells), levels});
  for (uint32_t g = 0; g < levels; g++) putrange(block, g, rec[g]);

  PassEnd second = rows.pass(1, first, [&](const ScanRow& row) {
    if (row.level < 0 || static_cast<uint32_t>(row.level) >= levels) return;
    const TileRange& r = rec[static_cast<uint32_t>(row.level)];
    if (r.zoom != static_cast<uint32_t>(row.level)) return;
    // The box comes from the first pass alone, so a row outside it has no cell, and writing it
    // would land in another cell or past the block.
    if (row.x < r.min_x || row.x > r.max_x || row.y < r.min_y || row.y > r.max_y) return;
    // In a box x 5..7, y 10..13, tile (6, 12) is cell 1 * 4 + 2 = 6, 72 bytes after r.offs.
    uint64_t cell = uint64_t{row.x - r.min_x} * (uint64_t{r.max_y} - r.min_y + 1) + (row.y - r.min_y);
    uint8_t* at = block + r.offs + ENTRY_SIZE * cell;
    std::memcpy(at, &row.key, sizeof row.key);
    std::memcpy(at + 8, &row.len, sizeof row.len);
  });
  if (second != PassEnd::DONE) return MapHeader{};
  return grid;
}

// A cell inside the box sets key even when the answer is false; outside the box key is left
// untouched.
bool GridLookup::present(uint32_t zoom, uint32_t x, uint32_t y, int64_t* key) {
  if (zoom != zoom_) {
    zoom_ = zoom;
    onlevel_ = zoom < grid_.nranges() && grid_.range(zoom).zoom == zoom;
    if (onlevel_) level_ = grid_.range(zoom);
  }
  if (!onlevel_ || x < level_.min_x || x > level_.max_x || y < level_.min_y || y > level_.max_y) {
    return false;
  }
  uint64_t cell =
      uint64_t{x - level_.min_x} * (uint64_t{level_.max_y} - level_.min_y + 1) + (y - level_.min_y);
  const uint8_t* at = grid_.at(level_.offs + uint64_t{ENTRY_SIZE} * cell);
  if (key != nullptr) std::memcpy(key, at, sizeof *key);
  return loadentrylen(at) != 0;
}
