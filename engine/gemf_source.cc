#include "engine/gemf_source.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/blobset.h"
#include "core/console.h"
#include "core/header_reader.h"
#include "core/log.h"
#include "core/readtile.h"

namespace gemftools {

namespace {

TileSetError damaged(const std::string& path, const std::string& why) {
  return TileSetError{TileSetFailure::input_damaged, path + ": " + why};
}

// Reads through a split file set of its own, so that each thread reads with its own files.
class GemfReader final : public TileReader {
 public:
  explicit GemfReader(std::string path) : path_(std::move(path)), log_(console_) { log_.quiet(); }

  TileSetStatus openset() {
    if (initrdblob(set_, path_.c_str(), log_) == 0)
      return TileSetError{TileSetFailure::input_unreadable,
                          path_ + ": cannot be opened: " + std::strerror(errno)};
    return {};
  }

  TileSetStatus read(const ListedTile& tile, std::vector<uint8_t>& out) override {
    Fault fault;
    uint32_t n = readblob(set_, tile.address.value, tile.length, blob_, fault);
    if (fault || n != tile.length)
      return damaged(path_, "the tile at zoom " + std::to_string(tile.id.zoom) + ", column " +
                                std::to_string(tile.id.x) + ", row " + std::to_string(tile.id.y) +
                                " cannot be read whole");
    out.assign(blob_.data.get(), blob_.data.get() + n);
    return {};
  }

 private:
  std::string path_;
  Console console_;
  Log log_;
  BlobSet set_;
  Blob blob_;
};

}  // namespace

TileSetResult<std::unique_ptr<GemfSource>> GemfSource::open(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return TileSetError{TileSetFailure::input_missing, path + ": no such file"};
    return TileSetError{TileSetFailure::input_unreadable, path + ": " + std::strerror(errno)};
  }
  Console console;
  Log log(console);
  log.quiet();
  BlobSet set;
  if (initrdblob(set, path.c_str(), log) == 0)
    return TileSetError{TileSetFailure::input_unreadable,
                        path + ": cannot be opened: " + std::strerror(errno)};
  std::unique_ptr<GemfSource> src(new GemfSource);
  src->path_ = path;
  char provider[NAME_SIZE];
  Fault fault;
  bool cut = false;
  src->header_ = readhdr(console, set, provider, "", fault, &cut);
  if (fault) return damaged(path, "its header cannot be read: " + fault.message);
  if (!src->header_) return damaged(path, "not a GEMF map this program can read (bad header)");
  src->metadata_.name = provider;
  src->sources_.push_back(provider);
  if (!preparelookup(src->header_))
    return TileSetError{TileSetFailure::no_memory, path + ": no memory for the tile index"};
  return src;
}

TileSetStatus GemfSource::list(const std::function<void(const ListedTile&)>& visit) {
  const MapHeader& h = header_;
  for (uint32_t i = 0; i < h.nranges(); i++) {
    const TileRange r = h.range(i);
    if (r.tiles == 0 || r.max_x < r.min_x || r.max_y < r.min_y) continue;
    uint64_t k = 0;
    for (uint32_t x = r.min_x;; x++) {
      for (uint32_t y = r.min_y;; y++) {
        TileIndexEntry e = h.entry(r, k);
        if (e.len != 0) {
          // A position held by an earlier range with a tile is that range's.
          FoundTile f = findtile(h, r.zoom, x, y);
          if (f && f.entrypos() == r.offs + uint64_t{ENTRY_SIZE} * k)
            visit(ListedTile{TileId{r.zoom, x, y}, e.len, TileAddress{e.offs}});
        }
        k++;
        if (y == r.max_y) break;
      }
      if (x == r.max_x) break;
    }
  }
  return {};
}

TileSetResult<std::unique_ptr<TileReader>> GemfSource::reader() {
  auto r = std::make_unique<GemfReader>(path_);
  if (TileSetStatus s = r->openset(); !s) return s.error();
  return std::unique_ptr<TileReader>(std::move(r));
}

}  // namespace gemftools
