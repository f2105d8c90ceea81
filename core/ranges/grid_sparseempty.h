// The largest empty rectangle inside a rectangle of a record whose present cells are given as a
// sorted list of points (see grid_points.h).
//
// sparselargestempty() gives exactly the answer of largestempty() (grid_largestempty.h) on the same
// cells, with the same floor and the same choice among equally large rectangles (smallest first
// row, then first column, then end row), without a byte per cell: rows and columns without a point
// are never visited one by one. Its cost grows with the points, m log m, plus the rectangles that
// are examined, which on tiles in clusters are few per point on a cluster's edge.
//
// Why it holds: a largest empty rectangle cannot grow in any direction. Below it lies r's end or a
// row with a point under its columns; above it, and on either side, r's edge or a point. So it is
// one of the rectangles that the sweep meets when it reaches a row of points (or r's end): for a
// point p of that row, the rectangles ending just above p that contain p's column and cannot grow
// up or sideways. They form a staircase: the tallest first, each next one lower and wider, up to
// r's full width. Every rectangle offered is empty, so the largest offered is the largest there is.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/ranges/grid_points.h"
#include "core/ranges/grid_rect.h"

namespace gemftools {

struct SparseScratch {
  std::unique_ptr<uint32_t[]> cols;   // the distinct columns of the points
  std::unique_ptr<uint32_t[]> tree;   // per column: the first row of its empty run (a max tree)
  std::unique_ptr<uint32_t[]> index;  // per point of one row: its column's number
  std::unique_ptr<uint32_t[]> band;   // the bands of the last row (start, end, top) and a stack
  uint64_t points = 0;
};

// Makes room for lists of up to `points` points. False when the memory cannot be had.
bool allocsparsescratch(SparseScratch& scratch, uint64_t points);

// pts: the present cells inside r, sorted (pointbefore), each once; at most scratch.points of them.
uint64_t sparselargestempty(const GridRect& r, std::span<const GridPoint> pts, GridRect* out,
                            SparseScratch& scratch, uint64_t floor = 0);

}  // namespace gemftools
