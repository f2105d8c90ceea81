#include "core/ranges/grid_largestempty.h"

#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace gemftools {

// The sweep runs down the rows of r. At row b, height[c] is the number of empty cells in column c
// ending at row b. For every column the widest span of neighbouring columns whose heights are all
// at least height[c] gives a candidate: the rectangle with bottom row b, that height and that span.
// The spans of a row come from one pass with a stack of columns of rising height: when a column
// is popped, the column that pops it and the one below it on the stack bound its span.
//
// Every largest empty rectangle is a candidate: it cannot grow upward, so one of its columns has
// exactly its height at its bottom row, and it cannot grow sideways, so that column's span is its
// width. (Columns of equal height popped by an equal one get a narrower span; such candidates are
// still empty rectangles, smaller than the full one, so they never win.) Keeping the candidate
// that is best by (larger area, smaller first row, smaller first column) therefore picks the
// largest rectangle with the smallest first row and column; since rows are visited downward and
// only a strictly better candidate replaces the kept one, of those the one with the smallest end
// row stays.
//
// Two sweeps produce these candidates. Without a floor every empty cell matters, and the spans
// are carried from row to row for every column. With a floor only rectangles larger than it
// matter: such a rectangle is more than floor / (r's columns) rows high and more than
// floor / (r's rows) columns wide, so the stack searches a row only in runs of columns that are
// high enough, over enough columns; everything else costs one height update.

bool allocemptyscratch(EmptyScratch& scratch, uint32_t columns) {
  if (columns <= scratch.columns && scratch.height) return true;
  size_t n = columns == 0 ? 1 : columns;
  scratch.height.reset(new (std::nothrow) uint32_t[n]);
  scratch.stack.reset(new (std::nothrow) uint32_t[n]);
  scratch.left.reset(new (std::nothrow) uint32_t[n]);
  scratch.right.reset(new (std::nothrow) uint32_t[n]);
  if (!scratch.height || !scratch.stack || !scratch.left || !scratch.right) {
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

// Keeps the candidate if it beats the best: larger, or as large with a smaller first row, or the
// same first row and a smaller first column. (A later row never wins a full tie.)
void offer(uint64_t area, uint32_t top, uint32_t left, uint32_t b, uint32_t right, Best& best) {
  if (area < best.area) return;
  if (area == best.area && (top > best.top || (top == best.top && left >= best.left))) return;
  best = Best{area, top, left, b, right};
}

// Row b, one pass: adds the row to the heights. True when some column is at least minheight
// high. Branch-free, because on scattered tiles a branch per cell would be mispredicted half the
// time; with SSE2 (every x86-64 processor) sixteen cells at a time.
inline uint32_t addcell(uint8_t cell, uint32_t* height, uint32_t minheight) {
  const uint32_t v = (*height + 1) & (uint32_t{0} - uint32_t{cell != GRID_PRESENT});
  *height = v;
  return static_cast<uint32_t>(v >= minheight);
}

#if defined(__SSE2__)
// Four heights: +1, cleared where the cell is present (mask all ones); returns the heights at
// least minheight as all-ones lanes. SSE2 compares signed, so both sides are offset by 2^31.
inline __m128i addfour(uint32_t* height, __m128i present, __m128i bar) {
  const __m128i bias = _mm_set1_epi32(INT32_MIN);
  __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(height));
  h = _mm_andnot_si128(present, _mm_sub_epi32(h, _mm_set1_epi32(-1)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(height), h);
  return _mm_cmpgt_epi32(_mm_xor_si128(h, bias), bar);
}

bool addrow(const uint8_t* row, uint32_t width, uint32_t* height, uint32_t minheight) {
  // h >= minheight is h > minheight - 1 (minheight is at least 1), offset for a signed compare.
  const __m128i bar = _mm_set1_epi32(static_cast<int32_t>((minheight - 1) ^ 0x80000000u));
  const __m128i one = _mm_set1_epi8(static_cast<char>(GRID_PRESENT));
  __m128i high = _mm_setzero_si128();
  uint32_t c = 0;
  for (; width - c >= 16; c += 16) {
    const __m128i cells = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c));
    const __m128i present = _mm_cmpeq_epi8(cells, one);
    const __m128i lo = _mm_unpacklo_epi8(present, present);  // 16-bit masks of cells 0..7
    const __m128i hi = _mm_unpackhi_epi8(present, present);  // ... and of cells 8..15
    high = _mm_or_si128(high, addfour(height + c, _mm_unpacklo_epi16(lo, lo), bar));
    high = _mm_or_si128(high, addfour(height + c + 4, _mm_unpackhi_epi16(lo, lo), bar));
    high = _mm_or_si128(high, addfour(height + c + 8, _mm_unpacklo_epi16(hi, hi), bar));
    high = _mm_or_si128(high, addfour(height + c + 12, _mm_unpackhi_epi16(hi, hi), bar));
  }
  uint32_t rest = 0;
  for (; c < width; c++) rest |= addcell(row[c], height + c, minheight);
  return _mm_movemask_epi8(high) != 0 || rest != 0;
}
#else
bool addrow(const uint8_t* row, uint32_t width, uint32_t* height, uint32_t minheight) {
  uint32_t high = 0;
  for (uint32_t c = 0; c < width; c++) high |= addcell(row[c], height + c, minheight);
  return high != 0;
}
#endif

