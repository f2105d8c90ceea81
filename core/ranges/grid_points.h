// The present cells of a header record given as points instead of a byte per cell.
//
// A GridPoint names one present cell by its row (x - min_x) and column (y - min_y), as the cells of
// grid_rect.h do. Lists of points are kept in row order and, within a row, in column order, with no
// cell twice; the range builder's sparse path works on such lists, so that its cost follows the
// tiles of a record rather than the area of its box.
#pragma once

#include <cstdint>

#include "core/ranges/grid_rect.h"

namespace gemftools {

struct GridPoint {
  uint32_t row;
  uint32_t col;
};

inline bool pointbefore(const GridPoint& a, const GridPoint& b) {
  return a.row != b.row ? a.row < b.row : a.col < b.col;
}

inline bool pointin(const GridPoint& p, const GridRect& r) {
  return p.row >= r.row0 && p.row < r.rowend && p.col >= r.col0 && p.col < r.colend;
}

}  // namespace gemftools
