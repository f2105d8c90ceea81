#include "core/ranges/grid_sparseempty.h"

#include <algorithm>
#include <new>

namespace gemftools {

// The sweep goes down the rows that hold points. For each column that holds a point somewhere in r
// it keeps the first row of the empty run that ends at the current row ("top"; r's first row while
// the column has had no point). Columns without any point are empty all the way down and never
// bound a rectangle, so only the occupied columns are kept, in a tree that finds the nearest
// column to either side whose top lies below a given row. The rows and the columns between the
// occupied ones are thereby folded into bands that are passed over as a whole.
//
// At a row x of points, for each point p: the tallest empty rectangle ending at row x - 1 over p's
// column reaches up to p's top, as wide as its neighbours' tops allow; the next one reaches up to
// the lower of the two neighbours' tops that stopped it, and is wider; and so on up to r's width.
// Once such a rectangle covers the column of the row's previous point, it and all wider ones have
// been offered by that point already. After the last row every rectangle that ends at r's end is
// offered by one pass over the bands of columns, with a stack as in a histogram.

bool allocsparsescratch(SparseScratch& scratch, uint64_t points) {
  if (points <= scratch.points && scratch.cols) return true;
  if (points > UINT32_MAX / 4) return false;
  const size_t n = points == 0 ? 1 : static_cast<size_t>(points);
  scratch.cols.reset(new (std::nothrow) uint32_t[n]);
  scratch.tree.reset(new (std::nothrow) uint32_t[4 * n]);
  scratch.index.reset(new (std::nothrow) uint32_t[n]);
  scratch.band.reset(new (std::nothrow) uint32_t[4 * (2 * n + 2)]);
  if (!scratch.cols || !scratch.tree || !scratch.index || !scratch.band) {
    scratch = SparseScratch{};
    return false;
  }
  scratch.points = points;
  return true;
}

namespace {

struct Best {
  uint64_t area = 0;
  GridRect rect{};
};

// Keeps the rectangle if it is larger, or as large and earlier by first row, first column, end row.
void offer(uint64_t area, const GridRect& e, Best& best) {
  if (area < best.area) return;
  if (area == best.area) {
    const GridRect& b = best.rect;
    if (e.row0 != b.row0) {
      if (e.row0 > b.row0) return;
    } else if (e.col0 != b.col0) {
      if (e.col0 > b.col0) return;
    } else if (e.rowend >= b.rowend) {
      return;
    }
  }
  best = Best{area, e};
}

// A tree of maxima over the tops of the occupied columns; leaves past the last column hold 0,
// which is never above a row that is asked about.
class TopTree {
 public:
  TopTree(uint32_t* tree, uint32_t columns, uint32_t first) : t_(tree), n_(columns) {
    size_ = 1;
    while (size_ < n_) size_ *= 2;
    std::fill(t_ + size_, t_ + size_ + n_, first);
    std::fill(t_ + size_ + n_, t_ + 2 * size_, 0u);
    for (uint32_t i = size_; i-- > 1;) t_[i] = std::max(t_[2 * i], t_[2 * i + 1]);
  }
  uint32_t top(uint32_t c) const { return t_[size_ + c]; }
  void set(uint32_t c, uint32_t v) {
    uint32_t i = size_ + c;
    t_[i] = v;
    for (i /= 2; i >= 1; i /= 2) t_[i] = std::max(t_[2 * i], t_[2 * i + 1]);
  }
  // The last column at or before c whose top is above t (below it in the grid), or -1.
  int64_t lastabove(int64_t c, uint32_t t) const {
    if (c < 0) return -1;
    uint32_t i = size_ + static_cast<uint32_t>(c);
    if (t_[i] > t) return c;
    while (i > 1) {
      if ((i & 1) != 0 && t_[i - 1] > t) return descend(i - 1, t, true);
      i /= 2;
    }
    return -1;
  }
  // The first column at or after c whose top is above t, or the column count.
  int64_t firstabove(int64_t c, uint32_t t) const {
    if (c >= n_) return n_;
    uint32_t i = size_ + static_cast<uint32_t>(c);
    if (t_[i] > t) return c;
    while (i > 1) {
      if ((i & 1) == 0 && t_[i + 1] > t) return descend(i + 1, t, false);
      i /= 2;
    }
    return n_;
  }

 private:
  int64_t descend(uint32_t i, uint32_t t, bool rightmost) const {
    while (i < size_) {
      if (rightmost) {
        i = t_[2 * i + 1] > t ? 2 * i + 1 : 2 * i;
      } else {
        i = t_[2 * i] > t ? 2 * i : 2 * i + 1;
      }
    }
    return i - size_;
  }

  uint32_t* t_;
  uint32_t n_;
  uint32_t size_;
};

struct Sweep {
  const GridRect& r;
  const uint32_t* cols;
  uint32_t ncols;
  TopTree& tree;
  uint64_t floor;
  Best& best;