// The candidates of the columns s..e-1, all of them high enough, bounded by lower columns (or r's
// sides) at s-1 and e.
void spans(const uint32_t* height, uint32_t s, uint32_t e, uint32_t b, uint32_t* stack,
           uint64_t floor, Best& best) {
  uint32_t top = 0;
  for (uint32_t i = s; i <= e; i++) {
    const uint32_t h = i < e ? height[i] : 0;
    while (top > 0 && height[stack[top - 1]] >= h) {
      const uint32_t j = stack[--top];
      const uint32_t left = top > 0 ? stack[top - 1] + 1 : s;
      const uint64_t area = uint64_t{height[j]} * (i - left);
      if (area > floor && area >= best.area) offer(area, b + 1 - height[j], left, b, i, best);
    }
    stack[top++] = i;
  }
}

// next: the row below b inside r, or nullptr when b is r's last row. A run of columns whose cells
// below are all empty is passed over: each of its candidates grows by a row there, so none of them
// can be the largest.
void searchrow(const uint32_t* height, uint32_t width, uint32_t b, const uint8_t* next,
               uint32_t minheight, uint32_t minwidth, uint32_t* stack, uint64_t floor, Best& best) {
  uint32_t c = 0;
  while (c < width) {
    while (c < width && height[c] < minheight) c++;
    const uint32_t s = c;
    while (c < width && height[c] >= minheight) c++;
    if (c - s < minwidth) continue;
    if (next != nullptr && std::memchr(next + s, GRID_PRESENT, c - s) == nullptr) continue;
    spans(height, s, c, b, stack, floor, best);
  }
}

// Without a floor the stack would run over every empty cell, and its branches would dominate: the
// spans are kept for every column from row to row instead, without branches. left[c] and right[c]
// bound the span of column c: the span of the run above, narrowed by the empty run of this row
// (0 and width where a tile is).
struct SpanRows {
  uint32_t* height;
  uint32_t* left;
  uint32_t* right;
};

void spanrow(const uint8_t* row, uint32_t width, uint32_t b, const SpanRows& s, Best& best) {
  uint32_t runstart = 0;
  for (uint32_t c = 0; c < width; c++) {
    const uint32_t m = uint32_t{0} - uint32_t{row[c] != GRID_PRESENT};
    s.height[c] = (s.height[c] + 1) & m;
    const uint32_t start = (c + 1) & ~m;  // a tile starts a new run after it
    runstart = runstart > start ? runstart : start;
    const uint32_t l = s.left[c] > runstart ? s.left[c] : runstart;
    s.left[c] = l & m;
  }
  uint32_t runend = width;
  uint64_t bar = best.area == 0 ? 1 : best.area;
  for (uint32_t c = width; c-- > 0;) {
    const uint32_t m = uint32_t{0} - uint32_t{row[c] != GRID_PRESENT};
    const uint32_t end = (c & ~m) | (width & m);  // a tile ends the run before it
    runend = runend < end ? runend : end;
    const uint32_t r = s.right[c] < runend ? s.right[c] : runend;
    s.right[c] = (r & m) | (width & ~m);
    const uint64_t area = uint64_t{s.height[c]} * (s.right[c] - s.left[c]);
    if (area >= bar) {
      offer(area, b + 1 - s.height[c], s.left[c], b, s.right[c], best);
      bar = best.area;
    }
  }
}

void sweepall(const GridRect& r, const uint8_t* cells, uint32_t stride, EmptyScratch& scratch,
              Best& best) {
  const uint32_t width = r.colend - r.col0;
  const SpanRows s{scratch.height.get(), scratch.left.get(), scratch.right.get()};
  for (uint32_t c = 0; c < width; c++) {
    s.height[c] = 0;
    s.left[c] = 0;
    s.right[c] = width;
  }
  for (uint32_t b = 0; b < r.rowend - r.row0; b++) {
    spanrow(gridrow(cells, stride, r.row0 + b) + r.col0, width, b, s, best);
  }
}

// With a floor: heights for every row, spans only where a rectangle above the floor can be.
void sweepabove(const GridRect& r, const uint8_t* cells, uint32_t stride, EmptyScratch& scratch,
                uint64_t floor, Best& best) {
  const uint32_t width = r.colend - r.col0;
  const uint32_t rows = r.rowend - r.row0;
  // A rectangle larger than floor is higher than floor / width and wider than floor / rows.
  const uint64_t minheight = floor / width + 1;
  const uint64_t minwidth = floor / rows + 1;
  if (minheight > rows || minwidth > width) return;
  uint32_t* height = scratch.height.get();
  for (uint32_t c = 0; c < width; c++) height[c] = 0;
  for (uint32_t b = 0; b < rows; b++) {
    const uint8_t* row = gridrow(cells, stride, r.row0 + b) + r.col0;
    if (!addrow(row, width, height, static_cast<uint32_t>(minheight))) continue;
    const uint8_t* next = b + 1 < rows ? row + stride : nullptr;
    searchrow(height, width, b, next, static_cast<uint32_t>(minheight),
              static_cast<uint32_t>(minwidth), scratch.stack.get(), floor, best);
  }
}

}  // namespace

uint64_t largestempty(const GridRect& r, const uint8_t* cells, uint32_t stride, GridRect* out,
                      EmptyScratch& scratch, uint64_t floor) {
  if (isemptyrect(r, cells, stride)) {
    const uint64_t area = rectarea(r);
    if (area <= floor) return 0;
    *out = r;
    return area;
  }
  Best best;
  if (floor == 0) {
    sweepall(r, cells, stride, scratch, best);
  } else {
    sweepabove(r, cells, stride, scratch, floor, best);
  }
  if (best.area == 0) return 0;
  *out = GridRect{r.row0 + best.top, r.col0 + best.left, r.row0 + best.bottom + 1,
                  r.col0 + best.right};
  return best.area;
}

}  // namespace gemftools
