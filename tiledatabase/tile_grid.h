// The tile grid of a tile database: what its scan keeps of the tiles, for the range builder and
// for the copy of the tiles.
//
// For each GEMF level 0..19 the grid holds a record, whose zoom says whether the level is left
// out (LEVEL_LEFT_OUT), has no tile (LEVEL_NO_TILES) or has tiles (the level's number, with the
// bounding box of its tiles), and the level's tiles as points. Memory follows the rows of the
// scan (12 bytes each), not the area of the boxes.
//
// A scan feeds the grid one row at a time through addscannedtile() and ends with finishtilegrid().
// A scan that counts its rows first may tell the grid with counttile() and reservetiles(), so that
// the points are allocated once at their final size. After finishtilegrid() every level's tiles
// are sorted by x, then y, one per position: where rows fall on the same position the last one
// decides, and positions whose image is empty are absent.
#pragma once

#include <array>
#include <cstdint>

#include "core/gemf_layout.h"
#include "core/rangebuilder.h"
#include "core/rangebuilder_buffer.h"

inline constexpr uint32_t GRID_LEVELS = 20;
inline constexpr uint32_t LEVEL_LEFT_OUT = 100;  // a level excluded by -z
inline constexpr uint32_t LEVEL_NO_TILES = 999;  // a level the database has no tile on

struct TileGrid {
  TileRange levels[GRID_LEVELS]{};
  GrowBuffer<TilePoint> tiles[GRID_LEVELS];
  uint64_t counted[GRID_LEVELS]{};
  bool ready = false;  // built in full; false for a grid that failed

  explicit operator bool() const { return ready; }
};

// A grid whose levels carry the template's zoom markers (LEVEL_LEFT_OUT or LEVEL_NO_TILES).
TileGrid tilegridfrom(const MapHeader& templ);

// Counts a row of GEMF level `level` for reservetiles() and widens the level's box by it; rows of
// levels outside 0..19 or left out are not counted.
void counttile(TileGrid& g, int32_t level, uint32_t x, uint32_t y);
// Makes room for the counted rows. False when the memory cannot be had.
bool reservetiles(TileGrid& g);

// One row of the scan: tile (x, y) of GEMF level `level` with an image of len bytes (0 for an
// empty or missing image, which still widens the level's box). Rows of levels outside 0..19 or
// left out are ignored. False when the memory for the row cannot be had.
bool addscannedtile(TileGrid& g, int32_t level, uint32_t x, uint32_t y, uint32_t len);

enum class GridEnd { READY, NO_MEMORY, TOO_WIDE };

// TOO_WIDE, after its message on standard output, when a level's box is 2^32 positions wide or
// high, which no map can hold; READY otherwise.
GridEnd checktilegrid(const TileGrid& g);

// Checks the grid (checktilegrid), then sorts the levels' tiles and settles positions given more
// than once.
GridEnd finishtilegrid(TileGrid& g);

// The levels as the range builder takes them.
std::array<TileRecord, GRID_LEVELS> tilerecords(const TileGrid& g);

// The number of the first tile of level `level` at (x, y) or after it in (x, y) order, or the
// level's tile count.
uint32_t tilefrom(const TileGrid& g, uint32_t level, uint32_t x, uint32_t y);
