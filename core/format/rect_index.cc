/*
 * Builds a uniform bucket grid over a list of rectangles and answers point queries from it.
 * buildrectindex() copies the rectangles, sizes the grid, coarsens it while overlaps cost too
 * much, then stores the bucket lists as offsets in start and rectangle numbers in ids.
 * rectcandidates() maps a point to one bucket and returns a view into the index, valid only while
 * the index is unchanged. Zero cols means no grid, and all is returned instead.
 */
#include "core/format/rect_index.h"

#include <algorithm>
#include <cmath>

namespace gemftools {

namespace {

constexpr size_t LINEAR_LIMIT = 8;

struct Span {
  uint64_t c0, c1, r0, r1;  // bucket columns and rows, inclusive
};

Span bucketsof(const RectIndex& ix, const IndexRect& r) {
  return Span{(r.min_x - ix.gx0) / ix.cw, (r.max_x - ix.gx0) / ix.cw, (r.min_y - ix.gy0) / ix.ch,
              (r.max_y - ix.gy0) / ix.ch};
}

uint64_t placements(const RectIndex& ix) {
  uint64_t total = 0;
  for (const auto& r : ix.rects) {
    Span s = bucketsof(ix, r);
    total += (s.c1 - s.c0 + 1) * (s.r1 - s.r0 + 1);
  }
  return total;
}

// Bucket sizes round up, so the counts are recomputed to drop buckets past the box: width 10 with
// 6 columns gives cw 2, then 5 columns.
void setgrid(RectIndex& ix, uint64_t width, uint64_t height, uint64_t cols, uint64_t rows) {
  ix.cols = std::max<uint64_t>(1, std::min(cols, width));
  ix.rows = std::max<uint64_t>(1, std::min(rows, height));
  ix.cw = (width + ix.cols - 1) / ix.cols;
  ix.ch = (height + ix.rows - 1) / ix.rows;
  ix.cols = (width + ix.cw - 1) / ix.cw;
  ix.rows = (height + ix.ch - 1) / ix.ch;
}

}  // namespace

void buildrectindex(RectIndex& ix, std::span<const IndexRect> rects) {
  ix = RectIndex{};
  ix.rects.assign(rects.begin(), rects.end());
  size_t n = ix.rects.size();
  ix.all.resize(n);
  for (size_t i = 0; i < n; i++) ix.all[i] = static_cast<uint32_t>(i);
  if (n <= LINEAR_LIMIT) return;

  uint32_t x0 = UINT32_MAX, x1 = 0, y0 = UINT32_MAX, y1 = 0;
  for (const auto& r : ix.rects) {
    x0 = std::min(x0, r.min_x);
    x1 = std::max(x1, r.max_x);
    y0 = std::min(y0, r.min_y);
    y1 = std::max(y1, r.max_y);
  }
  ix.gx0 = x0;
  ix.gy0 = y0;
  uint64_t width = uint64_t{x1} - x0 + 1, height = uint64_t{y1} - y0 + 1;
  // About two buckets per rectangle, shaped like the bounding box.
  double aspect = static_cast<double>(width) / static_cast<double>(height);
  // For example, 50 rectangles over a 400 by 100 box give 100 cells, 20 columns and 5 rows, so
  // buckets of 20 by 20.
  double cells = 2.0 * static_cast<double>(n);
  // Held to the cell count, so that a long thin bounding box cannot ask for far more buckets than
  // rectangles.
  auto cols = static_cast<uint64_t>(std::ceil(std::min(std::sqrt(cells * aspect), cells)));
  cols = std::max<uint64_t>(cols, 1);
  auto rows = static_cast<uint64_t>(std::ceil(cells / static_cast<double>(cols)));
  setgrid(ix, width, height, cols, rows);
  // Overlapping rectangles are placed in every bucket they touch; coarsen the grid until that stays
  // within a small multiple of the rectangle count.
  const uint64_t budget = 16 * uint64_t{n} + (uint64_t{1} << 20);
  // This ends because halving shrinks a count above 1, and a single bucket holds just n
  // placements.
  while (placements(ix) > budget && (ix.cols > 1 || ix.rows > 1)) {
    setgrid(ix, width, height, (ix.cols + 1) / 2, (ix.rows + 1) / 2);
  }
  if (ix.cols * ix.rows == 1) {
    ix.cols = ix.rows = 0;
    return;
  }

  std::vector<uint32_t> count(ix.cols * ix.rows + 1, 0);
  for (const auto& r : ix.rects) {
    Span s = bucketsof(ix, r);
    for (uint64_t c = s.c0; c <= s.c1; c++)
      for (uint64_t w = s.r0; w <= s.r1; w++) count[c * ix.rows + w]++;
  }
  // Running sums of the counts, with one extra slot for the end: counts 2, 0, 3 give starts 0, 2,
  // 2, 5.
  ix.start.assign(count.size(), 0);
  for (size_t b = 1; b < count.size(); b++) ix.start[b] = ix.start[b - 1] + count[b - 1];
  ix.ids.resize(ix.start.back());
  std::vector<uint32_t> fill(ix.start.begin(), ix.start.end() - 1);
  // Filling in list order keeps the numbers in a bucket ascending, which findtile() needs for the
  // first range to win.
  for (size_t i = 0; i < n; i++) {
    Span s = bucketsof(ix, ix.rects[i]);
    for (uint64_t c = s.c0; c <= s.c1; c++)
      for (uint64_t w = s.r0; w <= s.r1; w++)
        ix.ids[fill[c * ix.rows + w]++] = static_cast<uint32_t>(i);
  }
}

std::span<const uint32_t> rectcandidates(const RectIndex& ix, uint32_t x, uint32_t y) {
  if (ix.cols == 0) return ix.all;
  // Tested before the subtraction, which would wrap around for a point left of or above the box.
  if (x < ix.gx0 || y < ix.gy0) return {};
  uint64_t c = (x - ix.gx0) / ix.cw, w = (y - ix.gy0) / ix.ch;
  if (c >= ix.cols || w >= ix.rows) return {};
  uint64_t b = c * ix.rows + w;
  return {ix.ids.data() + ix.start[b], ix.ids.data() + ix.start[b + 1]};
}

}  // namespace gemftools
