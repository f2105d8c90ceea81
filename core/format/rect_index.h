// A point lookup over an ordered list of rectangles (inclusive bounds).
//
// rectcandidates() returns, in ascending list order, the numbers of the rectangles that may hold a
// point; the caller tests each for containment. With few rectangles that is all of them; with many,
// a uniform grid of buckets over their bounding box keeps the candidates to the few near the point,
// so a lookup costs about the same with one rectangle as with thousands. The grid is built once,
// and its size is bounded so that heavily overlapping rectangles cannot make it large.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace gemftools {

struct IndexRect {
  uint32_t min_x, max_x, min_y, max_y;
};

struct RectIndex {
  std::vector<IndexRect> rects;
  // Grid over [gx0, gx0 + cols*cw) x [gy0, gy0 + rows*ch); empty when every rectangle is a
  // candidate.
  uint64_t gx0 = 0, gy0 = 0, cw = 1, ch = 1;
  uint64_t cols = 0, rows = 0;
  std::vector<uint32_t> start;  // bucket b holds ids[start[b] .. start[b+1])
  std::vector<uint32_t> ids;
  std::vector<uint32_t> all;  // 0..n-1, for the case without a grid
};

void buildrectindex(RectIndex& index, std::span<const IndexRect> rects);

std::span<const uint32_t> rectcandidates(const RectIndex& index, uint32_t x, uint32_t y);

inline bool rectholds(const IndexRect& r, uint32_t x, uint32_t y) {
  return r.min_x <= x && x <= r.max_x && r.min_y <= y && y <= r.max_y;
}

}  // namespace gemftools
