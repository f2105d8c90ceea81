#include "combiner/merge.h"

#include <algorithm>
#include <new>

#include "combiner/inputs.h"
#include "core/format/limits.h"
#include "core/format/readtile.h"
#include "core/run/log.h"

namespace gemftools {

namespace {

// False when the table cannot grow.
bool append(ZoomMergeTable& t, const MergeEntry& r) {
  try {
    t.entries.push_back(r);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool gather(Log& log, std::span<const MapHeader> headers, ZoomMergeTable& t, uint32_t z) {
  for (size_t j = 0; j < headers.size(); j++) {
    const MapHeader& h = headers[j];
    for (uint32_t k = 0; k < h.nranges(); k++) {
      const TileRange r = h.range(k);
      if (r.zoom != z) continue;
      if (log.dumplevel() != 0)
        log.printf("z:%2d, f:%2d, tiles:%d\n", z, static_cast<int>(j), r.tiles);
      MergeEntry e;
      e.min_x = r.min_x;
      e.max_x = r.max_x;
      e.min_y = r.min_y;
      e.max_y = r.max_y;
      e.tiles = r.tiles;
      e.input = static_cast<uint32_t>(j);
      e.inputoffs = r.offs;
      if (!append(t, e)) return false;
      t.ntiles += e.tiles;
    }
  }
  t.ngathered = t.nranges();
  return true;
}

bool mergepass(ZoomMergeTable& t, uint32_t density) {
  for (int64_t i = 0; i < int64_t{t.nranges()} - 1; i++) {
    if (!t.entries[static_cast<size_t>(i)].live()) continue;
    for (uint32_t j = static_cast<uint32_t>(i) + 1; j < t.nranges(); j++) {
      MergeEntry& a = t.entries[static_cast<size_t>(i)];
      MergeEntry& b = t.entries[j];
      if (!b.live()) continue;
      MergeEntry m;
      if (!mergepair(a, b, density, m)) continue;
      t.ntiles += uint64_t{m.tiles};
      t.ntiles -= uint64_t{a.tiles} + b.tiles;
      a.state = EntryState::absorbed;
      b.state = EntryState::absorbed;
      // May move the entries: a and b are not used after it.
      if (!append(t, m)) return false;
      break;
    }
  }
  return true;
}

bool buildlookup(ZoomMergeTable& t) {
  try {
    std::vector<IndexRect> rects;
    rects.reserve(t.ngathered);
    for (uint32_t k = 0; k < t.ngathered; k++) {
      const MergeEntry& r = t.entries[k];
      rects.push_back(IndexRect{r.min_x, r.max_x, r.min_y, r.max_y});
    }
    buildrectindex(t.gathered, rects);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

TileRange dumpform(const MergeEntry& e, uint32_t zoom) {
  return TileRange{e.origin == EntryOrigin::gathered ? e.input : zoom + 256,
                   e.min_x,
                   e.max_x,
                   e.min_y,
                   e.max_y,
                   e.live() ? e.tiles : 0,
                   e.inputoffs};
}

bool mergepair(const MergeEntry& a, const MergeEntry& b, uint32_t density, MergeEntry& m) {
  m = MergeEntry{};
  m.origin = EntryOrigin::merged;
  m.min_x = std::min(a.min_x, b.min_x);
  m.max_x = std::max(a.max_x, b.max_x);
  m.min_y = std::min(a.min_y, b.min_y);
  m.max_y = std::max(a.max_y, b.max_y);
  // Each side holds up to 2^32 positions, so their product may not fit 64 bits: refuse a side
  // beyond 32 bits before multiplying.
  uint64_t width = uint64_t{m.max_x} - m.min_x + 1;
  uint64_t height = uint64_t{m.max_y} - m.min_y + 1;
  if (width > LIMIT32 || height > LIMIT32) return false;
  uint64_t area = width * height;
  uint64_t have = (uint64_t{a.tiles} + b.tiles) * 10;
  uint64_t need = uint64_t{density} * area;
  if (area > LIMIT32 || have > LIMIT32 || need > LIMIT32) return false;
  if (have < need) return false;
  m.tiles = static_cast<uint32_t>(area);
  return true;
}

Fault Combine(Log& log, const CombineInputs& in, MergeTables& m, uint32_t density) {
  return Combine(log, std::span<const MapHeader>(in.inhdrs, static_cast<size_t>(in.ninputs)), m,
                 density);
}

Fault Combine(Log& log, std::span<const MapHeader> headers, MergeTables& m, uint32_t density) {
  for (uint32_t z = 0; z < GEMF_ZOOM_LEVELS; z++) m.zoomcount[z] = 0;
  for (const MapHeader& h : headers) {
    for (uint32_t k = 0; k < h.nranges(); k++) {
      uint32_t z = h.range(k).zoom;
      if (z < GEMF_ZOOM_LEVELS) m.zoomcount[z]++;
    }
  }
  for (uint32_t z = 0; z < GEMF_ZOOM_LEVELS; z++) {
    m.zoomtable[z].reset();
    if (m.zoomcount[z] == 0) continue;
    auto* t = new (std::nothrow) ZoomMergeTable;
    if (t == nullptr) return mergenomemory();
    m.zoomtable[z].reset(t);
    if (!gather(log, headers, *t, z) || !mergepass(*t, density) || !buildlookup(*t))
      return mergenomemory();
  }
  // The inputs' own lookups were built with their headers; without one (no memory for it then) the
  // copy would go at the pace of a walk through the ranges: reported as the lack of memory it is.
  for (const MapHeader& h : headers) {
    if (!haslookup(h)) return mergenomemory();
  }
  return {};
}

// Gathered entries are in input order, so the candidates are walked backwards and the first input
// with a tile wins; consecutive entries of one input are looked up once. An empty slot of a rebuilt
// range is an artefact of range building, never a reason to hide an earlier input's tile. False
// when no covering input has a tile there.
bool pickinput(std::span<const MapHeader> headers, const MergeTables& m, uint32_t z, uint32_t x,
               uint32_t y, PickedTile& picked) {
  bool found = false;
  eachtileat(headers, m, z, x, y, [&](const PickedTile& p) {
    picked = p;
    found = true;
    return false;
  });
  return found;
}

namespace {

bool pickinput(const CombineInputs& in, const MergeTables& m, int32_t z, uint32_t x, uint32_t y,
               PickedTile& picked) {
  return pickinput(std::span<const MapHeader>(in.inhdrs, static_cast<size_t>(in.ninputs)), m,
                   static_cast<uint32_t>(z), x, y, picked);
}

}  // namespace

int32_t gettile(CombineInputs& in, const MergeTables& m, int32_t z, uint32_t x, uint32_t y,
                Blob& out, Fault& fault) {
  PickedTile p;
  if (!pickinput(in, m, z, x, y, p)) return 0;
  TileIndexEntry e = in.inhdrs[p.input].entryat(p.tile.entrypos());
  return static_cast<int32_t>(in.insets[p.input].readat(e.offs, e.len, out, fault));
}

uint32_t gettileplace(CombineInputs& in, const MergeTables& m, int32_t z, uint32_t x, uint32_t y,
                      FetchedBytes& bytes, Fault& fault) {
  PickedTile p;
  if (!pickinput(in, m, z, x, y, p)) return 0;
  TileIndexEntry e = in.inhdrs[p.input].entryat(p.tile.entrypos());
  SplitReader& set = in.insets[p.input];
  SplitPosition at = set.place(e.offs, e.len, fault);
  if (!at) return 0;
  bytes = FileBytes{set.descriptor(at.file), at.pos};
  return e.len;
}

}  // namespace gemftools
