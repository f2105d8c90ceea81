// A brute-force reference of the range builder, written as plainly as possible: the pruned brute
// force for the largest empty rectangle, column-then-row shrinking, and the grid walk that gives
// each record of zoom 0..32 the next index entries in order. The tests compare the real range
// builder against it, and the benchmark times it. It shares only the layout accessors, the log and
// the record print with the code under test.
//
// The brute force can take minutes on large levels; a caller may set `bruteforcedeadline` to make
// it give up (the result is then meaningless and `bruteforceexpired` is set).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/format/codec.h"
#include "core/format/gemf_layout.h"
#include "core/ranges/grid_rect.h"
#include "core/run/log.h"

using namespace gemftools;

namespace bruteforce {

// makeranges() turns the index entries of a header into a grid of one byte per position, with x as
// the row and y as the column. removeempty() then cuts each record's part of the grid around the
// rectangles found by largestempty() and trims the pieces with shrinkrect(); the pieces still live
// at the end become the new records. Rectangles are half-open, rowend and colend lying one past
// the last cell, while records hold inclusive bounds. The deadline is read through this pointer,
// so the time it points to must outlive the run.
inline const std::chrono::steady_clock::time_point* bruteforcedeadline = nullptr;
// Stays set once the deadline has passed; nothing here clears it, so a caller has to do so before
// another timed run.
inline bool bruteforceexpired = false;

inline bool outoftime() {
  if (bruteforcedeadline == nullptr) return false;
  if (bruteforceexpired || std::chrono::steady_clock::now() > *bruteforcedeadline) {
    bruteforceexpired = true;
  }
  return bruteforceexpired;
}

inline bool isemptyrect(const GridRect& r, const uint8_t* cells, uint32_t stride) {
  // A rectangle without height or width counts as empty. This comes first because the unsigned
  // width used below would wrap for colend < col0.
  if (r.rowend <= r.row0 || r.colend <= r.col0) return true;
  for (uint32_t i = r.row0; i < r.rowend; i++) {
    // The row is widened before the product, since row times stride can pass 32 bits on a large
    // level.
    if (std::memchr(cells + uint64_t{i} * stride + r.col0, 0x31, r.colend - r.col0) != nullptr) {
      return false;
    }
  }
  return true;
}

// Tries each cell as the top left corner and grows downwards, narrowing the width at each tile
// met. Of equally large rectangles the first in row order wins, as a later one must be strictly
// larger; the choice shapes all later cuts. With no empty cell the result is 0 and *out is left as
// it was.
inline uint64_t largestempty(const GridRect& r, const uint8_t* cells, uint32_t stride,
                             GridRect* out) {
  if (bruteforce::isemptyrect(r, cells, stride)) {
    uint64_t area = (r.rowend <= r.row0 || r.colend <= r.col0)
                        ? 0
                        : uint64_t{r.rowend - r.row0} * (r.colend - r.col0);
    if (area != 0) *out = r;
    return area;
  }
  uint64_t best = 0;
  const uint32_t w = r.colend - r.col0;
  // No rectangle starting at row i can exceed the full width times the rows left. With width 5, 2
  // rows left and best at 10, the search ends, and as the bound falls with i no later row can do
  // better.
  for (uint32_t i = r.row0; i < r.rowend && best < uint64_t{w} * (r.rowend - i); i++) {
    if (outoftime()) return best;
    for (uint32_t j = r.col0; j < r.colend && best < uint64_t{r.colend - j} * (r.rowend - i); j++) {
      uint32_t end = r.colend;
      for (uint32_t k = i; k < r.rowend; k++) {
        const uint8_t* row = cells + uint64_t{k} * stride;
        const void* hit = std::memchr(row + j, 0x31, end - j);
        if (hit != nullptr) end = static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - row);
        // end never grows again, so this width over all the rows left is the most this corner can
        // reach. A tile in column j itself makes the width 0 and stops here too.
        if (uint64_t{end - j} * (r.rowend - i) <= best) break;
        uint64_t a = uint64_t{end - j} * (k - i + 1);
        if (a > best) {
          best = a;
          *out = GridRect{i, j, k + 1, end};
        }
      }
    }
  }
  return best;
}

