#include "tiledatabase/scan_rows.h"

#include <climits>

namespace gemftools {

void addcounts(RowCounts& to, const RowCounts& more) {
  for (uint32_t g = 0; g < TILEDB_LEVELS; g++) {
    to.notwhole[g] += more.notwhole[g];
    to.outside[g] += more.outside[g];
  }
  to.zotherwise += more.zotherwise;
}

namespace {

// The value of column col as a whole number of 32 bits (as the database stores coordinates), or
// false for any other value (a real, a text, a blob, NULL, a larger integer).
bool wholevalue(sqlite3_stmt* s, int col, int64_t& v) {
  if (sqlite3_column_type(s, col) != SQLITE_INTEGER) return false;
  v = sqlite3_column_int64(s, col);
  return v >= INT32_MIN && v <= INT32_MAX;
}

}  // namespace

ScanRow scanrow(sqlite3_stmt* s, const TileColumns& cols, bool narrow, const TileNumbering& num,
                const LevelPlan& plan, RowCounts* counts) {
  ScanRow r{0, 0, -1, 0};
  int64_t z = 0;
  if (!wholevalue(s, cols.z, z)) {
    if (counts != nullptr) counts->zotherwise++;
    return r;
  }
  int32_t level = num.level(z);
  if (level < 0 || !plan[static_cast<size_t>(level)]) return r;
  auto at = static_cast<size_t>(level);
  int64_t x = 0;
  int64_t y = 0;
  if (!wholevalue(s, cols.x, x) || !wholevalue(s, cols.y, y)) {
    if (counts != nullptr) counts->notwhole[at]++;
    return r;
  }
  int64_t top = (int64_t{1} << level) - 1;
  if (x < 0 || x > top || y < 0 || y > top) {
    // A Locus database keeps them, as it always has.
    if (num.gridonly()) {
      if (counts != nullptr) counts->outside[at]++;
      return r;
    }
  } else if (num.fromsouth) {
    y = top - y;
  }
  // Coordinates are signed in the database and compared unsigned in the grid.
  r.x = static_cast<uint32_t>(x);
  r.y = static_cast<uint32_t>(y);
  r.level = level;
  int len = narrow ? sqlite3_column_int(s, cols.image) : sqlite3_column_bytes(s, cols.image);
  r.len = len > 0 ? static_cast<uint32_t>(len) : 0;
  return r;
}

}  // namespace gemftools
