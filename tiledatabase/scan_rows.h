// A row of a sqlitedb database's tiles table as a row of the tile grid: its GEMF level by the
// database's numbering, its column and row, its image's byte count; and the rows that are no tile,
// counted per level for the log (tiledb_reader.h says which those are).
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>

#include "tiledatabase/tile_grid.h"
#include "tiledatabase/tiledb_reader.h"
#include "tiledatabase/tilescan.h"

namespace gemftools {

// The rows of a scan that are no tile, per GEMF level.
struct RowCounts {
  std::array<uint64_t, TILEDB_LEVELS> notwhole{};  // x or y not a whole number of 32 bits
  std::array<uint64_t, TILEDB_LEVELS> outside{};   // x or y outside 0..2^level - 1 (gridonly())
  uint64_t zotherwise = 0;                         // z not a whole number of 32 bits
};

// Adds the counts of more to those of to.
void addcounts(RowCounts& to, const RowCounts& more);

// The current row of statement s, whose columns are at cols (the narrow scan's fourth being the
// image's length), as a tile of the grid (level -1: no tile, or not on a level kept). Rows that
// are no tile on a kept level are counted when counts are given.
ScanRow scanrow(sqlite3_stmt* s, const TileColumns& cols, bool narrow, const TileNumbering& num,
                const LevelPlan& plan, RowCounts* counts);

}  // namespace gemftools
