// The tiles a combination makes: blends where a blending input's tile lies over another input's,
// and overviews where a level lacks the parent of tiles below it. Both run on every core and keep
// what they make in the plan's store of made tiles.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "engine/combined_plan.h"
#include "engine/reader_cache.h"
#include "engine/threads.h"
#include "imaging/compose.h"

namespace gemftools {

namespace {

uint64_t pack(uint32_t x, uint32_t y) { return (uint64_t{x} << 32) | y; }
uint32_t unpackx(uint64_t p) { return static_cast<uint32_t>(p >> 32); }
uint32_t unpacky(uint64_t p) { return static_cast<uint32_t>(p); }

// The subtrees of overviews each thread has to make at least, when the levels allow: enough that
// the threads, taking the largest first, finish close together.
constexpr uint32_t SUBTREES_PER_THREAD = 8;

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

  // The positions every level gets, from the top down: the parents of every tile of the level
  // below (an input's, a blend, or one made here), less those the level has.
  std::vector<std::vector<uint64_t>> made(top);
  uint64_t total = 0;
  for (uint32_t z = top; z-- > minzoom;) {
    const uint32_t c = z + 1;
    std::vector<uint64_t>& parents = made[z];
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
    for (const TileId& t : generated_->positions(c)) parents.push_back(pack(t.x / 2, t.y / 2));
    if (c < top)
      for (uint64_t p : made[c]) parents.push_back(pack(unpackx(p) / 2, unpacky(p) / 2));
    std::sort(parents.begin(), parents.end());
    parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
    std::erase_if(parents, [&](uint64_t p) {
      TileOrigin o;
      ListedTile m;
      return pick(z, unpackx(p), unpacky(p), o) ||
             generated_->find(TileId{z, unpackx(p), unpacky(p)}, m);
    });
    total += parents.size();
  }
  auto ismade = [&](uint32_t z, uint64_t p) {
    return z >= minzoom && z < top && std::binary_search(made[z].begin(), made[z].end(), p);
  };

  // A tile made from tiles made just before is made right after them, on the same thread, from
  // their pixels: PNG and WebP tiles are not decoded again (a JPEG is: its parent averages what
  // it decodes to). So each thread makes whole subtrees, depth first, from the level `split`
  // down: the lowest level (nearest minzoom) with enough tiles to keep every thread busy. Below
  // it, the few tiles left are made level by level from the tiles stored.
  uint32_t split = top - 1;
  for (uint32_t z = minzoom; z < top; z++)
    if (made[z].size() >= SUBTREES_PER_THREAD * threads) {
      split = z;
      break;
    }
  // The units of work, each a subtree one thread makes depth first. When the level above split is
  // made too, the units are the subtrees of its tiles, and each tile of split is joined from them:
  // the thread that finishes its last made child makes it. So the work is cut four times finer
  // (the last unit a thread takes is small, and the threads finish close together) and still
  // nothing made is decoded again. A tile of split without made children is a unit of its own;
  // so is every tile made whose parent is not.
  const bool joined = split + 1 < top;
  const uint32_t unitlevel = joined ? split + 1 : split;
  struct Subtree {
    uint32_t zoom;
    uint64_t at;
    uint64_t tiles;
    // The units joined into one parent make a group (a unit not joined is one alone): the tiles
    // the group makes, and where its parent is.
    uint64_t grouptiles = 0;
    uint64_t group = 0;
  };
  std::vector<Subtree> subtrees;
  struct Join {
    uint32_t remaining = 0;  // made children not yet added
    OverviewParent parent;
  };
  std::vector<Join> joins(joined ? made[split].size() : 0);
  std::mutex joining;  // guards joins
  auto indexof = [&](uint32_t z, uint64_t p) {
    return static_cast<size_t>(std::lower_bound(made[z].begin(), made[z].end(), p) -
                               made[z].begin());
  };
  {
    // Tiles in each tile's subtree, counted from the top down, so that the largest go first.
    std::vector<std::vector<uint64_t>> size(top);
    for (uint32_t z = top; z-- > split;) {
      size[z].assign(made[z].size(), 1);
      for (size_t i = 0; i < made[z].size(); i++)
        for (uint32_t q = 0; q < 4; q++) {
          const uint64_t child =
              pack(unpackx(made[z][i]) * 2 + q % 2, unpacky(made[z][i]) * 2 + q / 2);
          if (!ismade(z + 1, child)) continue;
          size[z][i] += size[z + 1][indexof(z + 1, child)];
          if (z == split && joined) joins[i].remaining++;
        }
      if (z < unitlevel) {
        for (size_t i = 0; i < made[z].size(); i++)
          if (joins[i].remaining == 0) subtrees.push_back(Subtree{z, made[z][i], 1, 1, made[z][i]});
        continue;
      }
      for (size_t i = 0; i < made[z].size(); i++) {
        const uint64_t p = made[z][i], up = pack(unpackx(p) / 2, unpacky(p) / 2);
        if (z == unitlevel && joined && ismade(split, up)) {
          subtrees.push_back(Subtree{z, p, size[z][i], 0, up});
        } else if (z == unitlevel || !ismade(z - 1, up)) {
          subtrees.push_back(Subtree{z, p, size[z][i], size[z][i], p});
        }
      }
    }
    for (Subtree& t : subtrees)
      if (t.grouptiles == 0) t.grouptiles = size[split][indexof(split, t.group)];
  }
  // The largest groups first, and a group's units one after the other, so that few joins are open
  // at once (each holds a parent's image).
  std::stable_sort(subtrees.begin(), subtrees.end(), [](const Subtree& a, const Subtree& b) {
    if (a.grouptiles != b.grouptiles) return a.grouptiles > b.grouptiles;
    if (a.group != b.group) return a.group < b.group;
    return a.tiles != b.tiles ? a.tiles > b.tiles : a.at < b.at;
  });