  uint32_t leftedge(int64_t l) const { return l >= 0 ? cols[l] + 1 : r.col0; }
  uint32_t rightedge(int64_t c) const { return c < ncols ? cols[c] : r.colend; }
  // No rectangle of height h or less can still be kept.
  bool hopeless(uint64_t h) const {
    const uint64_t most = h * (r.colend - r.col0);
    return most <= floor || most < best.area;
  }

  // The rectangles ending at row x - 1 over column c, from the tallest; prev is the column of the
  // row's previous point, or -1.
  void staircase(uint32_t x, int64_t c, int64_t prev) {
    uint32_t t = tree.top(static_cast<uint32_t>(c));
    if (t >= x) return;
    int64_t l = tree.lastabove(c - 1, t);
    int64_t rr = tree.firstabove(c + 1, t);
    for (;;) {
      if (prev >= 0 && l < prev) return;
      const uint32_t left = leftedge(l);
      const uint32_t right = rightedge(rr);
      const uint64_t area = uint64_t{x - t} * (right - left);
      if (area > floor) offer(area, GridRect{t, left, x, right}, best);
      if (l < 0 && rr >= ncols) return;
      uint32_t next = UINT32_MAX;
      if (l >= 0) next = tree.top(static_cast<uint32_t>(l));
      if (rr < ncols) next = std::min(next, tree.top(static_cast<uint32_t>(rr)));
      t = next;
      if (t >= x || hopeless(x - t)) return;
      if (l >= 0) l = tree.lastabove(l, t);
      if (rr < ncols) rr = tree.firstabove(rr, t);
    }
  }

  // The rectangles that end at r's last row: bands of columns, each occupied column a band of its
  // own, the runs between them bands reaching up to r's first row.
  void lastrow(uint32_t* band) {
    uint32_t n = 0;
    auto add = [&](uint32_t start, uint32_t end, uint32_t top) {
      band[3 * n] = start;
      band[3 * n + 1] = end;
      band[3 * n + 2] = top;
      n++;
    };
    uint32_t at = r.col0;
    for (uint32_t c = 0; c < ncols; c++) {
      if (cols[c] > at) add(at, cols[c], r.row0);
      add(cols[c], cols[c] + 1, tree.top(c));
      at = cols[c] + 1;
    }
    if (r.colend > at) add(at, r.colend, r.row0);
    // The stack, behind the bands, holds band numbers of falling tops (rising heights).
    uint32_t* stack = band + 3 * n;
    uint32_t depth = 0;
    for (uint32_t i = 0; i <= n; i++) {
      const uint32_t top = i < n ? band[3 * i + 2] : r.rowend;
      while (depth > 0 && band[3 * stack[depth - 1] + 2] <= top) {
        const uint32_t j = stack[--depth];
        const uint32_t left = depth > 0 ? band[3 * stack[depth - 1] + 1] : r.col0;
        const uint32_t right = i < n ? band[3 * i] : r.colend;
        const uint32_t t = band[3 * j + 2];
        const uint64_t area = uint64_t{r.rowend - t} * (right - left);
        if (t < r.rowend && area > floor) offer(area, GridRect{t, left, r.rowend, right}, best);
      }
      stack[depth++] = i;
    }
  }
};

}  // namespace

uint64_t sparselargestempty(const GridRect& r, std::span<const GridPoint> pts, GridRect* out,
                            SparseScratch& scratch, uint64_t floor) {
  const uint64_t whole = rectarea(r);
  if (pts.empty()) {
    if (whole <= floor) return 0;
    *out = r;
    return whole;
  }
  if (pts.size() > scratch.points || floor >= whole) return 0;
  uint32_t* cols = scratch.cols.get();
  for (size_t i = 0; i < pts.size(); i++) cols[i] = pts[i].col;
  std::sort(cols, cols + pts.size());
  const auto ncols = static_cast<uint32_t>(std::unique(cols, cols + pts.size()) - cols);

  TopTree tree(scratch.tree.get(), ncols, r.row0);
  Best best;
  Sweep sweep{r, cols, ncols, tree, floor, best};
  uint32_t* index = scratch.index.get();
  size_t i = 0;
  while (i < pts.size()) {
    const uint32_t x = pts[i].row;
    size_t end = i;
    uint32_t* from = cols;
    while (end < pts.size() && pts[end].row == x) {
      from = std::lower_bound(from, cols + ncols, pts[end].col);
      index[end - i] = static_cast<uint32_t>(from - cols);
      end++;
    }
    if (!sweep.hopeless(x - r.row0)) {
      int64_t prev = -1;
      for (size_t k = 0; k < end - i; k++) {
        sweep.staircase(x, index[k], prev);
        prev = index[k];
      }
    }
    for (size_t k = 0; k < end - i; k++) tree.set(index[k], x + 1);
    i = end;
  }
  sweep.lastrow(scratch.band.get());
  if (best.area == 0) return 0;
  *out = best.rect;
  return best.area;
}

}  // namespace gemftools
