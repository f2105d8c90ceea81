#include "core/grid_largestempty.h"

#include <new>

// The sweep runs down the rows of r. At row b, height[c] is the number of empty cells in column c
// ending at row b, and [left[c], right[c]) the widest run of columns around c whose heights are all
// at least height[c] (kept incrementally: the span of the run above, narrowed by the empty run of
// this row). The rectangle with bottom row b, that height and that span is a candidate.
//
// Every largest empty rectangle is a candidate: it cannot grow upward, so one of its columns has
// exactly its height at its bottom row, and it cannot grow sideways, so that column's span is its
// width. Keeping the candidate that is best by (larger area, smaller first row, smaller first
// column) therefore picks the largest rectangle with the smallest first row and column; and since
// rows are visited downward and only a strictly better candidate replaces the kept one, of those
// the one with the smallest end row stays.

bool allocemptyscratch(EmptyScratch& scratch, uint32_t columns) {
  if (columns <= scratch.columns && scratch.height) return true;
  size_t n = columns == 0 ? 1 : columns;
  scratch.height.reset(new (std::nothrow) uint32_t[n]);
  scratch.left.reset(new (std::nothrow) uint32_t[n]);
  scratch.right.reset(new (std::nothrow) uint32_t[n]);
  if (!scratch.height || !scratch.left || !scratch.right) {
    scratch = EmptyScratch{};
    return false;
  }
  scratch.columns = columns;
  return true;
}

namespace {

struct Best {
  uint64_t area = 0;
  uint32_t top = 0;
  uint32_t left = 0;
  uint32_t bottom = 0;  // last row, inclusive
  uint32_t right = 0;   // one past the last column
};

// Updates height and left for row b and returns nothing; columns are relative to r.col0.
void sweepdown(const uint8_t* row, uint32_t width, uint32_t* height, uint32_t* left) {
  uint32_t runstart = 0;
  for (uint32_t c = 0; c < width; c++) {
    if (row[c] == GRID_PRESENT) {
      height[c] = 0;
      left[c] = 0;
      runstart = c + 1;
    } else {
      height[c]++;
      if (left[c] < runstart) left[c] = runstart;
    }
  }
}

// Updates right for row b and offers each column's candidate.
void sweepright(const uint8_t* row, uint32_t width, uint32_t b, const uint32_t* height,
                const uint32_t* left, uint32_t* right, Best& best) {
  uint32_t runend = width;
  for (uint32_t c = width; c-- > 0;) {
    if (row[c] == GRID_PRESENT) {
      right[c] = width;
      runend = c;
      continue;
    }
    if (right[c] > runend) right[c] = runend;
    uint64_t area = uint64_t{height[c]} * (right[c] - left[c]);
    if (area < best.area) continue;
    uint32_t top = b + 1 - height[c];
    if (area == best.area && (top > best.top || (top == best.top && left[c] >= best.left))) {
      continue;
    }
    best = Best{area, top, left[c], b, right[c]};
  }
}

}  // namespace

uint64_t largestempty(const GridRect& r, const uint8_t* cells, uint32_t stride, GridRect* out,
                      EmptyScratch& scratch) {
  if (isemptyrect(r, cells, stride)) {
    uint64_t area = rectarea(r);
    if (area != 0) *out = r;
    return area;
  }
  const uint32_t width = r.colend - r.col0;
  uint32_t* height = scratch.height.get();
  uint32_t* left = scratch.left.get();
  uint32_t* right = scratch.right.get();
  for (uint32_t c = 0; c < width; c++) {
    height[c] = 0;
    left[c] = 0;
    right[c] = width;
  }
  Best best;
  for (uint32_t b = 0; b < r.rowend - r.row0; b++) {
    const uint8_t* row = gridrow(cells, stride, r.row0 + b) + r.col0;
    sweepdown(row, width, height, left);
    sweepright(row, width, b, height, left, right, best);
  }
  if (best.area != 0) {
    *out = GridRect{r.row0 + best.top, r.col0 + best.left, r.row0 + best.bottom + 1,
                    r.col0 + best.right};
  }
  return best.area;
}
