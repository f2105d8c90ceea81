#include "engine/readable_tiles.h"

#include <vector>

namespace gemftools {

TileSetStatus ReadableTiles::list(const std::function<void(const ListedTile&)>& visit) {
  lost_ = 0;
  std::vector<ListedTile> listed;
  TileSetStatus st = inner_->list([&listed](const ListedTile& t) { listed.push_back(t); });
  listingcut_ = !st;
  TileSetResult<std::unique_ptr<TileReader>> r = inner_->reader();
  if (!r) return r.error();
  std::vector<uint8_t> bytes;
  for (const ListedTile& t : listed) {
    if (r.value()->read(t, bytes)) {
      visit(t);
    } else {
      lost_++;
    }
  }
  return {};
}

std::string ReadableTiles::lostnote() const {
  std::string note;
  if (lost_ > 0) {
    note = std::to_string(lost_) + (lost_ == 1 ? " tile" : " tiles") + " of " + name() +
           " lost: " + (lost_ == 1 ? "its bytes cannot" : "their bytes cannot") + " be read";
  }
  if (listingcut_) {
    if (!note.empty()) note += "; ";
    note += "the tiles of " + name() + " could be listed only in part";
  }
  return note;
}

}  // namespace gemftools
