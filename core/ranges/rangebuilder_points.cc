#include "core/ranges/rangebuilder_points.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "core/ranges/grid_largestempty.h"
#include "core/ranges/grid_sparseempty.h"
#include "core/run/console.h"
#include "core/run/log.h"

namespace gemftools {

namespace {

SubRangeList outofmemory(Log& log) {
  log.console().printf("LER, out of memory\n");
  return SubRangeList{};
}

// Where a subrange's points lie in the pool of its generation.
struct PointSpan {
  uint64_t begin;
  uint64_t count;
};

// The cells of rectangle r laid out as a grid of its own (row stride = r's width).
struct LocalGrid {
  std::unique_ptr<uint8_t[]> cells;
  uint64_t size = 0;
  EmptyScratch scratch;

  bool layout(const GridRect& r, std::span<const GridPoint> pts) {
    const uint64_t area = rectarea(r);
    if (area > size || !cells) {
      cells.reset(new (std::nothrow) uint8_t[area]);
      size = cells ? area : 0;
      if (!cells) return false;
    }
    if (!allocemptyscratch(scratch, r.colend - r.col0)) return false;
    const uint32_t stride = r.colend - r.col0;
    std::memset(cells.get(), GRID_EMPTY, area);
    for (const GridPoint& p : pts) {
      cells[uint64_t{p.row - r.row0} * stride + (p.col - r.col0)] = GRID_PRESENT;
    }
    return true;
  }
};

struct Walk {
  SubRangeList list;
  GrowBuffer<PointSpan> spans;           // one per subrange of the list
  std::unique_ptr<GridPoint[]> pool[2];  // the points of this generation and of the next
  uint64_t nextcount = 0;
  int current = 0;
  LocalGrid local;
  SparseScratch sparse;
  DenseChoice choice;
};

// The largest empty rectangle of subrange r above the floor, on a grid of its own or its points.
// Returns false when memory runs out.
bool emptyof(Walk& w, const GridRect& r, std::span<const GridPoint> pts, uint64_t floor,
             GridRect& e, uint64_t& area) {
  if (w.choice.dense(rectarea(r), pts.size())) {
    if (!w.local.layout(r, pts)) return false;
    const uint32_t stride = r.colend - r.col0;
    GridRect local{0, 0, r.rowend - r.row0, stride};
    GridRect found{};
    area = largestempty(local, w.local.cells.get(), stride, &found, w.local.scratch, floor);
    e = GridRect{found.row0 + r.row0, found.col0 + r.col0, found.rowend + r.row0,
                 found.colend + r.col0};
    return true;
  }
  if (!allocsparsescratch(w.sparse, pts.size())) return false;
  area = sparselargestempty(r, pts, &e, w.sparse, floor);
  return true;
}

// Splits the subrange at pos when its largest empty rectangle is large enough, as removeempty()
// does: the parts around that rectangle, each shrunk to the bounding box of its points, are
// appended, and their points go to the next generation's pool unless they will not be examined.
bool examine(Log& log, Walk& w, uint32_t pos, uint32_t maxlevel, int32_t density) {
  const SubRange r = w.list.items[pos];
  const PointSpan span = w.spans[pos];
  std::span<const GridPoint> pts(w.pool[w.current].get() + span.begin, span.count);
  GridRect e{};
  uint64_t emptyarea = 0;
  if (!emptyof(w, r.rect, pts, splitfloor(r.area, density), e, emptyarea)) return false;
  if (emptyarea == 0) return true;
  logsplit(log, r, e, emptyarea);
  GridRect parts[4];
  aroundempty(r.rect, e, parts);
  const bool keep = r.level + 1 < maxlevel;
  GridPoint* next = w.pool[1 - w.current].get();
  bool split = false;
  for (const GridRect& part : parts) {
    const uint64_t begin = w.nextcount;
    uint64_t count = 0;
    GridRect box{UINT32_MAX, UINT32_MAX, 0, 0};
    for (const GridPoint& p : pts) {
      if (!pointin(p, part)) continue;
      box.row0 = std::min(box.row0, p.row);
      box.rowend = std::max(box.rowend, p.row + 1);
      box.col0 = std::min(box.col0, p.col);
      box.colend = std::max(box.colend, p.col + 1);
      if (keep) next[begin + count] = p;
      count++;
    }
    if (count == 0) continue;
    if (keep) w.nextcount += count;
    if (!w.list.items.push(SubRange{r.level + 1, box, SubRangeState::live, rectarea(box)}))
      return false;
    if (!w.spans.push(PointSpan{keep ? begin : 0, keep ? count : 0})) return false;
    split = true;
  }
  if (split) w.list.items[pos].state = SubRangeState::split;
  return true;
}

}  // namespace

SubRangeList removeemptypoints(Log& log, uint32_t rows, uint32_t cols,
                               std::span<const GridPoint> pts, int32_t rounds, int32_t density,
                               const DenseChoice& choice) {
  const GridRect whole{0, 0, rows, cols};
  const uint64_t area = rectarea(whole);
  if (choice.dense(area, pts.size())) {
    // As cheap as the points: the whole record as a grid, searched as every grid is.
    std::unique_ptr<uint8_t[]> cells(new (std::nothrow) uint8_t[area]);
    if (!cells) return outofmemory(log);
    std::memset(cells.get(), GRID_EMPTY, area);
    for (const GridPoint& p : pts) cells[uint64_t{p.row} * cols + p.col] = GRID_PRESENT;
    return removeempty(log, 0, 0, rows, cols, cells.get(), rounds, density);
  }

  Walk w;
  w.choice = choice;
  const auto maxlevel = static_cast<uint32_t>(rounds);
  if (!w.list.items.push(SubRange{0, whole, SubRangeState::live, area})) return outofmemory(log);
  if (density <= 0 || maxlevel == 0) return std::move(w.list);
  const size_t n = pts.size() == 0 ? 1 : pts.size();
  w.pool[0].reset(new (std::nothrow) GridPoint[n]);
  w.pool[1].reset(new (std::nothrow) GridPoint[n]);
  if (!w.pool[0] || !w.pool[1]) return outofmemory(log);
  std::copy(pts.begin(), pts.end(), w.pool[0].get());
  if (!w.spans.push(PointSpan{0, pts.size()})) return outofmemory(log);
  // Generation by generation, as the list grows: the subranges of one level take their points
  // from one pool and hand their parts' points to the other.
  uint32_t level = 0;
  for (uint32_t pos = 0; pos < w.list.items.count && w.list.items[pos].level < maxlevel; pos++) {
    if (w.list.items[pos].level != level) {
      level = w.list.items[pos].level;
      w.current = 1 - w.current;
      w.nextcount = 0;
    }
    if (!examine(log, w, pos, maxlevel, density)) return outofmemory(log);
  }
  return std::move(w.list);
}

}  // namespace gemftools