inline bool columnempty(const GridRect& r, const uint8_t* cells, uint32_t stride, uint32_t col) {
  for (uint32_t i = r.row0; i < r.rowend; i++) {
    if (cells[uint64_t{i} * stride + col] == 0x31) return false;
  }
  return true;
}

// Gives the bounding box of the tiles in r and its area, or 0 with *out untouched if there are
// none. The early return matters: the loops that move col0 and row0 have no bound of their own and
// stop because a tile exists.
inline uint64_t shrinkrect(const GridRect& r, const uint8_t* cells, uint32_t stride,
                           GridRect* out) {
  if (bruteforce::isemptyrect(r, cells, stride)) return 0;
  GridRect s = r;
  while (columnempty(s, cells, stride, s.col0)) s.col0++;
  while (s.colend > s.col0 + 1 && columnempty(s, cells, stride, s.colend - 1)) s.colend--;
  while (bruteforce::isemptyrect(GridRect{s.row0, s.col0, s.row0 + 1, s.colend}, cells, stride))
    s.row0++;
  while (
      s.rowend > s.row0 + 1 &&
      bruteforce::isemptyrect(GridRect{s.rowend - 1, s.col0, s.rowend, s.colend}, cells, stride)) {
    s.rowend--;
  }
  *out = s;
  return uint64_t{s.rowend - s.row0} * (s.colend - s.col0);
}

// level counts the cuts that led here. live is 1 until pieces replace the entry, and area counts
// positions, empty ones included.
struct SubRange {
  uint32_t level;
  GridRect rect;
  uint32_t live;
  uint64_t area;
};

inline std::vector<SubRange> removeempty(Log& log, uint32_t x0, uint32_t y0, uint32_t x1,
                                         uint32_t y1, const uint8_t* cells, int32_t rounds,
                                         int32_t density) {
  // Unsigned differences stay right when the exclusive end wraps: for y from 4294967290 to
  // 4294967295, y1 is 0 and the stride is 6.
  const uint32_t stride = y1 - y0;
  std::vector<SubRange> list;
  list.push_back(SubRange{0, GridRect{0, 0, x1 - x0, y1 - y0}, 1, uint64_t{x1 - x0} * (y1 - y0)});
  // The list grows while it is walked, level by level, so the first entry at the round limit ends
  // the work for all that follow.
  for (size_t pos = 0; pos < list.size(); pos++) {
    // A copy, because push_back() below can move the list's storage; the entry itself is changed
    // through its index.
    SubRange r = list[pos];
    if (r.level >= static_cast<uint32_t>(rounds)) break;
    GridRect e{};
    uint64_t b = bruteforce::largestempty(r.rect, cells, stride, &e);
    // At density 8 the empty part must exceed 2 tenths of the area: of 100 positions, 20 leave the
    // range whole and 21 cut it. Density 0 cuts nothing.
    if (!(10 * b > static_cast<uint64_t>(10 - density) * r.area)) continue;
    if (log.dumplevel() > 1) {
      log.printf("Empty %d, %d, <%u,%u , %u,%u>, %llu\n", static_cast<int>(r.level),
                 static_cast<int>(r.live), e.row0, e.col0, e.rowend, e.colend,
                 static_cast<unsigned long long>(b));
    }
    // The four strips go round e like a pinwheel, so with e they cover the range once. For 5 x 5
    // with e = <1,2 , 3,4> they hold 4 + 8 + 6 + 3 = 21 cells, and e the other 4.
    const GridRect parts[4] = {
        {r.rect.row0, r.rect.col0, e.row0, e.colend},
        {e.row0, r.rect.col0, r.rect.rowend, e.col0},
        {e.rowend, e.col0, r.rect.rowend, r.rect.colend},
        {r.rect.row0, e.colend, e.rowend, r.rect.colend},
    };
    for (const GridRect& p : parts) {
      GridRect s{};
      uint64_t a = bruteforce::shrinkrect(p, cells, stride, &s);
      if (a == 0) continue;
      list.push_back(SubRange{r.level + 1, s, 1, a});
      // Cleared when a piece is kept, so a range without any tile yields no pieces and stays live
      // as one range.
      list[pos].live = 0;
    }
  }
  return list;
}

