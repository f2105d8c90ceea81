/*
 * Lists a source's tiles once, sorts them by zoom, x and y, and finds a position by binary search.
 * build and find share one comparison, because lower_bound needs the vector sorted by the order it
 * searches with. After build the list no longer changes, so lookups take no lock.
 */
#include "mapview/tilesetindex.h"

#include <algorithm>
#include <new>
#include <tuple>

namespace gemftools {

namespace {

bool before(const TileId& a, const TileId& b) {
  return std::tie(a.zoom, a.x, a.y) < std::tie(b.zoom, b.x, b.y);
}

}  // namespace

TileSetResult<std::unique_ptr<TileSetIndex>> TileSetIndex::build(
    std::unique_ptr<TileSource> source) {
  std::unique_ptr<TileSetIndex> index(new TileSetIndex(std::move(source)));
  try {
    TileSetStatus listed =
        index->source_->list([&](const ListedTile& t) { index->tiles_.push_back(t); });
    if (!listed) return listed.error();
  } catch (const std::bad_alloc&) {
    return TileSetError{TileSetFailure::no_memory,
                        index->source_->name() + ": no memory for the index of its tiles"};
  }
  std::sort(index->tiles_.begin(), index->tiles_.end(),
            [](const ListedTile& a, const ListedTile& b) { return before(a.id, b.id); });
  return index;
}

const ListedTile* TileSetIndex::find(uint32_t zoom, uint32_t x, uint32_t y) const {
  TileId id{zoom, x, y};
  auto it = std::lower_bound(tiles_.begin(), tiles_.end(), id,
                             [](const ListedTile& t, const TileId& v) { return before(t.id, v); });
  // lower_bound gives the first tile not before id, which may be a later one: with only 5/3/2 and
  // 5/3/4 listed, a search for 5/3/3 lands on 5/3/4.
  if (it == tiles_.end() || !(it->id == id)) return nullptr;
  return &*it;
}

TileSetStatus TileSetIndex::read(const ListedTile& tile, std::vector<uint8_t>& out) const {
  std::unique_ptr<TileReader> reader;
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    if (!idle_.empty()) {
      reader = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (reader == nullptr) {
    TileSetResult<std::unique_ptr<TileReader>> made = source_->reader();
    if (!made) return made.error();
    reader = std::move(made.value());
  }
  TileSetStatus st = reader->read(tile, out);
  // The reader goes back to the pool even when its read failed; st carries the error to the
  // caller.
  std::lock_guard<std::mutex> lock(pool_mutex_);
  idle_.push_back(std::move(reader));
  return st;
}

}  // namespace gemftools
