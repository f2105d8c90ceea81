// Empty removal for one header record: cuts the record into subranges that leave out large empty
// rectangles (see grid_rect.h for the cell layout).
//
// removeempty() starts from the whole record (level 0) and, generation by generation up to
// `rounds`, splits every subrange whose largest empty rectangle E holds more than (10 - density)/10
// of its cells into up to four subranges around E, each shrunk to the bounding box of its present
// cells. The list keeps every subrange in creation order; the live ones together cover every
// present cell of the record exactly once. Returns an empty list (false) after printing
// "LER, out of memory" on standard output.
#pragma once

#include <cstdint>

#include "core/ranges/grid_rect.h"
#include "core/ranges/rangebuilder_buffer.h"
#include "core/run/log.h"

namespace gemftools {

// Whether a subrange is part of the result, or has been split into the subranges around its
// largest empty rectangle.
enum class SubRangeState : uint32_t { split, live };

struct SubRange {
  uint32_t level;  // split generation, 0 for the whole record
  GridRect rect;
  SubRangeState state;
  uint64_t area;

  bool live() const { return state == SubRangeState::live; }
};

struct SubRangeList {
  GrowBuffer<SubRange> items;

  explicit operator bool() const { return items.data != nullptr; }
  uint32_t count() const { return items.count; }
  const SubRange& operator[](uint32_t i) const { return items[i]; }
};

// The four rectangles around e that, with e, cover r exactly once: the band before e's rows, the
// side before e's columns, the band after e's rows, the side after e's columns.
inline void aroundempty(const GridRect& r, const GridRect& e, GridRect parts[4]) {
  parts[0] = GridRect{r.row0, r.col0, e.row0, e.colend};
  parts[1] = GridRect{e.row0, r.col0, r.rowend, e.col0};
  parts[2] = GridRect{e.rowend, e.col0, r.rowend, r.colend};
  parts[3] = GridRect{r.row0, e.colend, e.rowend, r.colend};
}

// A subrange is split when its largest empty rectangle B passes 10 * B > (10 - density) * A,
// that is when B is above floor((10 - density) * A / 10). Density is held to 0..10. The floor is
// taken as (10 - d) * (A / 10) + (10 - d) * (A % 10) / 10, which cannot overflow for any area.
inline uint64_t splitfloor(uint64_t area, int32_t density) {
  const uint64_t d = static_cast<uint64_t>(10 - (density < 0 ? 0 : (density > 10 ? 10 : density)));
  return d * (area / 10) + d * (area % 10) / 10;
}

// At dump level 2 and above, logs the empty rectangle e (of emptyarea positions) that splits the
// subrange r.
void logsplit(Log& log, const SubRange& r, const GridRect& e, uint64_t emptyarea);

// x0 = min_x, y0 = min_y, x1 = max_x + 1, y1 = max_y + 1 of the record (the differences are taken
// modulo 2^32, so a maximum of 0xFFFFFFFF is fine); cells is the record's first grid byte, with a
// row stride of y1 - y0. The record must have at least one cell.
SubRangeList removeempty(Log& log, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                         const uint8_t* cells, int32_t rounds, int32_t density);

}  // namespace gemftools
