// Empty removal for one header record whose present cells are given as points (grid_points.h).
//
// removeemptypoints() returns the very list that removeempty() (rangebuilder_removeempty.h) returns
// on the record's grid of cells, and logs the same split lines, but its memory and most of its work
// follow the points, not the record's area: a record of a few tiles far apart costs no more than
// its tiles. Each subrange is examined on the points that lie in it, which its parent hands on when
// it is split (the parts around an empty rectangle share out the parent's points). A subrange whose
// points are dense enough for a cell per position to cost little more than the points themselves
// is laid out as cells and searched like a grid; a sparse one is searched on its points.
//
// Returns an empty list (false) after printing "LER, out of memory" on standard output.
#pragma once

#include <cstdint>
#include <span>

#include "core/ranges/grid_points.h"
#include "core/ranges/rangebuilder_removeempty.h"

namespace gemftools {

// When a rectangle is searched as a grid: when it has at most `always` positions, or at most
// `perpoint` positions for each of its points. Both 0: never (every search on the points).
struct DenseChoice {
  uint64_t always = 4096;
  uint64_t perpoint = 32;

  bool dense(uint64_t area, uint64_t points) const {
    return area <= always || (perpoint != 0 && area / perpoint <= points);
  }
};

// rows = max_x - min_x + 1 and cols = max_y - min_y + 1 of the record, both at least 1; pts are the
// record's present cells, sorted (pointbefore), each once, all inside the record.
SubRangeList removeemptypoints(Log& log, uint32_t rows, uint32_t cols,
                               std::span<const GridPoint> pts, int32_t rounds, int32_t density,
                               const DenseChoice& choice = DenseChoice{});

}  // namespace gemftools
