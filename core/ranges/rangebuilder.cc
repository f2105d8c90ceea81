#include "core/ranges/rangebuilder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "core/format/codec.h"
#include "core/format/limits.h"
#include "core/ranges/rangebuilder_points.h"
#include "core/run/console.h"
#include "core/run/log.h"

namespace gemftools {

namespace {

// Records of higher zoom take no cells: placeholders (as the tile database grid marks its levels
// without tiles), or levels beyond what a range's coordinates can address.
constexpr uint32_t TOP_GRID_ZOOM = GEMF_ZOOM_LEVELS - 1;

ZoomRangeTable gridfailure(Log& log) {
  log.console().printf("r_e, out of memory\n");
  return ZoomRangeTable{};
}

ZoomRangeTable rangefailure(Log& log) {
  log.printf("Memory allocation for range failed\n");
  return ZoomRangeTable{};
}

// A record's first cell in the grid, or none for a record that takes no cells. One word wide, as
// the grid keeps one per header record: no cell lies at the largest offset, which stands for none.
class FirstCell {
 public:
  FirstCell() = default;  // no cells
  explicit FirstCell(uint64_t cell) : cell_(cell) {}

  explicit operator bool() const { return cell_ != NONE; }
  uint64_t operator*() const { return cell_; }

 private:
  static constexpr uint64_t NONE = UINT64_MAX;
  uint64_t cell_ = NONE;
};

// The occupancy grid: the cells of every record of zoom 0..TOP_GRID_ZOOM, in header order, and each
// record's first cell.
struct Grid {
  std::unique_ptr<uint8_t[]> cells;
  std::unique_ptr<FirstCell[]> first;
};

// Number of records whose 32 bytes lie inside the block.
uint32_t usablerecords(const MapHeader& hdr, uint32_t nranges) {
  if (hdr.size < HEAD_SIZE) return 0;
  uint64_t fit = (hdr.size - HEAD_SIZE) / RANGE_SIZE;
  return fit < nranges ? static_cast<uint32_t>(fit) : nranges;
}

// The record's cells, or 0 when it takes none: a placeholder, or a record whose entries would
// not lie in the index area of the block or whose cells would not fit the grid.
uint64_t recordcells(const MapHeader& hdr, const TileRange& r, uint64_t indexofs,
                     uint64_t cellsused, uint64_t ntiles) {
  if (r.zoom > TOP_GRID_ZOOM) return 0;
  uint64_t n = rangepositions(r);
  if (n == 0 || n > ntiles - cellsused) return 0;
  if (r.offs < indexofs || r.offs > hdr.size || (hdr.size - r.offs) / ENTRY_SIZE < n) return 0;
  return n;
}

// Places every record's cells (first pass), then fills them from the records' entries. The grid
// holds just the cells of the records that take some: at most ntiles bytes, fewer when the
// header has records above zoom TOP_GRID_ZOOM.
bool buildgrid(const MapHeader& hdr, uint32_t nranges, Grid& grid) {
  const HeadFields head = hdr.head();
  const uint64_t indexofs = HEAD_SIZE + uint64_t{RANGE_SIZE} * head.nranges;
  grid.first.reset(new (std::nothrow) FirstCell[nranges == 0 ? 1 : nranges]);
  if (!grid.first) return false;
  uint64_t used = 0;
  for (uint32_t i = 0; i < nranges; i++) {
    const uint64_t n = recordcells(hdr, hdr.range(i), indexofs, used, head.ntiles);
    if (n != 0) grid.first[i] = FirstCell{used};
    used += n;
  }
  grid.cells.reset(new (std::nothrow) uint8_t[used == 0 ? 1 : used]);
  if (!grid.cells) return false;
  for (uint32_t i = 0; i < nranges; i++) {
    if (!grid.first[i]) continue;
    const TileRange r = hdr.range(i);
    const uint64_t n = rangepositions(r);
    const uint8_t* entry = hdr.at(r.offs);
    uint8_t* cell = grid.cells.get() + *grid.first[i];
    for (uint64_t k = 0; k < n; k++) {
      cell[k] = loadentrylen(entry + ENTRY_SIZE * k) != 0 ? GRID_PRESENT : GRID_EMPTY;
    }
  }
  return true;
}

enum class EmitEnd { DONE, NO_MEMORY, TOO_LARGE };

// Appends the live subranges of one record to the table and logs them and the zoom line.
EmitEnd emitrecord(Log& log, const TileRange& r, const SubRangeList& list,
                   GrowBuffer<TileRange>& table, uint64_t& slots, bool fromtiles) {
  uint32_t made = 0;
  uint64_t madetiles = 0;
  for (uint32_t k = 0; k < list.count(); k++) {
    const SubRange& s = list[k];
    if (!s.live()) continue;
    // A record laid out from its tiles may be larger than any index: one range of it could not
    // be counted in 32 bits, nor could the table address its entries. (A header's records hold
    // 32-bit counts of entries that exist: for them the table's own limit below is the one.)
    if (fromtiles && (s.area > LIMIT32 || ENTRY_SIZE * (slots + s.area) > LIMIT32)) {
      log.printf("Zoom %d: ranges of %llu tiles and more, too many for a map's index\n",
                 static_cast<int>(r.zoom), static_cast<unsigned long long>(slots + s.area));
      return EmitEnd::TOO_LARGE;
    }
    TileRange t{r.zoom,
                r.min_x + s.rect.row0,
                r.min_x + s.rect.rowend - 1,
                r.min_y + s.rect.col0,
                r.min_y + s.rect.colend - 1,
                static_cast<uint32_t>(s.area),
                ENTRY_SIZE * slots};
    if (HEAD_SIZE + uint64_t{RANGE_SIZE} * (uint64_t{table.count} + 1) > LIMIT32 ||
        !table.push(t)) {
      return EmitEnd::NO_MEMORY;
    }
    slots += s.area;
    made++;
    madetiles += s.area;
    if (log.dumplevel() != 0) {
      log.printf("%d, %d, <%u,%u , %u,%u>, %llu\n", static_cast<int>(s.level), s.live() ? 1 : 0,
                 s.rect.row0, s.rect.col0, s.rect.rowend, s.rect.colend,
                 static_cast<unsigned long long>(s.area));
    }
  }
  log.printf("Zoom %d: %d(%d) ranges, %d tiles\n", static_cast<int>(r.zoom), static_cast<int>(made),
             static_cast<int>(list.count()), static_cast<int>(madetiles));
  return EmitEnd::DONE;
}

// The table from the emitted records: offsets made absolute, the listing, the index area.
ZoomRangeTable finishtable(Log& log, GrowBuffer<TileRange>& table, uint64_t slots,
                           uint32_t blockofs) {
  const uint64_t indexofs = HEAD_SIZE + uint64_t{RANGE_SIZE} * table.count;
  if (log.dumplevel() != 0) log.printf("  zoom, min x, max x, min y, max y,  tiles,  offs\n");
  for (uint32_t k = 0; k < table.count; k++) {
    table[k].offs += indexofs;
    if (log.dumplevel() != 0) printrange(log, table[k], true);
  }

  const uint64_t total = indexofs + ENTRY_SIZE * slots;
  ZoomRangeTable out;
  // The index area is left for the writer: not touching it keeps its pages unmapped until then.
  if (total <= LIMIT32) out.block.reset(new (std::nothrow) uint8_t[total]);
  if (!out.block) {
    log.printf("Memory allocation for tiledatatbl failed\n");
    return ZoomRangeTable{};
  }
  out.size = total;
  puthead(out.block.get(), HeadFields{blockofs, static_cast<uint32_t>(indexofs),
                                      static_cast<uint32_t>(slots), table.count});
  for (uint32_t k = 0; k < table.count; k++) putrange(out.block.get(), k, table[k]);
  return out;
}

// The record's tiles as points relative to its box, in order; tiles outside the box are left out.
// False when the memory cannot be had.
bool recordpoints(const TileRecord& rec, std::unique_ptr<GridPoint[]>& pts, size_t& n) {
  pts.reset(new (std::nothrow) GridPoint[rec.tiles.empty() ? 1 : rec.tiles.size()]);
  if (!pts) return false;
  const TileRange& r = rec.range;
  n = 0;
  bool sorted = true;
  for (const TilePoint& t : rec.tiles) {
    if (t.x < r.min_x || t.x > r.max_x || t.y < r.min_y || t.y > r.max_y) continue;
    GridPoint p{t.x - r.min_x, t.y - r.min_y};
    if (n > 0 && !pointbefore(pts[n - 1], p)) sorted = false;
    pts[n++] = p;
  }
  if (!sorted) {
    std::sort(pts.get(), pts.get() + n, pointbefore);
    n = static_cast<size_t>(std::unique(pts.get(), pts.get() + n,
                                        [](const GridPoint& a, const GridPoint& b) {
                                          return a.row == b.row && a.col == b.col;
                                        }) -
                            pts.get());
  }
  return true;
}

// Tiles on levels above the last one that is rebuilt are not carried over: say how many. Records
// whose entries do not lie in the block (the placeholders of a tile database grid) hold none.
void reportlevelsleftout(Log& log, const MapHeader& hdr, uint32_t nranges) {
  const uint64_t indexofs = HEAD_SIZE + uint64_t{RANGE_SIZE} * hdr.head().nranges;
  uint64_t tiles = 0;
  for (uint32_t i = 0; i < nranges; i++) {
    const TileRange r = hdr.range(i);
    if (r.zoom <= TOP_GRID_ZOOM) continue;
    uint64_t n = rangepositions(r);
    if (r.offs < indexofs || r.offs > hdr.size || (hdr.size - r.offs) / ENTRY_SIZE < n) continue;
    for (uint64_t k = 0; k < n; k++) {
      if (hdr.entrylen(r, k) != 0) tiles++;
    }
  }
  if (tiles != 0) {
    log.printf("%llu tiles left out: zoom levels above %d cannot be kept\n",
               static_cast<unsigned long long>(tiles), GEMF_ZOOM_LEVELS - 1);
  }
}

}  // namespace

ZoomRangeTable makeranges(Log& log, const MapHeader& hdr, int32_t rounds, int32_t density) {
  if (!hdr || hdr.size < HEAD_SIZE) return ZoomRangeTable{};  // no header: nothing to rebuild
  const HeadFields head = hdr.head();
  const uint32_t nranges = usablerecords(hdr, head.nranges);
  Grid grid;
  if (!buildgrid(hdr, nranges, grid)) return gridfailure(log);

  GrowBuffer<TileRange> table;
  uint64_t slots = 0;
  for (uint32_t z = 0; z < static_cast<uint32_t>(GEMF_ZOOM_LEVELS); z++) {
    for (uint32_t i = 0; i < nranges; i++) {
      const TileRange r = hdr.range(i);
      if (r.zoom != z || !grid.first[i]) continue;
      SubRangeList list = removeempty(log, r.min_x, r.min_y, r.max_x + 1, r.max_y + 1,
                                      grid.cells.get() + *grid.first[i], rounds, density);
      if (!list) return ZoomRangeTable{};
      const EmitEnd end = emitrecord(log, r, list, table, slots, false);
      if (end != EmitEnd::DONE) return rangefailure(log);
    }
  }
  reportlevelsleftout(log, hdr, nranges);
  grid = Grid{};
  return finishtable(log, table, slots, head.blockofs);
}

ZoomRangeTable makeranges(Log& log, std::span<const TileRecord> records, uint32_t blockofs,
                          int32_t rounds, int32_t density) {
  GrowBuffer<TileRange> table;
  uint64_t slots = 0;
  for (uint32_t z = 0; z < static_cast<uint32_t>(GEMF_ZOOM_LEVELS); z++) {
    for (const TileRecord& rec : records) {
      const TileRange& r = rec.range;
      if (r.zoom != z) continue;
      const uint64_t rows = uint64_t{r.max_x} - r.min_x + 1;
      const uint64_t cols = uint64_t{r.max_y} - r.min_y + 1;
      if (r.max_x < r.min_x || r.max_y < r.min_y || rows > LIMIT32 || cols > LIMIT32) {
        return gridfailure(log);
      }
      std::unique_ptr<GridPoint[]> pts;
      size_t n = 0;
      if (!recordpoints(rec, pts, n)) return gridfailure(log);
      SubRangeList list =
          removeemptypoints(log, static_cast<uint32_t>(rows), static_cast<uint32_t>(cols),
                            std::span<const GridPoint>(pts.get(), n), rounds, density);
      pts.reset();
      if (!list) return ZoomRangeTable{};
      const EmitEnd end = emitrecord(log, r, list, table, slots, true);
      if (end == EmitEnd::TOO_LARGE) return ZoomRangeTable{};
      if (end != EmitEnd::DONE) return rangefailure(log);
    }
  }
  return finishtable(log, table, slots, blockofs);
}

}  // namespace gemftools
