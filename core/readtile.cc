/*
 * Resolves a tile position to its index entry and reads the bytes that entry points to. The first
 * lookup on a header builds one rectangle index per zoom and stores it in the header; the bounds
 * are copied there, so the header's records must not change afterwards.
 */
#include "core/readtile.h"

#include <vector>

#include "core/rect_index.h"

struct TileLocator {
  struct Zoom {
    uint32_t zoom;
    std::vector<uint32_t> range;  // header record number of each rectangle of the index
    RectIndex index;
  };
  std::vector<Zoom> zooms;
};

namespace {

std::shared_ptr<const TileLocator> buildlocator(const MapHeader& hdr) {
  auto loc = std::make_shared<TileLocator>();
  std::vector<std::vector<IndexRect>> rects;
  uint32_t n = hdr.nranges();
  for (uint32_t i = 0; i < n; i++) {
    TileRange r = hdr.range(i);
    size_t z = 0;
    while (z < loc->zooms.size() && loc->zooms[z].zoom != r.zoom) z++;
    if (z == loc->zooms.size()) {
      loc->zooms.push_back(TileLocator::Zoom{r.zoom, {}, {}});
      rects.emplace_back();
    }
    // Both lists grow in step, so a rectangle's position in the index also selects its header
    // record number.
    loc->zooms[z].range.push_back(i);
    rects[z].push_back(IndexRect{r.min_x, r.max_x, r.min_y, r.max_y});
  }
  for (size_t z = 0; z < loc->zooms.size(); z++) buildrectindex(loc->zooms[z].index, rects[z]);
  return loc;
}

}  // namespace

uint64_t findtile(const MapHeader& hdr, uint32_t zoom, uint32_t x, uint32_t y) {
  if (!hdr.locator) hdr.locator = buildlocator(hdr);
  for (const auto& z : hdr.locator->zooms) {
    if (z.zoom != zoom) continue;
    for (uint32_t id : rectcandidates(z.index, x, y)) {
      const IndexRect& r = z.index.rects[id];
      if (!rectholds(r, x, y)) continue;
      TileRange range = hdr.range(z.range[id]);
      // Entries run through y first: with min_x 10 and y 5..8, tile (11, 7) gives k = 1 * 4 + 2 =
      // 6. The height is computed in 64 bits, so a range over all y values does not wrap to 0.
      uint64_t k = uint64_t{x - r.min_x} * (uint64_t{r.max_y} - r.min_y + 1) + (y - r.min_y);
      uint64_t pos = range.offs + ENTRY_SIZE * k;
      if (loadentrylen(hdr.at(pos)) != 0) return pos;
    }
    return 0;
  }
  return 0;
}

uint32_t readtile(BlobSet& set, const MapHeader& hdr, uint32_t zoom, uint32_t x, uint32_t y, Blob& out) {
  uint64_t pos = findtile(hdr, zoom, x, y);
  if (pos == 0) return 0;
  TileIndexEntry e = loadentry(hdr.at(pos));
  return readblob(set, e.offs, e.len, out);
}