  progress.begin("overviews", total, 0);
  FirstError failure;
  std::atomic<uint64_t> count{0};
  // What a thread keeps from tile to tile while it makes overviews.
  struct Worker {
    ReaderCache readers;
    ImageCodec codec;
    Image scratch;
    std::vector<uint8_t> kid;
  };
  auto fail = [&](const TileId& id, const ImageStatus& st) {
    failure.set(imagefailure(id, "no overview can be made of its children: " + st.error().message));
    return false;
  };
  // Adds to p child q of id as the inputs and blends have it, if they do.
  auto addstored = [&](Worker& w, OverviewParent& p, const TileId& id, uint32_t q) {
    const TileId child{id.zoom + 1, id.x * 2 + q % 2, id.y * 2 + q / 2};
    bool found = false;
    if (TileSetStatus rs = readpicked(w.readers, child, w.kid, found); !rs) {
      failure.set(rs.error());
      return false;
    }
    if (!found) return true;
    if (ImageStatus st = p.add(q, w.kid, w.codec, w.scratch); !st) return fail(id, st);
    return true;
  };
  // Encodes p as the tile at id into out and keeps it.
  auto store = [&](Worker& w, OverviewParent& p, const TileId& id, std::vector<uint8_t>& out) {
    if (ImageStatus st = p.finish(settings.jpegquality, w.codec, out); !st) return fail(id, st);
    if (TileSetStatus st = generated_->add(id, out); !st) {
      failure.set(st.error());
      return false;
    }
    count++;
    progress.advance(1, 0);
    return !failure.failed();
  };
  std::atomic<size_t> next{0};
  onthreads(threads, [&](uint32_t) {
    Worker w{ReaderCache(open, readerbudget(threads)), {}, {}, {}};
    std::vector<uint8_t> joinedtile;
    // A parent and its tile for each level of a subtree.
    std::vector<OverviewParent> parent(top - split + 1);
    std::vector<std::vector<uint8_t>> tile(top - split + 1);
    // Makes the tile at (z, x, y) and those below it, the tile's pixels left in parent[depth].
    auto make = [&](auto& self, uint32_t z, uint32_t x, uint32_t y, size_t depth) -> bool {
      OverviewParent& p = parent[depth];
      p.start();
      const TileId id{z, x, y};
      for (uint32_t q = 0; q < 4; q++) {
        const TileId child{z + 1, x * 2 + q % 2, y * 2 + q / 2};
        if (!ismade(child.zoom, pack(child.x, child.y))) {
          if (!addstored(w, p, id, q)) return false;
          continue;
        }
        if (!self(self, child.zoom, child.x, child.y, depth + 1)) return false;
        const OverviewParent& below = parent[depth + 1];
        ImageStatus st = OverviewParent::keepspixels(below.format())
                             ? p.add(q, below.pixels(), below.format())
                             : p.add(q, tile[depth + 1], w.codec, w.scratch);
        if (!st) return fail(id, st);
      }
      return store(w, p, id, tile[depth]);
    };
    // Adds the tile just made at (split + 1, x, y), its pixels in parent[depth], to its parent's
    // join, and makes the parent when it was the last of its made children.
    auto join = [&](uint32_t x, uint32_t y, size_t depth) -> bool {
      const TileId up{split, x / 2, y / 2};
      Join& j = joins[indexof(split, pack(up.x, up.y))];
      const OverviewParent& below = parent[depth];
      const Image* pixels = &below.pixels();
      if (!OverviewParent::keepspixels(below.format())) {
        if (ImageStatus st = w.codec.decode(tile[depth], w.scratch); !st) return fail(up, st);
        pixels = &w.scratch;
      }
      ImageStatus st;
      bool last = false;
      {
        std::lock_guard<std::mutex> lock(joining);
        st = j.parent.add(x % 2 + 2 * (y % 2), *pixels, below.format());
        last = --j.remaining == 0;
      }
      if (!st) return fail(up, st);
      if (!last) return true;
      // The last made child is in: no other thread touches the join now.
      for (uint32_t q = 0; q < 4; q++)
        if (!ismade(split + 1, pack(up.x * 2 + q % 2, up.y * 2 + q / 2)))
          if (!addstored(w, j.parent, up, q)) return false;
      bool ok = store(w, j.parent, up, joinedtile);
      j.parent = OverviewParent{};  // its image's memory back
      return ok;
    };
    for (size_t n; !failure.failed() && (n = next.fetch_add(1)) < subtrees.size();) {
      const Subtree& t = subtrees[n];
      const uint32_t x = unpackx(t.at), y = unpacky(t.at);
      const size_t depth = t.zoom - split;
      if (!make(make, t.zoom, x, y, depth)) break;
      if (joined && t.zoom == unitlevel && ismade(split, pack(x / 2, y / 2)) && !join(x, y, depth))
        break;
    }
  });
  if (failure.failed()) {
    progress.end();
    return *failure.take();
  }
  for (uint32_t z = split; z < top; z++) generated_->settle(z);

  // The levels below split, each from the one above it as stored.
  for (uint32_t z = split; z-- > minzoom;) {
    const std::vector<uint64_t>& parents = made[z];
    std::atomic<size_t> at{0};
    onthreads(threads, [&](uint32_t) {
      Worker w{ReaderCache(open, readerbudget(threads)), {}, {}, {}};
      OverviewParent p;
      std::vector<uint8_t> tile;
      for (size_t n; !failure.failed() && (n = at.fetch_add(1)) < parents.size();) {
        const TileId id{z, unpackx(parents[n]), unpacky(parents[n])};
        p.start();
        bool ok = true;
        for (uint32_t q = 0; q < 4 && ok; q++) ok = addstored(w, p, id, q);
        if (!ok || !store(w, p, id, tile)) break;
      }
    });
    if (failure.failed()) break;
    generated_->settle(z);
  }
  progress.end();
  if (failure.failed()) return *failure.take();
  overviewtiles_ = count;
  return {};
}

}  // namespace gemftools
