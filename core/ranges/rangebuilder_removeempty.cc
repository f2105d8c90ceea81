#include "core/ranges/rangebuilder_removeempty.h"

#include "core/ranges/grid_largestempty.h"
#include "core/run/console.h"
#include "core/run/log.h"

namespace gemftools {

void logsplit(Log& log, const SubRange& r, const GridRect& e, uint64_t emptyarea) {
  if (log.dumplevel() > 1) {
    log.printf("Empty %d, %d, <%u,%u , %u,%u>, %llu\n", static_cast<int>(r.level), r.live() ? 1 : 0,
               e.row0, e.col0, e.rowend, e.colend, static_cast<unsigned long long>(emptyarea));
  }
}

namespace {

SubRangeList outofmemory(Log& log) {
  log.console().printf("LER, out of memory\n");
  return SubRangeList{};
}

// Splits the subrange at pos when its largest empty rectangle is large enough: appends the
// shrunk non-empty parts around that rectangle and marks the subrange split if any was appended.
// False when the list cannot grow.
bool examine(Log& log, SubRangeList& list, uint32_t pos, const uint8_t* cells, uint32_t stride,
             int32_t density, EmptyScratch& scratch) {
  const SubRange r = list.items[pos];  // a copy: appending may move the list
  GridRect e{};
  // Only a rectangle above the floor splits, so the search may pass over smaller ones.
  const uint64_t emptyarea =
      largestempty(r.rect, cells, stride, &e, scratch, splitfloor(r.area, density));
  if (emptyarea == 0) return true;
  logsplit(log, r, e, emptyarea);
  GridRect parts[4];
  aroundempty(r.rect, e, parts);
  bool split = false;
  for (const GridRect& part : parts) {
    GridRect shrunk{};
    const uint64_t area = shrinkrect(part, cells, stride, &shrunk);
    if (area == 0) continue;
    if (!list.items.push(SubRange{r.level + 1, shrunk, SubRangeState::live, area})) return false;
    split = true;
  }
  if (split) list.items[pos].state = SubRangeState::split;
  return true;
}

}  // namespace

SubRangeList removeempty(Log& log, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                         const uint8_t* cells, int32_t rounds, int32_t density) {
  const uint32_t rows = x1 - x0;
  const uint32_t stride = y1 - y0;
  const auto maxlevel = static_cast<uint32_t>(rounds);
  SubRangeList list;
  const GridRect whole{0, 0, rows, stride};
  if (!list.items.push(SubRange{0, whole, SubRangeState::live, rectarea(whole)}))
    return outofmemory(log);
  // With density 0 nothing is ever split: the empty rectangle need not be sought.
  if (density <= 0 || maxlevel == 0) return list;
  EmptyScratch scratch;
  if (!allocemptyscratch(scratch, stride)) return outofmemory(log);
  // The list grows while it is walked; its first subrange of level `rounds` ends the walk.
  for (uint32_t pos = 0; pos < list.items.count && list.items[pos].level < maxlevel; pos++) {
    if (!examine(log, list, pos, cells, stride, density, scratch)) return outofmemory(log);
  }
  return list;
}

}  // namespace gemftools
