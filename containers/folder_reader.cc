/*
 * Walks a z/x/y folder tree once, keeps one entry per tile position, and opens the files only when
 * tiles are read. openfolder() fills the entry list and sorts it; list() hands out each entry's
 * index as the tile's address, and tilefile() turns that index back into a path. The entries must
 * therefore not be reordered once they have been listed. Readers hold a reference to the source,
 * not a copy, so the source must outlive them.
 */
#include "containers/folder_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <system_error>
#include <tuple>

#include "containers/tile_extent.h"

namespace gemftools {

namespace fs = std::filesystem;

// Refusing leading zeros gives each number one spelling, which lets tilefile() rebuild a file's
// name from the number alone: "7" is taken, "07" is not.
std::optional<uint64_t> foldernumber(std::string_view name) {
  if (name.empty() || (name.size() > 1 && name[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<uint64_t>(c - '0');
    // The test comes before the multiplication, so v never wraps. For "18446744073709551616" v is
    // 1844674407370955161 at the last digit 6, above (UINT64_MAX - 6) / 10 = 1844674407370955160,
    // so it becomes UINT64_MAX; further digits leave it there.
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  return v;
}

namespace {

TileSetError readfailure(const std::string& what, const std::error_code& ec) {
  TileSetFailure kind = ec == std::errc::no_such_file_or_directory
                            ? TileSetFailure::input_missing
                            : TileSetFailure::input_unreadable;
  return {kind, what + ": " + ec.message()};
}

// The names in a folder, in byte order (so that a walk is the same on every run).
TileSetResult<std::vector<fs::directory_entry>> entriesof(const std::string& dir) {
  std::error_code ec;
  std::vector<fs::directory_entry> out;
  fs::directory_iterator it(dir, ec);
  if (ec) return readfailure(dir, ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    out.push_back(*it);
  }
  // A failed increment() also makes the iterator equal to the end, so only ec tells a broken walk
  // from a finished one.
  if (ec) return readfailure(dir, ec);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  return out;
}

class FolderReader : public TileReader {
 public:
  explicit FolderReader(const FolderTileSource& source) : source_(source) {}
  TileSetStatus read(const ListedTile& tile, std::vector<uint8_t>& out) override {
    std::string file = source_.tilefile(tile);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return TileSetError{TileSetFailure::input_unreadable, file + ": " + std::strerror(errno)};
    }
    struct stat st {};
    bool same = ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == tile.length;
    out.resize(tile.length);
    size_t got = 0;
    while (same && got < out.size()) {
      ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file ended early, as when it shrinks after fstat(); got then stays short
      // and the read fails below.
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    int err = errno;
    ::close(fd);
    if (!same) {
      return TileSetError{TileSetFailure::input_damaged, file + ": changed since it was listed"};
    }
    if (got != out.size()) {
      return TileSetError{TileSetFailure::input_unreadable,
                          file + ": cannot be read whole: " + std::strerror(err)};
    }
    return {};
  }

 private:
  const FolderTileSource& source_;
};

}  // namespace

std::string FolderTileSource::tilefile(const ListedTile& tile) const {
  // The address is an index into the sorted entries. The path uses the row as the file is named,
  // not id.y, which can differ under tms.
  const Entry& e = entries_.at(tile.address.value);
  return path_ + "/" + std::to_string(e.id.zoom) + "/" + std::to_string(e.id.x) + "/" +
         std::to_string(e.row) + extensions_.at(e.extension);
}

TileSetStatus FolderTileSource::list(const std::function<void(const ListedTile&)>& visit) {
  for (size_t i = 0; i < entries_.size(); i++) {
    visit(ListedTile{entries_[i].id, entries_[i].length, TileAddress{i}});
  }
  return {};
}

TileSetResult<std::unique_ptr<TileReader>> FolderTileSource::reader() {
  return std::unique_ptr<TileReader>(std::make_unique<FolderReader>(*this));
}

TileSetResult<std::unique_ptr<FolderTileSource>> openfolder(const std::string& path,
                                                            const FolderOptions& options) {
  std::error_code ec;
  fs::file_status root = fs::status(path, ec);
  if (ec) return readfailure(path, ec);
  if (!fs::is_directory(root)) {
    return TileSetError{TileSetFailure::input_damaged, path + ": not a folder"};
  }
  auto source = std::make_unique<FolderTileSource>();
  source->path_ = path;
  while (source->path_.size() > 1 && source->path_.back() == '/') source->path_.pop_back();
  // Taken after the trailing slashes are gone, since the filename of "maps/town/" is empty while
  // that of "maps/town" is "town".
  source->metadata_.name = fs::path(source->path_).filename().string();
  FolderSkips& skips = source->skipped_;
  // The position of each tile found: its entry.
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, size_t> found;
  std::map<std::string, uint32_t> extensions;
  try {
    auto zooms = entriesof(path);
    if (!zooms) return zooms.error();
    for (const auto& zdir : zooms.value()) {
      auto zoom = foldernumber(zdir.path().filename().native());
      // An error from is_directory() reads as false, so such an entry is counted as a bad name and
      // the walk goes on.
      if (!zoom || !zdir.is_directory(ec)) {
        skips.badnames++;
        continue;
      }
      // This has to come before the shift below. It also bounds side, so that columns and rows
      // under it fit the 32-bit casts further on.
      if (*zoom > MAX_TILE_ZOOM) {
        skips.outofrange++;
        continue;
      }
      const uint64_t side = uint64_t{1} << *zoom;
      auto columns = entriesof(zdir.path());
      if (!columns) return columns.error();
      for (const auto& xdir : columns.value()) {
        auto x = foldernumber(xdir.path().filename().native());
        if (!x || !xdir.is_directory(ec)) {
          skips.badnames++;
          continue;
        }
        if (*x >= side) {
          skips.outofrange++;
          continue;
        }
        auto files = entriesof(xdir.path());
        if (!files) return files.error();
        for (const auto& file : files.value()) {
          std::string fname = file.path().filename().native();
          // The first dot splits the name: "5.png.bak" is row 5 with extension ".png.bak". Without
          // a dot the whole name is the row.
          size_t dot = fname.find('.');
          auto row = foldernumber(std::string_view(fname).substr(0, dot));
          if (!row || !file.is_regular_file(ec)) {
            skips.badnames++;
            continue;
          }
          if (*row >= side) {
            skips.outofrange++;
            continue;
          }
          uint64_t size = file.file_size(ec);
          if (ec) return readfailure(file.path().string(), ec);
          // Tested before the position is claimed, so an empty "5.jpg" does not shut out a filled
          // "5.png".
          if (size == 0) {
            skips.empty++;
            continue;
          }
          if (size > UINT32_MAX) {
            skips.oversized++;
            continue;
          }
          auto z32 = static_cast<uint32_t>(*zoom);
          auto x32 = static_cast<uint32_t>(*x);
          auto r32 = static_cast<uint32_t>(*row);
          // With tms at zoom 3, side is 8 and file row 1 becomes y = 8 - 1 - 1 = 6.
          uint32_t y = options.tms ? static_cast<uint32_t>(side - 1 - *row) : r32;
          // The mapped value is the index the entry gets from push_back() below, so nothing may be
          // added to entries_ in between.
          if (!found.emplace(std::tuple{z32, x32, y}, source->entries_.size()).second) {
            skips.duplicates++;
            continue;
          }
          std::string ext = dot == std::string::npos ? "" : fname.substr(dot);
          auto [at, added] =
              extensions.emplace(ext, static_cast<uint32_t>(source->extensions_.size()));
          if (added) source->extensions_.push_back(ext);
          source->entries_.push_back(
              {TileId{z32, x32, y}, r32, static_cast<uint32_t>(size), at->second});
        }
      }
    }
    // Listed by zoom, column and row.
    std::vector<FolderTileSource::Entry> sorted;
    // The walk goes in byte order, where "10" comes before "2"; the map's keys give numeric order.
    sorted.reserve(source->entries_.size());
    for (const auto& [pos, index] : found) sorted.push_back(source->entries_[index]);
    source->entries_ = std::move(sorted);
  } catch (const std::bad_alloc&) {
    return TileSetError{TileSetFailure::no_memory, path + ": no memory for the tile list"};
  }
  return source;
}

}  // namespace gemftools
