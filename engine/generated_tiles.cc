/*
 * Keeps tiles as bytes appended to one file, with a record of position, length and offset for each
 * in memory. add() puts records on a waiting list for their level, settle() merges that list into
 * the level's sorted one, and find(), positions() and the source look at the sorted lists alone.
 * Those lookups take no lock, which is why nothing else may run during settle(). The file only
 * grows: no call gives space back.
 */
#include "engine/generated_tiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/files/positioned_io.h"
#include "core/format/limits.h"

namespace gemftools {

namespace {

class GeneratedReader final : public TileReader {
 public:
  explicit GeneratedReader(const GeneratedTiles& store) : store_(store) {}
  TileSetStatus read(const ListedTile& tile, std::vector<uint8_t>& out) override {
    return store_.read(tile, out);
  }

 private:
  const GeneratedTiles& store_;
};

class GeneratedSource final : public TileSource {
 public:
  GeneratedSource(std::string name, const GeneratedTiles& store,
                  std::function<void(const std::function<void(const ListedTile&)>&)> each)
      : name_(std::move(name)), store_(store), each_(std::move(each)) {
    metadata_.name = name_;
  }
  const std::string& name() const override { return name_; }
  const TileSetMetadata& metadata() const override { return metadata_; }
  TileSetStatus list(const std::function<void(const ListedTile&)>& visit) override {
    each_(visit);
    return {};
  }
  TileSetResult<std::unique_ptr<TileReader>> reader() override {
    return std::unique_ptr<TileReader>(std::make_unique<GeneratedReader>(store_));
  }

 private:
  std::string name_;
  TileSetMetadata metadata_;
  const GeneratedTiles& store_;
  // Walks the settled tiles. The store passes it in as a function because its Record type is
  // private and cannot be used here.
  std::function<void(const std::function<void(const ListedTile&)>&)> each_;
};

}  // namespace

TileSetResult<std::unique_ptr<GeneratedTiles>> GeneratedTiles::create(const std::string& folder) {
  std::unique_ptr<GeneratedTiles> g(new GeneratedTiles);
  g->folder_ = folder.empty() ? "." : folder;
  int fd = ::open(g->folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // No unnamed files here: a named one, removed at once (its descriptor keeps it).
    std::string name = g->folder_ + "/.gemf-tiles-" + std::to_string(::getpid());
    // O_EXCL makes the open fail when the name exists, so the contents of another file are never
    // taken over.
    fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0)
    return TileSetError{
        TileSetFailure::output_unwritable,
        g->folder_ + ": no room for the tiles the run makes: " + std::strerror(errno)};
  g->fd_.reset(fd);
  // Both outer lists get their full length here, for levels 0 to 63, and are not resized later, so
  // find() can read levels_ while add() appends to added_.
  g->added_.resize(64);
  g->levels_.resize(64);
  return g;
}

TileSetStatus GeneratedTiles::add(const TileId& id, std::span<const uint8_t> bytes) {
  // A record keeps the length in 32 bits, and a length of zero means no tile in a map's index.
  if (bytes.empty() || bytes.size() > LIMIT32 || id.zoom >= levels_.size())
    return TileSetError{TileSetFailure::no_memory, "a made tile of no size or too large"};
  uint64_t at = 0;
  {
    // Only the space is claimed under the lock; the writes run side by side. If 100 and then 50
    // bytes are added to an empty store, they get offsets 0 and 100, and end_ becomes 150. The
    // record is there before its bytes are, so settle() has to wait until add() has returned.
    std::lock_guard<std::mutex> lock(mutex_);
    at = end_;
    end_ += bytes.size();
    added_[id.zoom].push_back(Record{id.x, id.y, static_cast<uint32_t>(bytes.size()), at});
  }
  if (!pwriteall(fd_.get(), bytes, at))
    return TileSetError{
        TileSetFailure::output_unwritable,
        folder_ + ": the tiles the run makes cannot be kept: " + std::strerror(errno)};
  return {};
}

void GeneratedTiles::settle(uint32_t zoom) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& l = levels_[zoom];
  l.insert(l.end(), added_[zoom].begin(), added_[zoom].end());
  added_[zoom].clear();
  // Settled tiles stand ahead of new ones and the sort is stable, so the earliest of equal
  // positions comes first and std::unique keeps it. With (3, 7) settled and then added again, the
  // second record goes, while its bytes stay in the file.
  std::stable_sort(l.begin(), l.end(), [](const Record& a, const Record& b) {
    return a.x != b.x ? a.x < b.x : a.y < b.y;
  });
  l.erase(std::unique(l.begin(), l.end(),
                      [](const Record& a, const Record& b) { return a.x == b.x && a.y == b.y; }),
          l.end());
}

bool GeneratedTiles::find(const TileId& id, ListedTile& found) const {
  if (id.zoom >= levels_.size()) return false;
  const auto& l = levels_[id.zoom];
  auto it = std::lower_bound(l.begin(), l.end(), id, [](const Record& r, const TileId& t) {
    return r.x != t.x ? r.x < t.x : r.y < t.y;
  });
  if (it == l.end() || it->x != id.x || it->y != id.y) return false;
  found = ListedTile{id, it->length, TileAddress{it->offset}};
  return true;
}

uint64_t GeneratedTiles::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t n = 0;
  for (const auto& l : levels_) n += l.size();
  // Tiles not yet settled count too, so a position added twice counts twice until settle() drops
  // one.
  for (const auto& l : added_) n += l.size();
  return n;
}

std::vector<TileId> GeneratedTiles::positions(uint32_t zoom) const {
  std::vector<TileId> out;
  if (zoom >= levels_.size()) return out;
  for (const Record& r : levels_[zoom]) out.push_back(TileId{zoom, r.x, r.y});
  return out;
}

TileSetStatus GeneratedTiles::read(const ListedTile& tile, std::vector<uint8_t>& out) const {
  out.resize(tile.length);
  size_t done = 0;
  while (done < out.size()) {
    ssize_t r = ::pread(fd_.get(), out.data() + done, out.size() - done,
                        static_cast<off_t>(tile.address.value + done));
    // An interrupted read is tried again, but the end of the file is a failure: going on after a
    // return of 0 would loop for ever.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0)
      return TileSetError{TileSetFailure::input_unreadable,
                          folder_ + ": a tile the run made cannot be read back"};
    done += static_cast<size_t>(r);
  }
  return {};
}

std::unique_ptr<TileSource> GeneratedTiles::source(const std::string& name) const {
  return std::make_unique<GeneratedSource>(
      name, *this, [this](const std::function<void(const ListedTile&)>& visit) {
        for (uint32_t z = 0; z < levels_.size(); z++)
          for (const Record& r : levels_[z])
            visit(ListedTile{TileId{z, r.x, r.y}, r.length, TileAddress{r.offset}});
      });
}

}  // namespace gemftools
