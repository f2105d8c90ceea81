#include "core/format/readtile.h"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "core/format/rect_index.h"

namespace gemftools {

struct TileLocator {
  struct Zoom {
    uint32_t zoom;
    std::vector<uint32_t> range;  // header record number of each rectangle of the index
    RectIndex index;
  };
  std::vector<Zoom> zooms;  // ascending zoom
};

namespace {

// One index per zoom level, its rectangles in header order. The levels are found by sorting, so
// that a header with very many distinct zoom values costs no more than one with a few.
std::shared_ptr<const TileLocator> buildlocator(const MapHeader& hdr) {
  auto loc = std::make_shared<TileLocator>();
  uint32_t n = hdr.nranges();
  std::vector<std::pair<uint32_t, uint32_t>> order;  // zoom, record number
  order.reserve(n);
  for (uint32_t i = 0; i < n; i++) order.emplace_back(hdr.range(i).zoom, i);
  std::sort(order.begin(), order.end());
  std::vector<IndexRect> rects;
  for (size_t a = 0; a < order.size();) {
    size_t b = a;
    TileLocator::Zoom z{order[a].first, {}, {}};
    rects.clear();
    for (; b < order.size() && order[b].first == z.zoom; b++) {
      TileRange r = hdr.range(order[b].second);
      z.range.push_back(order[b].second);
      rects.push_back(IndexRect{r.min_x, r.max_x, r.min_y, r.max_y});
    }
    buildrectindex(z.index, rects);
    loc->zooms.push_back(std::move(z));
    a = b;
  }
  return loc;
}

const TileLocator::Zoom* findzoom(const TileLocator& loc, uint32_t zoom) {
  auto it = std::lower_bound(loc.zooms.begin(), loc.zooms.end(), zoom,
                             [](const TileLocator::Zoom& z, uint32_t v) { return z.zoom < v; });
  return it != loc.zooms.end() && it->zoom == zoom ? &*it : nullptr;
}

// The entry of (x, y) in a range that holds the position, when the entry holds a tile.
FoundTile entryin(const MapHeader& hdr, const TileRange& range, uint32_t x, uint32_t y) {
  uint64_t k = rangeslot(range.min_x, range.min_y, range.max_y, x, y);
  uint64_t pos = range.offs + ENTRY_SIZE * k;
  // Parsed headers always hold the entry; a table built elsewhere is not trusted to.
  if (pos > hdr.size || hdr.size - pos < ENTRY_SIZE) return FoundTile{};
  return loadentrylen(hdr.at(pos)) != 0 ? FoundTile{pos} : FoundTile{};
}

}  // namespace

bool preparelookup(MapHeader& hdr) {
  if (hdr.locator) return true;
  try {
    hdr.locator = buildlocator(hdr);
  } catch (const std::bad_alloc&) {
    hdr.locator.reset();
    return false;
  }
  return true;
}

FoundTile findtilebyscan(const MapHeader& hdr, uint32_t zoom, uint32_t x, uint32_t y) {
  for (uint32_t i = 0; i < hdr.nranges(); i++) {
    TileRange r = hdr.range(i);
    if (r.zoom != zoom || x < r.min_x || x > r.max_x || y < r.min_y || y > r.max_y) continue;
    if (FoundTile t = entryin(hdr, r, x, y)) return t;
  }
  return FoundTile{};
}

FoundTile findtile(const MapHeader& hdr, uint32_t zoom, uint32_t x, uint32_t y) {
  if (!hdr.locator) return findtilebyscan(hdr, zoom, x, y);
  const TileLocator::Zoom* z = findzoom(*hdr.locator, zoom);
  if (z == nullptr) return FoundTile{};
  for (uint32_t id : rectcandidates(z->index, x, y)) {
    const IndexRect& r = z->index.rects[id];
    if (!rectholds(r, x, y)) continue;
    if (FoundTile t = entryin(hdr, hdr.range(z->range[id]), x, y)) return t;
  }
  return FoundTile{};
}

uint32_t readtile(SplitReader& set, const MapHeader& hdr, uint32_t zoom, uint32_t x, uint32_t y,
                  Blob& out, Fault& fault) {
  FoundTile t = findtile(hdr, zoom, x, y);
  if (!t) return 0;
  TileIndexEntry e = hdr.entryat(t.entrypos());
  return set.readat(e.offs, e.len, out, fault);
}

}  // namespace gemftools
