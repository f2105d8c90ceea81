// The largest empty rectangle inside a rectangle of the occupancy grid (see grid_rect.h).
//
// largestempty() finds the largest rectangle inside r that holds no present cell. Among equally
// large ones it picks the one with the smallest first row, then the smallest first column, then
// the smallest end row; when r itself is empty the answer is r. With floor 0 it returns the area
// of that rectangle (0 when r has no empty cell) and writes the rectangle to *out when the area is
// not 0. With a floor above 0 it gives the same answer when that area is above the floor, and
// otherwise returns 0 and writes nothing: callers that only act on rectangles larger than some
// size let it pass over everything smaller, which is most of the work on a grid without one.
// Its cost is linear in the cells of r.
//
// The sweep needs four counters per column of the record; callers that make many calls on one
// record allocate an EmptyScratch once for the record's stride and pass it to every call.
#pragma once

#include <cstdint>
#include <memory>

#include "core/ranges/grid_rect.h"

namespace gemftools {

struct EmptyScratch {
  std::unique_ptr<uint32_t[]> height;  // empty run ending at the current row, per column
  std::unique_ptr<uint32_t[]> stack;   // columns of rising height, for the span search
  std::unique_ptr<uint32_t[]> left;    // without a floor: the span of each column's run
  std::unique_ptr<uint32_t[]> right;
  uint32_t columns = 0;
};

// Makes room for rectangles up to `columns` wide. False when the memory cannot be had.
bool allocemptyscratch(EmptyScratch& scratch, uint32_t columns);

// r must lie inside the grid and be at most scratch.columns wide.
uint64_t largestempty(const GridRect& r, const uint8_t* cells, uint32_t stride, GridRect* out,
                      EmptyScratch& scratch, uint64_t floor = 0);

}  // namespace gemftools
