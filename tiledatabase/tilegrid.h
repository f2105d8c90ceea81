// The tile grid of a tile database, built from the tiles that a scan of the database meets.
//
// The grid has the layout of a MapHeader: a head, one range record per zoom level (record g for
// level g) and one TileIndexEntry per cell of each level's bounding box, level after level, x
// outer and y inner. A record's zoom is g for a level with tiles, LEVEL_NO_TILES for a level
// without, LEVEL_LEFT_OUT for a level excluded by -z; only records of the first kind own cells. A
// cell's len is the byte count of the tile on it (0: no tile); its offs holds the key of the row
// that decided the cell, for a reader that can fetch a row by its key (0 otherwise).
//
// Every kind of tile database feeds its tiles in through gridfromrows(): the database's reader
// supplies the passes over its tiles (GridRows), the grid does the rest.
#pragma once

#include <cstdint>
#include <functional>

#include "core/gemf_layout.h"

inline constexpr uint32_t LEVEL_LEFT_OUT = 100;  // a level excluded by -z
inline constexpr uint32_t LEVEL_NO_TILES = 999;  // a level the database has no tile on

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

// The tiles of one database, delivered twice in the same order: pass 0 for the bounding boxes,
// pass 1 for the cells. Pass 1 is told how pass 0 ended, and runs only when it did not fail.
class GridRows {
 public:
  virtual PassEnd pass(int n, PassEnd first, const RowSink& row) = 0;

 protected:
  ~GridRows() = default;
};

// The size of a template (and of a grid's head and records) for that many levels.
inline constexpr uint64_t gridindexofs(uint32_t levels) {
  return HEAD_SIZE + uint64_t{RANGE_SIZE} * levels;
}

// Builds the grid from the template (a head and `levels` records whose zoom is LEVEL_LEFT_OUT or
// LEVEL_NO_TILES), which it takes over and releases on every path. Returns an empty MapHeader when
// a pass failed, and after "fillhdr malloc failed" on standard output when the grid cannot be had
// (or would not be addressable with 32-bit sizes). When several rows fall on one cell, the last
// one decides.
MapHeader gridfromrows(MapHeader templ, uint32_t levels, GridRows& rows);

// Answers whether the grid marks a tile present, for positions met range after range (it keeps the
// level it last looked at); key, when given, receives the key of the cell's row.
class GridLookup {
 public:
  explicit GridLookup(const MapHeader& grid) : grid_(grid) {}
  bool present(uint32_t zoom, uint32_t x, uint32_t y, int64_t* key = nullptr);

 private:
  const MapHeader& grid_;
  uint32_t zoom_ = UINT32_MAX;
  bool onlevel_ = false;
  TileRange level_{};
};
