// The tile grid of a tile database: what its scan keeps of the tiles, for the range builder and
// for the copy of the tiles.
//
// For each GEMF level 0..32 (every level the combiner keeps) the grid holds the level's state: left
// out, kept without a tile yet, or kept with tiles (and then the bounding box of its rows), and the
// level's tiles as points. Which levels are kept is the conversion's plan (LevelPlan). Memory
// follows the rows of the scan (12 bytes each, 8 more in a keyed grid), not the area of the boxes.
//
// A keyed grid also keeps, with each tile, the key of the row it came from, for a reader that
// fetches a tile by its row (an MBTiles table by its rowid); the key travels with its tile when
// the tiles are sorted and settled.
//
// Every kind of tile database feeds its tiles in through gridfromrows(): the database's reader
// supplies two passes over its tiles (GridRows), the grid does the rest. The steps it takes are
// also open to a caller that scans by itself: a scan that counts its rows first tells the grid
// with counttile() and reservetiles(), so that the points are allocated once at their final size;
// then it feeds the grid one row at a time through addscannedtile() and ends with
// finishtilegrid(). After that every level's tiles are sorted by x, then y, one per position:
// where rows fall on the same position the last one decides, and positions whose image is empty
// are absent.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "core/format/gemf_layout.h"
#include "core/format/limits.h"
#include "core/ranges/rangebuilder.h"
#include "core/ranges/rangebuilder_buffer.h"
#include "core/run/console.h"

namespace gemftools {

inline constexpr uint32_t GRID_LEVELS = GEMF_ZOOM_LEVELS;

// Which levels a conversion keeps: true for a kept level, false for one left out (by -z, or one the
// kind of database cannot fill). Rows of levels left out are ignored.
using LevelPlan = std::array<bool, GRID_LEVELS>;

// What one level of the grid holds.
enum class LevelState : uint32_t {
  left_out,  // not kept
  no_tiles,  // kept, and no row of the scan has fallen on it (yet)
  tiles,     // kept, with the bounding box of its rows
};

struct GridLevel {
  LevelState state = LevelState::left_out;
  uint32_t min_x = 0, max_x = 0, min_y = 0, max_y = 0;  // the box of its rows (state tiles)

  bool hastiles() const { return state == LevelState::tiles; }
};

struct TileGrid {
  GridLevel levels[GRID_LEVELS]{};
  GrowBuffer<TilePoint> tiles[GRID_LEVELS];
  GrowBuffer<int64_t> keys[GRID_LEVELS];  // keyed grids: the row key of tiles[l][i] at keys[l][i]
  uint64_t counted[GRID_LEVELS]{};
  bool keyed = false;
  bool ready = false;  // built in full; false for a grid that failed

  explicit operator bool() const { return ready; }
};

// A grid whose levels are left out or kept without tiles, as the plan says.
TileGrid tilegridfrom(const LevelPlan& plan, bool keyed = false);

// Counts a row of GEMF level `level` for reservetiles() and widens the level's box by it; rows of
// levels outside the grid's or left out are not counted.
void counttile(TileGrid& g, int32_t level, uint32_t x, uint32_t y);
// Makes room for the counted rows. False when the memory cannot be had.
bool reservetiles(TileGrid& g);

// One row of the scan: tile (x, y) of GEMF level `level` with an image of len bytes (0 for an
// empty or missing image, which still widens the level's box), and in a keyed grid the key of its
// row. Rows of levels outside the
// grid's or left out are ignored. False when the memory for the row
// cannot be had.
bool addscannedtile(TileGrid& g, int32_t level, uint32_t x, uint32_t y, uint32_t len,
                    int64_t key = 0);

enum class GridEnd { READY, NO_MEMORY, TOO_WIDE };

// TOO_WIDE, after its message on standard output, when a level's box is 2^32 positions wide or
// high, which no map can hold; READY otherwise.
GridEnd checktilegrid(Console& console, const TileGrid& g);

// Checks the grid (checktilegrid), then sorts the levels' tiles and settles positions given more
// than once. NO_MEMORY, after "fillhdr malloc failed" on standard output, when a keyed level's
// sort cannot have its room.
GridEnd finishtilegrid(Console& console, TileGrid& g);

// One tile as a scan meets it: its column and row, its GEMF level (-1 for a level that is not
// used), the byte count of its image (0 for an empty or missing image) and, from a reader that
// fetches tiles by row, the row's key.
struct ScanRow {
  uint32_t x;
  uint32_t y;
  int32_t level;
  uint32_t len;
  int64_t key = 0;
};

// How a pass over the tiles ended. FAILED: the pass could not be run, or must not be trusted; it
// has said why, and no grid is made. STEP_ERROR: the pass ended early (a damaged database); it
// has said so, and no grid is made either, since one of the rows it met would lack the rest.
enum class PassEnd { FAILED, DONE, STEP_ERROR };

using RowSink = std::function<void(const ScanRow&)>;

// The tiles of one database, delivered twice in the same order: pass 0 counts the rows and takes
// the boxes, pass 1 gives the rows to the grid. Pass 1 is told how pass 0 ended, and runs only
// when it did not fail.
class GridRows {
 public:
  virtual PassEnd pass(int n, PassEnd first, const RowSink& row) = 0;

 protected:
  ~GridRows() = default;
};

// Builds the grid on the plan's levels; keyed keeps the rows' keys. Returns an empty grid when a
// pass did not read to its end, when a level is too wide (its message) and after "fillhdr malloc
// failed" on standard output when the memory for the tiles cannot be had.
TileGrid gridfromrows(Console& console, const LevelPlan& plan, GridRows& rows, bool keyed = false);

// The same grid from pass 0 alone: its rows are kept as they come, the room growing with them
// (up to twice the rows' size) instead of being reserved once, so that the tiles are read once
// instead of twice. end receives how the pass ended (a grid from a pass read to its end may still
// fail, for a level too wide or the lack of memory).
TileGrid gridfromonepass(Console& console, const LevelPlan& plan, GridRows& rows, PassEnd& end,
                         bool keyed = false);

// The levels that have tiles, in level order, as the range builder takes them: each one's zoom and
// box, and its tiles.
struct LevelRecords {
  std::array<TileRecord, GRID_LEVELS> records{};
  uint32_t count = 0;

  std::span<const TileRecord> span() const { return {records.data(), count}; }
};
LevelRecords tilerecords(const TileGrid& g);

// The number of the first tile of level `level` at (x, y) or after it in (x, y) order, or the
// level's tile count.
uint32_t tilefrom(const TileGrid& g, uint32_t level, uint32_t x, uint32_t y);

// Finds the grid's tiles at the positions of a map's ranges met in index order (range after
// range, x outer, y inner). The level's tiles are sorted the same way, so each column of a range
// finds its first tile once (one binary search) and then walks on with y.
class TileCursor {
 public:
  explicit TileCursor(const TileGrid& g) : grid_(g) {}

  // Starts on a range of GEMF level `level`.
  void range(uint32_t level);
  // True when the grid holds a tile at (x, y) of the current range's level; key, when given,
  // receives its row's key (keyed grids), len the byte count the scan found for its image.
  bool find(uint32_t x, uint32_t y, int64_t* key = nullptr, uint32_t* len = nullptr);

 private:
  const TileGrid& grid_;
  uint32_t level_ = 0;
  bool onlevel_ = false;
  const TilePoint* tiles_ = nullptr;
  uint32_t ntiles_ = 0;
  uint32_t at_ = 0;
  uint32_t column_ = 0;
  uint32_t lasty_ = 0;
  bool located_ = false;
};

}  // namespace gemftools
