#include "core/rangebuilder_removeempty.h"

#include "core/console.h"
#include "core/grid_largestempty.h"
#include "core/options.h"

namespace {

SubRangeList outofmemory() {
  conprintf("LER, out of memory\n");
  return SubRangeList{};
}

// The four rectangles around e that, with e, cover r exactly once: the band before e's rows, the
// side before e's columns, the band after e's rows, the side after e's columns.
void aroundempty(const GridRect& r, const GridRect& e, GridRect parts[4]) {
  parts[0] = GridRect{r.row0, r.col0, e.row0, e.colend};
  parts[1] = GridRect{e.row0, r.col0, r.rowend, e.col0};
  parts[2] = GridRect{e.rowend, e.col0, r.rowend, r.colend};
  parts[3] = GridRect{r.row0, e.colend, e.rowend, r.colend};
}

// A subrange is split when its largest empty rectangle B passes 10 * B > (10 - density) * A,
// that is when B is above floor((10 - density) * A / 10). Density is held to 0..10.
uint64_t splitfloor(uint64_t area, int32_t density) {
  int32_t d = density < 0 ? 0 : (density > 10 ? 10 : density);
  return static_cast<uint64_t>(10 - d) * area / 10;
}

// Splits the subrange at pos when its largest empty rectangle is large enough: appends the
// shrunk non-empty parts around that rectangle and marks the subrange split if any was appended.
// False when the list cannot grow.
bool examine(SubRangeList& list, uint32_t pos, const uint8_t* cells, uint32_t stride,
             int32_t density, EmptyScratch& scratch) {
  const SubRange r = list.items[pos];  // a copy: appending may move the list
  GridRect e{};
  // Only a rectangle above the floor splits, so the search may pass over smaller ones.
  const uint64_t emptyarea =
      largestempty(r.rect, cells, stride, &e, scratch, splitfloor(r.area, density));
  if (emptyarea == 0) return true;
  if (options.dumplevel > 1) {
    logprintf("Empty %d, %d, <%u,%u , %u,%u>, %llu\n", static_cast<int>(r.level),
              static_cast<int>(r.live), e.row0, e.col0, e.rowend, e.colend,
              static_cast<unsigned long long>(emptyarea));
  }
  GridRect parts[4];
  aroundempty(r.rect, e, parts);
  bool split = false;
  for (const GridRect& part : parts) {
    GridRect shrunk{};
    const uint64_t area = shrinkrect(part, cells, stride, &shrunk);
    if (area == 0) continue;
    if (!list.items.push(SubRange{r.level + 1, shrunk, 1, area})) return false;
    split = true;
  }
  if (split) list.items[pos].live = 0;
  return true;
}

}  // namespace

SubRangeList removeempty(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, const uint8_t* cells,
                         int32_t rounds, int32_t density) {
  const uint32_t rows = x1 - x0;
  const uint32_t stride = y1 - y0;
  const auto maxlevel = static_cast<uint32_t>(rounds);
  SubRangeList list;
  const GridRect whole{0, 0, rows, stride};
  if (!list.items.push(SubRange{0, whole, 1, rectarea(whole)})) return outofmemory();
  // With density 0 nothing is ever split: the empty rectangle need not be sought.
  if (density <= 0 || maxlevel == 0) return list;
  EmptyScratch scratch;
  if (!allocemptyscratch(scratch, stride)) return outofmemory();
  // The list grows while it is walked; its first subrange of level `rounds` ends the walk.
  for (uint32_t pos = 0; pos < list.items.count && list.items[pos].level < maxlevel; pos++) {
    if (!examine(list, pos, cells, stride, density, scratch)) return outofmemory();
  }
  return list;
}
