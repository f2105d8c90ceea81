/*
 * Turns an opened tile source into a plan: a header in memory with rebuilt ranges, whose entries
 * hold the source's own addresses and lengths. planinput() picks one of three ways by the source's
 * type and by whether the selection cuts. Each of them rebuilds the ranges, drops those of
 * excluded levels, gets a zeroed header from emptyplan() and stores an entry per position through
 * fillplan(). The lookup index is built last, over the filled entries.
 */
#include "engine/planned_input.h"

#include <algorithm>
#include <new>

#include "core/format/limits.h"
#include "core/format/readtile.h"
#include "core/ranges/rangebuilder.h"
#include "engine/database_source.h"
#include "engine/gemf_source.h"
#include "tiledatabase/tile_grid.h"

namespace gemftools {

namespace {

bool excluded(const RangeSettings& s, uint32_t zoom) {
  return std::find(s.excludedzooms.begin(), s.excludedzooms.end(), zoom) != s.excludedzooms.end() ||
         !s.selection.haszoom(zoom);
}

TileSetError nomemory(const TileSource& s) {
  return TileSetError{TileSetFailure::no_memory, s.name() + ": no memory for its tile index"};
}

// The ranges of a rebuilt table that are kept.
std::vector<TileRange> keptranges(const ZoomRangeTable& table, const RangeSettings& s) {
  std::vector<TileRange> out;
  for (uint32_t i = 0; i < table.nranges(); i++) {
    TileRange r = table.range(i);
    if (!excluded(s, r.zoom)) out.push_back(r);
  }
  return out;
}

// Calls fill(range, x, y) for every position of every range of the plan in index order and stores
// the entry it returns.
template <class Fill>
void fillplan(MapHeader& plan, Fill&& fill) {
  // The calls must come in index order, as the entry pointer just moves on by one each time, from
  // the end of a column into the next. Each range needs min <= max: the loops test for the end
  // after the work, which also lets them stop at UINT32_MAX.
  for (uint32_t i = 0; i < plan.nranges(); i++) {
    const TileRange r = plan.range(i);
    uint8_t* at = plan.block.get() + r.offs;
    for (uint32_t x = r.min_x;; x++) {
      for (uint32_t y = r.min_y;; y++) {
        storeentry(at, fill(r, x, y));
        at += ENTRY_SIZE;
        if (y == r.max_y) break;
      }
      if (x == r.max_x) break;
    }
  }
}

// The tiles of a header on levels above those a range can address.
uint64_t tilesabovetop(const MapHeader& hdr) {
  uint64_t n = 0;
  for (uint32_t i = 0; i < hdr.nranges(); i++) {
    const TileRange r = hdr.range(i);
    if (r.zoom < GEMF_ZOOM_LEVELS) continue;
    for (uint64_t k = 0; k < r.tiles; k++)
      if (hdr.entrylen(r, k) != 0) n++;
  }
  return n;
}

TileSetResult<MapHeader> plangemf(Log& log, const GemfSource& src, const RangeSettings& s) {
  const MapHeader& hdr = src.header();
  ZoomRangeTable table = makeranges(log, hdr, s.rounds, s.density);
  if (!table)
    return TileSetError{TileSetFailure::no_memory, src.name() + ": its ranges cannot be rebuilt"};
  MapHeader plan = emptyplan(keptranges(table, s));
  if (!plan) return nomemory(src);
  // Where ranges of the input overlap, findtile() decides whose tile the plan gets. A position
  // that a rebuilt range covers without a tile gets length 0.
  fillplan(plan, [&](const TileRange& r, uint32_t x, uint32_t y) {
    FoundTile t = findtile(hdr, r.zoom, x, y);
    return t ? hdr.entryat(t.entrypos()) : TileIndexEntry{0, 0};
  });
  return plan;
}

TileSetResult<MapHeader> plandatabase(Log& log, const DatabaseSource& src, const RangeSettings& s) {
  const TileGrid& grid = src.grid();
  const LevelRecords levels = tilerecords(grid);
  ZoomRangeTable table = makeranges(log, levels.span(), 0, s.rounds, s.density);
  if (!table)
    return TileSetError{TileSetFailure::no_memory, src.name() + ": its ranges cannot be rebuilt"};
  MapHeader plan = emptyplan(keptranges(table, s));
  if (!plan) return nomemory(src);
  TileCursor cells(grid);
  uint32_t zoom = UINT32_MAX;
  fillplan(plan, [&](const TileRange& r, uint32_t x, uint32_t y) {
    if (r.zoom != zoom) {
      zoom = r.zoom;
      cells.range(r.zoom);
    }
    int64_t key = 0;
    uint32_t len = 0;
    if (!cells.find(x, y, &key, &len)) return TileIndexEntry{0, 0};
    // The address is the database's key, not an offset. A negative key wraps and comes back
    // unchanged when cast to int64_t again: -1 is held as 2^64 - 1.
    return TileIndexEntry{static_cast<uint64_t>(key), len};
  });
  return plan;
}

// Any other source: its listing sorted into levels, as a tile database's grid holds them.
TileSetResult<MapHeader> planlisting(Log& log, TileSource& src, const RangeSettings& s,
                                     uint64_t& above) {
  struct Listed {
    uint32_t x, y, len;
    uint64_t address;
  };
  std::vector<std::vector<Listed>> levels(GEMF_ZOOM_LEVELS);
  SelectionTest selected(s.selection);
  above = 0;
  try {
    TileSetStatus st = src.list([&](const ListedTile& t) {
      if (t.id.zoom >= GEMF_ZOOM_LEVELS) {
        // Has to come before the push below, as levels has no list for a zoom this high.
        above++;
        return;
      }
      if (excluded(s, t.id.zoom) || !selected.holds(t.id)) return;
      levels[t.id.zoom].push_back(Listed{t.id.x, t.id.y, t.length, t.address.value});
    });
    if (!st) return st.error();
  } catch (const std::bad_alloc&) {
    return nomemory(src);
  }
  std::vector<std::vector<TilePoint>> points(GEMF_ZOOM_LEVELS);
  std::vector<TileRecord> records;
  for (uint32_t z = 0; z < GEMF_ZOOM_LEVELS; z++) {
    auto& l = levels[z];
    if (l.empty()) continue;
    auto before = [](const Listed& a, const Listed& b) {
      return a.x != b.x ? a.x < b.x : a.y < b.y;
    };
    // Sources list a level's tiles in order when it is one range (a database's grid, most maps).
    if (!std::is_sorted(l.begin(), l.end(), before)) std::stable_sort(l.begin(), l.end(), before);
    // A position listed twice keeps its first tile, as the listing promises one per position.
    l.erase(std::unique(l.begin(), l.end(),
                        [](const Listed& a, const Listed& b) { return a.x == b.x && a.y == b.y; }),
            l.end());
    // Starts inside out so that the first tile sets all four bounds: tiles (5, 9) and (7, 2) give
    // columns 5 to 7 and rows 2 to 9.
    TileRange box{z, UINT32_MAX, 0, UINT32_MAX, 0, 0, 0};
    for (const Listed& t : l) {
      box.min_x = std::min(box.min_x, t.x);
      box.max_x = std::max(box.max_x, t.x);
      box.min_y = std::min(box.min_y, t.y);
      box.max_y = std::max(box.max_y, t.y);
      points[z].push_back(TilePoint{t.x, t.y, t.len});
    }
    records.push_back(TileRecord{box, points[z]});
  }
  ZoomRangeTable table = makeranges(log, records, 0, s.rounds, s.density);
  if (!table)
    return TileSetError{TileSetFailure::no_memory, src.name() + ": its ranges cannot be rebuilt"};
  MapHeader plan = emptyplan(keptranges(table, s));
  if (!plan) return nomemory(src);
  // The plan's positions come in order within each range: each search starts where the last one
  // ended when it can, a step or two away.
  std::vector<size_t> from(GEMF_ZOOM_LEVELS, 0);
  fillplan(plan, [&](const TileRange& r, uint32_t x, uint32_t y) {
    const auto& l = levels[r.zoom];
    auto below = [](const Listed& a, std::pair<uint32_t, uint32_t> p) {
      return a.x != p.first ? a.x < p.first : a.y < p.second;
    };
    const std::pair p{x, y};
    size_t& at = from[r.zoom];
    // When the tile before the current place is not below p, the search may have passed p, as when
    // a new range starts further left, so it begins again at 0.
    if (at > 0 && !below(l[at - 1], p)) at = 0;
    // Takes up to four steps, then leaves longer gaps to the binary search. With tiles (4, 1), (4,
    // 3), (5, 1) and a range of columns 4 to 5 and rows 1 to 3, (4, 1) is found at 0, (4, 2) steps
    // to 1 and does not match, (4, 3) is already there, and (5, 1) steps to 2.
    for (int step = 0; step < 4 && at < l.size() && below(l[at], p); step++) at++;
    if (at < l.size() && below(l[at], p))
      at = static_cast<size_t>(
          std::lower_bound(l.begin() + static_cast<ptrdiff_t>(at), l.end(), p, below) - l.begin());
    if (at == l.size() || l[at].x != x || l[at].y != y) return TileIndexEntry{0, 0};
    return TileIndexEntry{l[at].address, l[at].len};
  });
  return plan;
}

}  // namespace

MapHeader emptyplan(std::span<const TileRange> ranges) {
  uint64_t ntiles = 0;
  for (const TileRange& r : ranges) ntiles += rangepositions(r);
  uint64_t indexofs = HEAD_SIZE + uint64_t{RANGE_SIZE} * ranges.size();
  uint64_t size = indexofs + uint64_t{ENTRY_SIZE} * ntiles;
  // The counts go into 32-bit fields, and the size is held to 2^40 bytes. A plan over a limit
  // comes back empty, which tests false, just as when memory runs out.
  if (ntiles > LIMIT32 || ranges.size() > LIMIT32 || size > (uint64_t{1} << 40)) return {};
  MapHeader h;
  // The closing () zeroes the block, so a position has no tile until its entry is stored; nothrow
  // turns a failed allocation into null.
  h.block.reset(new (std::nothrow) uint8_t[size]());
  if (!h.block) return {};
  h.size = size;
  // An index offset above LIMIT32 is stored as LIMIT32 here; the ranges get their own offsets from
  // the full value below.
  puthead(h.block.get(),
          HeadFields{0, static_cast<uint32_t>(std::min<uint64_t>(indexofs, LIMIT32)),
                     static_cast<uint32_t>(ntiles), static_cast<uint32_t>(ranges.size())});
  // The ranges' entries lie end to end: with 6 and 4 positions, the second range starts 6 entries
  // after indexofs.
  uint64_t at = indexofs;
  for (uint32_t i = 0; i < ranges.size(); i++) {
    TileRange r = ranges[i];
    uint64_t n = rangepositions(r);
    r.tiles = static_cast<uint32_t>(n);
    r.offs = at;
    putrange(h.block.get(), i, r);
    at += ENTRY_SIZE * n;
  }
  return h;
}

TileSetResult<PlannedInput> planinput(Log& log, std::unique_ptr<TileSource> source,
                                      const RangeSettings& settings) {
  PlannedInput in;
  TileSetResult<MapHeader> plan = TileSetError{TileSetFailure::unsupported, ""};
  const bool cut = settings.selection.cuts();
  // A selection that cuts goes through planlisting() whatever the source's type, since it alone
  // tests single positions; the other two drop whole levels.
  if (cut) {
    in.provider = source->metadata().name;
    if (auto* d = dynamic_cast<DatabaseSource*>(source.get())) in.provider = d->convertedsource();
    plan = planlisting(log, *source, settings, in.abovetop);
  } else if (auto* g = dynamic_cast<GemfSource*>(source.get())) {
    in.provider = g->metadata().name;
    plan = plangemf(log, *g, settings);
    in.abovetop = tilesabovetop(g->header());
  } else if (auto* d = dynamic_cast<DatabaseSource*>(source.get())) {
    in.provider = d->convertedsource();
    plan = plandatabase(log, *d, settings);
  } else {
    in.provider = source->metadata().name;
    plan = planlisting(log, *source, settings, in.abovetop);
  }
  if (!plan) return plan.error();
  in.plan = std::move(plan.value());
  // Comes before the source is moved away, as the error takes its name from it.
  if (!preparelookup(in.plan)) return nomemory(*source);
  in.source = std::move(source);
  return in;
}

}  // namespace gemftools
