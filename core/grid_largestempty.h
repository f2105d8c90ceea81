// The largest empty rectangle inside a rectangle of the occupancy grid (see grid_rect.h).
//
// largestempty() returns the area of the largest rectangle inside r that holds no present cell and
// writes that rectangle to *out when the area is not 0. Among equally large ones it picks the one
// with the smallest first row, then the smallest first column, then the smallest end row; when r
// itself is empty the answer is r. Its cost is linear in the cells of r.
//
// The sweep needs three counters per column of the record; callers that make many calls on one
// record allocate an EmptyScratch once for the record's stride and pass it to every call.
#pragma once

#include <cstdint>
#include <memory>

#include "core/grid_rect.h"

struct EmptyScratch {
  std::unique_ptr<uint32_t[]> height;  // empty run ending at the current row, per column
  std::unique_ptr<uint32_t[]> left;    // widest empty span of that height: first column
  std::unique_ptr<uint32_t[]> right;   // ... and one past its last column
  uint32_t columns = 0;
};

// Makes room for rectangles up to `columns` wide. False when the memory cannot be had.
bool allocemptyscratch(EmptyScratch& scratch, uint32_t columns);

// r must be at most scratch.columns wide.
uint64_t largestempty(const GridRect& r, const uint8_t* cells, uint32_t stride, GridRect* out,
                      EmptyScratch& scratch);
