#include "core/ranges/grid_rect.h"

#include <cstring>

namespace gemftools {

namespace {

// Column (counted from the row's first byte) of the first / last present cell among n, or n.
uint32_t firstpresent(const uint8_t* row, uint32_t n) {
  const void* hit = std::memchr(row, GRID_PRESENT, n);
  return hit == nullptr ? n : static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - row);
}
uint32_t lastpresent(const uint8_t* row, uint32_t n) {
  const void* hit = memrchr(row, GRID_PRESENT, n);
  return hit == nullptr ? n : static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - row);
}

}  // namespace

bool isemptyrect(const GridRect& r, const uint8_t* cells, uint32_t stride) {
  if (!hascells(r)) return true;
  uint32_t width = r.colend - r.col0;
  for (uint32_t row = r.row0; row < r.rowend; row++) {
    if (std::memchr(gridrow(cells, stride, row) + r.col0, GRID_PRESENT, width) != nullptr) {
      return false;
    }
  }
  return true;
}

// Finds the first and last rows holding a present cell, then narrows the columns row by row:
// each row is searched only outside the column span found so far, so a row costs little once the
// span is wide. The result is the bounding box, the same as trimming empty edge columns and rows.
uint64_t shrinkrect(const GridRect& r, const uint8_t* cells, uint32_t stride, GridRect* out) {
  if (!hascells(r)) return 0;
  const uint32_t width = r.colend - r.col0;
  uint32_t top = r.row0;
  while (top < r.rowend && firstpresent(gridrow(cells, stride, top) + r.col0, width) == width) {
    top++;
  }
  if (top == r.rowend) return 0;
  uint32_t bottom = r.rowend - 1;
  while (bottom > top && firstpresent(gridrow(cells, stride, bottom) + r.col0, width) == width) {
    bottom--;
  }
  // lo: first present column so far; hi: one past the last (relative to col0).
  const uint8_t* toprow = gridrow(cells, stride, top) + r.col0;
  uint32_t lo = firstpresent(toprow, width);
  uint32_t hi = lastpresent(toprow, width) + 1;
  for (uint32_t row = top + 1; row <= bottom; row++) {
    const uint8_t* p = gridrow(cells, stride, row) + r.col0;
    if (lo > 0) {
      uint32_t f = firstpresent(p, lo);
      if (f < lo) lo = f;
    }
    if (hi < width) {
      uint32_t l = lastpresent(p + hi, width - hi);
      if (l < width - hi) hi += l + 1;
    }
  }
  *out = GridRect{top, r.col0 + lo, bottom + 1, r.col0 + hi};
  return uint64_t{bottom + 1 - top} * (hi - lo);
}

}  // namespace gemftools
