/*
 * Lists the plan's ranges position by position and numbers the positions with a running slot. The
 * constructor works out each range's first slot and a rectangle index per level, with which list()
 * drops a position that an earlier range holds. Readers do not go by the slot: they ask the plan
 * again for the position and read from the input it names.
 */
#include "engine/merged_source.h"

#include <algorithm>
#include <thread>

#include "engine/reader_cache.h"
#include "engine/threads.h"

namespace gemftools {

namespace {

class MergedReader final : public TileReader {
 public:
  explicit MergedReader(const CombinedPlan& plan)
      : plan_(plan),
        open_([this](uint32_t input) { return plan_.openreader(input); }),
        readers_(open_, readerbudget(threadcount(0))) {}

  TileSetStatus read(const ListedTile& tile, std::vector<uint8_t>& out) override {
    TileOrigin o;
    // The address is only a slot, so the tile is picked anew; a length other than the listed one
    // shows that the input has changed.
    if (!plan_.pick(tile.id.zoom, tile.id.x, tile.id.y, o) || o.entry.len != tile.length)
      return TileSetError{TileSetFailure::input_damaged, "an input changed while it was read"};
    TileSetResult<TileReader*> r = readers_.get(o.input);
    if (!r) return r.error();
    return r.value()->read(ListedTile{tile.id, o.entry.len, TileAddress{o.entry.offs}}, out);
  }

 private:
  const CombinedPlan& plan_;
  // Declared ahead of readers_, which is built from it.
  OpenTileReader open_;
  ReaderCache readers_;
};

}  // namespace

MergedSource::MergedSource(std::string name, const CombinedPlan& plan)
    : name_(std::move(name)), plan_(plan) {
  uint64_t slot = 0;
  levels_.resize(GEMF_ZOOM_LEVELS);
  std::vector<std::vector<IndexRect>> rects(GEMF_ZOOM_LEVELS);
  const std::vector<OutputRange>& ranges = plan.ranges();
  for (size_t i = 0; i < ranges.size(); i++) {
    const OutputRange& r = ranges[i];
    // Ranges of 6 and 4 positions start at slots 0 and 6.
    rangestart_.push_back(slot);
    slot += positions(r);
    // Pushed together with the rectangle, so a rectangle's number in the index is also its place
    // in this list.
    levels_[r.zoom].range.push_back(static_cast<uint32_t>(i));
    rects[r.zoom].push_back(IndexRect{r.min_x, r.max_x, r.min_y, r.max_y});
  }
  for (uint32_t z = 0; z < GEMF_ZOOM_LEVELS; z++) buildrectindex(levels_[z].index, rects[z]);
}

TileSetStatus MergedSource::list(const std::function<void(const ListedTile&)>& visit) {
  const std::vector<OutputRange>& ranges = plan_.ranges();
  for (size_t i = 0; i < ranges.size(); i++) {
    const OutputRange& r = ranges[i];
    uint64_t slot = rangestart_[i];
    for (uint32_t x = r.min_x;; x++) {
      for (uint32_t y = r.min_y;; y++) {
        TileOrigin o;
        // Output ranges of one level may overlap; a position is listed by the first that holds it.
        if (plan_.pick(r.zoom, x, y, o) && firstrangeof(i, r.zoom, x, y))
          visit(ListedTile{TileId{r.zoom, x, y}, o.entry.len, TileAddress{slot}});
        // Moves on for positions left out as well, or later tiles would get wrong slots.
        slot++;
        if (y == r.max_y) break;
      }
      if (x == r.max_x) break;
    }
  }
  return {};
}

bool MergedSource::firstrangeof(size_t i, uint32_t zoom, uint32_t x, uint32_t y) const {
  const Level& level = levels_[zoom];
  // A candidate counts only when its rectangle does hold the position.
  for (uint32_t id : rectcandidates(level.index, x, y)) {
    if (level.range[id] < i && rectholds(level.index.rects[id], x, y)) return false;
  }
  return true;
}

TileSetResult<std::unique_ptr<TileReader>> MergedSource::reader() {
  return std::unique_ptr<TileReader>(std::make_unique<MergedReader>(plan_));
}

}  // namespace gemftools