// The grid walk as first designed: records of zoom above 32 are passed over without advancing.
inline MapHeader makeranges(Log& log, const MapHeader& hdr, int32_t rounds, int32_t density) {
  const HeadFields head = hdr.head();
  std::vector<uint8_t> grid(head.ntiles);
  std::vector<uint64_t> first(head.nranges);
  uint64_t cell = 0;
  const uint8_t* entry = hdr.at(HEAD_SIZE + uint64_t{RANGE_SIZE} * head.nranges);
  for (uint32_t i = 0; i < head.nranges; i++) {
    TileRange r = hdr.range(i);
    if (r.zoom > 32) continue;
    first[i] = cell;
    // The end is tested inside the loop because max_x may be the largest 32-bit value, where x <=
    // max_x would hold forever.
    for (uint32_t x = r.min_x;; x++) {
      for (uint32_t y = r.min_y;; y++) {
        grid[cell++] = loadentrylen(entry) != 0 ? 0x31 : 0x2E;
        entry += ENTRY_SIZE;
        if (y == r.max_y) break;
      }
      if (x == r.max_x) break;
    }
  }
  std::vector<TileRange> table;
  uint64_t slots = 0;
  for (uint32_t z = 0; z < 33; z++) {
    for (uint32_t i = 0; i < head.nranges; i++) {
      TileRange r = hdr.range(i);
      if (r.zoom != z) continue;
      std::vector<SubRange> list = bruteforce::removeempty(
          log, r.min_x, r.min_y, r.max_x + 1, r.max_y + 1, grid.data() + first[i], rounds, density);
      int made = 0;
      uint64_t madetiles = 0;
      for (const SubRange& s : list) {
        if (s.live != 1) continue;
        // Turns half-open grid bounds into inclusive map positions. The offset counts from the
        // start of the index for now, since the index position depends on the final number of
        // records.
        table.push_back(TileRange{z, r.min_x + s.rect.row0, r.min_x + s.rect.rowend - 1,
                                  r.min_y + s.rect.col0, r.min_y + s.rect.colend - 1,
                                  static_cast<uint32_t>(s.area), 12 * slots});
        slots += s.area;
        made++;
        madetiles += s.area;
        if (log.dumplevel() != 0) {
          log.printf("%d, %d, <%u,%u , %u,%u>, %llu\n", static_cast<int>(s.level),
                     static_cast<int>(s.live), s.rect.row0, s.rect.col0, s.rect.rowend,
                     s.rect.colend, static_cast<unsigned long long>(s.area));
        }
      }
      log.printf("Zoom %d: %d(%d) ranges, %d tiles\n", static_cast<int>(z), made,
                 static_cast<int>(list.size()), static_cast<int>(madetiles));
    }
  }
  const uint32_t n = static_cast<uint32_t>(table.size());
  // With 3 records the index starts at 16 + 96 = 112, so a record whose first slot is 10 ends up
  // with offset 112 + 120 = 232.
  const uint64_t indexofs = 16 + 32 * uint64_t{n};
  if (log.dumplevel() != 0) log.printf("  zoom, min x, max x, min y, max y,  tiles,  offs\n");
  for (TileRange& t : table) {
    t.offs += indexofs;
    if (log.dumplevel() != 0) printrange(log, t, true);
  }
  MapHeader out;
  out.size = indexofs + 12 * slots;
  // The parentheses zero the block, and the index entries stay zero: this result carries the head
  // and the records.
  out.block.reset(new uint8_t[out.size]());
  HeadFields h{head.blockofs, static_cast<uint32_t>(indexofs), static_cast<uint32_t>(slots), n};
  std::memcpy(out.block.get(), &h, 16);
  for (uint32_t k = 0; k < n; k++)
    std::memcpy(out.block.get() + 16 + 32 * uint64_t{k}, &table[k], 32);
  return out;
}

}  // namespace bruteforce
