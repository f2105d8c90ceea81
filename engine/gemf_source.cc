/*
 * Opens a GEMF map as a set of split files, parses its header through that set, and serves the
 * listing and the tile reads from the two. open() gives out a source only when every step has
 * worked. list() needs just the parsed header and passes on set offsets; a reader turns such an
 * offset into a split file and a place in it at each read. Source and readers share the one set,
 * which also answers checkunchanged().
 */
#include "engine/gemf_source.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/files/names.h"
#include "core/format/header_reader.h"
#include "core/format/readtile.h"

namespace gemftools {

namespace {

TileSetError damaged(const std::string& path, const std::string& why) {
  return TileSetError{TileSetFailure::input_damaged, path + ": " + why};
}

// Reads through the positioned reads of the map's set, which keep no state: each thread has a
// reader of its own over the one set.
class GemfReader final : public TileReader {
 public:
  GemfReader(std::string path, std::shared_ptr<const SplitReader> set)
      : path_(std::move(path)), set_(std::move(set)) {}

  // The tile is located before out is resized, so a length that the set cannot place allocates
  // nothing. A short read is a failure too, and out may then hold part of a tile.
  TileSetStatus read(const ListedTile& tile, std::vector<uint8_t>& out) override {
    SplitPosition at = set_->locate(tile.address.value, tile.length);
    uint64_t n = 0;
    if (at) {
      out.resize(tile.length);
      n = set_->pread(at, {out.data(), out.size()});
    }
    if (!at || n != tile.length) return unreadable(tile);
    return {};
  }

  // The caller brings the room, which must be exactly tile.length bytes: any other size is refused
  // before a byte is read.
  TileSetStatus readinto(const ListedTile& tile, std::span<uint8_t> out) override {
    SplitPosition at = set_->locate(tile.address.value, tile.length);
    if (!at || out.size() != tile.length || set_->pread(at, out) != tile.length)
      return unreadable(tile);
    return {};
  }

  // The descriptor stays with the set, so it is good for as long as the source or a reader keeps
  // the set alive.
  std::optional<FileSpan> filespan(const ListedTile& tile) const override {
    SplitPosition at = set_->locate(tile.address.value, tile.length);
    if (!at) return std::nullopt;
    return FileSpan{set_->descriptor(at.file), at.pos};
  }

 private:
  TileSetError unreadable(const ListedTile& tile) const {
    return damaged(path_, "the tile at zoom " + std::to_string(tile.id.zoom) + ", column " +
                              std::to_string(tile.id.x) + ", row " + std::to_string(tile.id.y) +
                              " cannot be read whole");
  }

  std::string path_;
  std::shared_ptr<const SplitReader> set_;
};

}  // namespace

TileSetResult<std::unique_ptr<GemfSource>> GemfSource::open(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return TileSetError{TileSetFailure::input_missing, path + ": no such file"};
    return TileSetError{TileSetFailure::input_unreadable, path + ": " + std::strerror(errno)};
  }
  auto set = std::make_shared<SplitReader>();
  if (isgemfname(path)) {
    if (set->open(path) == 0)
      return TileSetError{TileSetFailure::input_unreadable,
                          path + ": cannot be opened: " + std::strerror(errno)};
  } else {
    // A map recognised by its header under another name is that one file: split files are named
    // after a ".gemf" name only.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
      return TileSetError{TileSetFailure::input_unreadable,
                          path + ": cannot be opened: " + std::strerror(errno)};
    std::vector<UniqueFd> files;
    files.push_back(std::move(fd));
    if (set->adopt(path, std::move(files)) == 0)
      return TileSetError{TileSetFailure::input_unreadable, path + ": cannot be measured"};
  }
  std::unique_ptr<GemfSource> src(new GemfSource);
  src->path_ = path;
  HeaderRead read = readheader(*set, "");
  if (read.fault) {
    // The core's fault texts end in a newline, as the programs print them.
    std::string why = read.fault.message;
    while (!why.empty() && why.back() == '\n') why.pop_back();
    return damaged(path, "its header cannot be read: " + why);
  }
  if (!read) return damaged(path, "not a GEMF map this program can read (bad header)");
  src->header_ = std::move(read.header);
  src->metadata_.name = read.provider;
  src->sources_.push_back(read.provider);
  src->set_ = std::move(set);
  if (!preparelookup(src->header_))
    return TileSetError{TileSetFailure::no_memory, path + ": no memory for the tile index"};
  return src;
}

TileSetStatus GemfSource::list(const std::function<void(const ListedTile&)>& visit) {
  const MapHeader& h = header_;
  for (uint32_t i = 0; i < h.nranges(); i++) {
    const TileRange r = h.range(i);
    // The loops below do their work before they test for the end, so an empty or inverted range
    // has to be skipped here.
    if (r.tiles == 0 || r.max_x < r.min_x || r.max_y < r.min_y) continue;
    uint64_t k = 0;
    // Left by a break at the last column, as a test of x <= r.max_x would hold for ever at
    // UINT32_MAX. Entries run down a column first: with columns 5 to 6 and rows 10 to 12, position
    // (6, 11) is entry k = 4.
    for (uint32_t x = r.min_x;; x++) {
      for (uint32_t y = r.min_y;; y++) {
        TileIndexEntry e = h.entry(r, k);
        if (e.len != 0) {
          // A position held by an earlier range with a tile is that range's.
          FoundTile f = findtile(h, r.zoom, x, y);
          // Two entries for one position are told apart by where they lie in the header. If ranges
          // 0 and 1 both have a tile here, findtile() gives range 0's entry, so the comparison
          // holds in range 0 and fails in range 1.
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
  return std::unique_ptr<TileReader>(std::make_unique<GemfReader>(path_, set_));
}

TileSetStatus GemfSource::checkunchanged() const {
  if (Fault f = set_->checkunchanged())
    return TileSetError{TileSetFailure::input_damaged, path_ + ": changed while it was read"};
  return {};
}

}  // namespace gemftools
