// The tiles a combination makes: blends where a blending input's tile lies over another input's,
// and overviews where a level lacks the parent of tiles below it. Both run on every core and keep
// what they make in the plan's store of made tiles.
#include <algorithm>
#include <atomic>
#include <thread>

#include "engine/combined_plan.h"
#include "engine/reader_cache.h"
#include "engine/threads.h"
#include "imaging/compose.h"

namespace gemftools {

namespace {

uint64_t pack(uint32_t x, uint32_t y) { return (uint64_t{x} << 32) | y; }

TileSetError imagefailure(const TileId& id, const std::string& why) {
  return TileSetError{TileSetFailure::input_damaged,
                      "the tile at zoom " + std::to_string(id.zoom) + ", column " +
                          std::to_string(id.x) + ", row " + std::to_string(id.y) + ": " + why};
}

}  // namespace

TileSetStatus CombinedPlan::readpicked(ReaderCache& readers, const TileId& id,
                                       std::vector<uint8_t>& out, bool& found) const {
  found = false;
  ListedTile made;
  if (generated_ && generated_->find(id, made)) {
    found = true;
    return generated_->read(made, out);
  }
  TileOrigin o;
  if (!pick(id.zoom, id.x, id.y, o)) return {};
  TileSetResult<TileReader*> r = readers.get(o.input);
  if (!r) return r.error();
  found = true;
  return r.value()->read(ListedTile{id, o.entry.len, TileAddress{o.entry.offs}}, out);
}

TileSetStatus CombinedPlan::blendpass(const CombineSettings& settings, Progress& progress) {
  // The positions where a blending input has a tile over an earlier input's tile.
  std::vector<TileId> where;
  for (uint32_t j = 1; j < plans_.size(); j++) {
    if (rules_[j] != OverlapRule::blend) continue;
    const MapHeader& h = plans_[j];
    for (uint32_t i = 0; i < h.nranges(); i++) {
      const TileRange r = h.range(i);
      if (r.zoom >= GEMF_ZOOM_LEVELS || !tables_.zoomtable[r.zoom]) continue;
      uint64_t k = 0;
      for (uint32_t x = r.min_x;; x++) {
        for (uint32_t y = r.min_y;; y++) {
          if (h.entrylen(r, k) != 0) {
            bool below = false;
            eachtileat(plans_, tables_, r.zoom, x, y, [&](const PickedTile& t) {
              below = t.input < j;
              return !below;
            });
            if (below) where.push_back(TileId{r.zoom, x, y});
          }
          k++;
          if (y == r.max_y) break;
        }
        if (x == r.max_x) break;
      }
    }
  }
  std::sort(where.begin(), where.end(), [](const TileId& a, const TileId& b) {
    return a.zoom != b.zoom ? a.zoom < b.zoom : a.x != b.x ? a.x < b.x : a.y < b.y;
  });
  where.erase(std::unique(where.begin(), where.end()), where.end());

  EncodeSettings encode;
  encode.format = settings.blendwebp ? ImageFormat::webp : ImageFormat::png;
  const uint32_t threads = threadcount(settings.threads);
  FirstError failure;
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> made{0};
  OpenTileReader open = [this](uint32_t input) { return openreader(input); };
  progress.begin("blending", where.size(), 0);
  onthreads(threads, [&](uint32_t) {
    ReaderCache readers(open, readerbudget(threads));
    TileMaker maker;
    BlendOutcome blend;
    std::vector<PickedTile> here;
    std::vector<uint8_t> cur, up;
    for (size_t n; !failure.failed() && (n = next.fetch_add(1)) < where.size();) {
      const TileId id = where[n];
      here.clear();
      eachtileat(plans_, tables_, id.zoom, id.x, id.y, [&](const PickedTile& t) {
        here.push_back(t);
        return true;
      });
      std::reverse(here.begin(), here.end());
      // The inputs in their order: a replacing tile or the first one is taken, a keeping input's
      // passed over, a blending input's composited over what lies below.
      bool have = false, blended = false;
      uint32_t from = 0;
      for (const PickedTile& t : here) {
        OverlapRule rule = rules_[t.input];
        if (have && rule == OverlapRule::keep) continue;
        TileIndexEntry e = plans_[t.input].entryat(t.tile.entrypos());
        TileSetResult<TileReader*> r = readers.get(t.input);
        if (!r) {
          failure.set(r.error());
          break;
        }
        std::vector<uint8_t>& into = (have && rule == OverlapRule::blend) ? up : cur;
        if (TileSetStatus st = r.value()->read(ListedTile{id, e.len, TileAddress{e.offs}}, into);
            !st) {
          failure.set(st.error());
          break;
        }
        if (!have || rule == OverlapRule::replace) {
          have = true;
          blended = false;
          from = t.input;
          continue;
        }
        if (ImageStatus b = maker.blend(up, cur, encode, blend); !b) {
          failure.set(imagefailure(id, "cannot be blended: " + b.error().message));
          break;
        }
        cur.swap(blend.bytes);
        blended = blend.blended;
        if (!blended) from = t.input;
      }
      if (failure.failed()) break;
      TileOrigin normal;
      bool picked = pick(id.zoom, id.x, id.y, normal);
      if (blended || !picked || normal.input != from) {
        if (TileSetStatus st = generated_->add(id, cur); !st) {
          failure.set(st.error());
          break;
        }
        if (blended) made++;
      }
      progress.advance(1, 0);
    }
  });
  progress.end();
  if (failure.failed()) return *failure.take();
  for (uint32_t z = 0; z < GEMF_ZOOM_LEVELS; z++) generated_->settle(z);
  blended_ = made;
  return {};
}

TileSetStatus CombinedPlan::overviewpass(const CombineSettings& settings, Progress& progress) {
  const uint32_t minzoom = *settings.overviews;
  uint32_t top = 0;
  bool any = false;
  for (uint32_t z = 0; z < GEMF_ZOOM_LEVELS; z++)
    if (tables_.zoomtable[z]) {
      top = z;
      any = true;
    }
  if (!any || top <= minzoom) return {};
  const uint32_t threads = threadcount(settings.threads);
  OpenTileReader open = [this](uint32_t input) { return openreader(input); };
  const std::vector<OutputRange> ranges = outputranges(tables_);
  uint64_t made = 0;
  for (uint32_t z = top; z-- > minzoom;) {
    const uint32_t c = z + 1;
    // The parents of every tile of level c, less those level z has.
    std::vector<uint64_t> parents;
    for (const OutputRange& r : ranges) {
      if (r.zoom != c) continue;
      for (uint32_t x = r.min_x;; x++) {
        for (uint32_t y = r.min_y;; y++) {
          TileOrigin o;
          if (pick(c, x, y, o)) parents.push_back(pack(x / 2, y / 2));
          if (y == r.max_y) break;
        }
        if (x == r.max_x) break;
      }
    }
    // Made tiles of level c (blends, and the overviews of the level before).
    std::unique_ptr<TileSource> madesource = generated_->source("");
    (void)madesource->list([&](const ListedTile& t) {
      if (t.id.zoom == c) parents.push_back(pack(t.id.x / 2, t.id.y / 2));
    });
    std::sort(parents.begin(), parents.end());
    parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
    std::erase_if(parents, [&](uint64_t p) {
      TileId id{z, static_cast<uint32_t>(p >> 32), static_cast<uint32_t>(p)};
      TileOrigin o;
      ListedTile m;
      return pick(z, id.x, id.y, o) || generated_->find(id, m);
    });
    FirstError failure;
    std::atomic<size_t> next{0};
    std::atomic<uint64_t> count{0};
    progress.begin("overviews of zoom " + std::to_string(z), parents.size(), 0);
    onthreads(threads, [&](uint32_t) {
      ReaderCache readers(open, readerbudget(threads));
      TileMaker maker;
      std::vector<uint8_t> tile;
      std::array<std::vector<uint8_t>, 4> kids;
      for (size_t n; !failure.failed() && (n = next.fetch_add(1)) < parents.size();) {
        TileId parent{z, static_cast<uint32_t>(parents[n] >> 32),
                      static_cast<uint32_t>(parents[n])};
        std::array<std::span<const uint8_t>, 4> spans{};
        for (uint32_t q = 0; q < 4; q++) {
          TileId child{c, parent.x * 2 + q % 2, parent.y * 2 + q / 2};
          bool found = false;
          kids[q].clear();
          if (TileSetStatus st = readpicked(readers, child, kids[q], found); !st) {
            failure.set(st.error());
            break;
          }
          if (found) spans[q] = kids[q];
        }
        if (failure.failed()) break;
        if (ImageStatus st = maker.overview(spans, settings.jpegquality, tile); !st) {
          failure.set(imagefailure(
              parent, "no overview can be made of its children: " + st.error().message));
          break;
        }
        if (TileSetStatus st = generated_->add(parent, tile); !st) {
          failure.set(st.error());
          break;
        }
        count++;
        progress.advance(1, 0);
      }
    });
    progress.end();
    if (failure.failed()) return *failure.take();
    generated_->settle(z);
    made += count;
    // The new level's tiles are parents' children in the next round: they are made tiles of
    // level z, found through the store.
  }
  overviewtiles_ = made;
  return {};
}

}  // namespace gemftools
