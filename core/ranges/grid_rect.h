// The occupancy grid of the range builder and the rectangle queries on it.
//
// A header record's cells are (max_x - min_x + 1) rows of (max_y - min_y + 1) bytes: a row is one
// x, a column one y, so the row stride is the record's y count. A cell holds GRID_PRESENT when the
// slot has a tile and GRID_EMPTY otherwise; any byte other than GRID_PRESENT counts as empty.
//
// A GridRect names cells of one record by first row/column and one-past-last row/column. Callers
// must keep every rectangle inside the record (colend <= stride, rows within the record's rows);
// a rectangle with rowend <= row0 or colend <= col0 has no cells.
#pragma once

#include <cstdint>

namespace gemftools {

inline constexpr uint8_t GRID_PRESENT = 0x31;  // '1'
inline constexpr uint8_t GRID_EMPTY = 0x2E;    // '.'

struct GridRect {
  uint32_t row0;
  uint32_t col0;
  uint32_t rowend;
  uint32_t colend;
};

inline bool hascells(const GridRect& r) { return r.rowend > r.row0 && r.colend > r.col0; }

inline uint64_t rectarea(const GridRect& r) {
  if (!hascells(r)) return 0;
  return uint64_t{r.rowend - r.row0} * (r.colend - r.col0);
}

inline const uint8_t* gridrow(const uint8_t* cells, uint32_t stride, uint32_t row) {
  return cells + uint64_t{row} * stride;
}

// True when no cell of the rectangle is present (always for a rectangle without cells).
bool isemptyrect(const GridRect& r, const uint8_t* cells, uint32_t stride);

// The bounding box of the rectangle's present cells: writes it to *out (which may be &r) and
// returns its area; returns 0 and leaves *out alone when no cell is present.
uint64_t shrinkrect(const GridRect& r, const uint8_t* cells, uint32_t stride, GridRect* out);

}  // namespace gemftools
