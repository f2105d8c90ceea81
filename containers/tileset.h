// The tile-set interface: what every container's reader offers and every writer takes, so that any
// input can be a source of `gemf convert`, `gemf combine`, `gemf info` and `gemf serve`, and any
// output a destination.
//
// Positions are those of the web map tile scheme (XYZ): zoom level z, column x from the west and
// row y from the north, 0 <= x, y < 2^z. A container that counts rows from the south (MBTiles,
// TMS folders) converts at its own edge. Tile bytes are carried as stored: nothing is re-encoded.
//
// A source lists its tiles (position, length and where the container keeps the bytes) without
// reading them, and reads a tile's bytes through a reader of its own. Readers are opened per
// thread: one source can be read by several threads at once, each with its own reader.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace gemftools {

struct TileId {
  uint32_t zoom = 0;
  uint32_t x = 0;
  uint32_t y = 0;
  bool operator==(const TileId&) const = default;
};

// Where a source keeps a tile's bytes, in the source's own terms (a set offset of a GEMF map, a
// rowid of a database table, an offset in a PMTiles archive's data, an entry of a folder's list).
// Only the source that listed it reads it.
struct TileAddress {
  uint64_t value = 0;
  bool operator==(const TileAddress&) const = default;
};

// One tile as a source lists it. length is never 0: a position without bytes is no tile.
struct ListedTile {
  TileId id;
  uint32_t length = 0;
  TileAddress address;
};

// What travels with a tile set from one container to another. Bounds, center and zoom levels are
// not kept here: writers compute them from the tiles they write.
struct TileSetMetadata {
  std::string name;         // GEMF provider, MBTiles and PMTiles `name`, sqlitedb provider
  std::string attribution;  // where the container holds one
  std::string description;  // where the container holds one
};

// Why an operation on a tile set failed. The kinds map onto the exit statuses of `gemf`.
enum class TileSetFailure : uint8_t {
  input_missing,      // no such file or folder
  input_unreadable,   // it exists but cannot be opened or read (permissions, I/O error)
  input_damaged,      // it is read, but is not a sound tile set of its kind (or of any kind)
  unsupported,        // a sound file of a kind or a variant that is not read (a compression)
  output_unwritable,  // the output cannot be created, written or renamed into place
  output_exists,      // the output exists and replacing it was not asked for
  no_memory,
};

struct TileSetError {
  TileSetFailure kind;
  std::string message;  // says what and where, naming the file: "coast.pmtiles: leaf directory ..."
};

// The outcome of an operation that produces nothing but success.
class TileSetStatus {
 public:
  TileSetStatus() = default;
  TileSetStatus(TileSetError e) : error_(std::move(e)) {}  // NOLINT: a failure converts implicitly
  explicit operator bool() const { return !error_; }       // true on success
  const TileSetError& error() const { return *error_; }

 private:
  std::optional<TileSetError> error_;
};

// The outcome of an operation that produces a value.
template <class T>
class TileSetResult {
 public:
  TileSetResult(T value) : v_(std::move(value)) {}            // NOLINT
  TileSetResult(TileSetError e) : v_(std::move(e)) {}         // NOLINT
  explicit operator bool() const { return v_.index() == 0; }  // true on success
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const TileSetError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, TileSetError> v_;
};

// Where a tile's bytes lie whole in one open file, so that a writer can have the kernel copy them
// (copy_file_range) instead of reading them through memory.
struct FileSpan {
  int fd = -1;
  uint64_t offset = 0;
};

// Reads tile bytes for one thread.
class TileReader {
 public:
  virtual ~TileReader() = default;
  // Reads the bytes of a tile that this reader's source listed into out (resized to the tile's
  // length). A tile whose bytes cannot be read whole fails (input_unreadable, input_damaged).
  virtual TileSetStatus read(const ListedTile& tile, std::vector<uint8_t>& out) = 0;
  // Reads the bytes of a tile into out, which has the tile's listed length. Readers that can place
  // the bytes straight there do; this one reads them through read() and copies them.
  virtual TileSetStatus readinto(const ListedTile& tile, std::span<uint8_t> out) {
    if (TileSetStatus st = read(tile, scratch_); !st) return st;
    if (scratch_.size() != out.size()) {
      return TileSetError{TileSetFailure::input_damaged,
                          "a tile listed with " + std::to_string(out.size()) + " bytes read with " +
                              std::to_string(scratch_.size())};
    }
    std::copy(scratch_.begin(), scratch_.end(), out.begin());
    return {};
  }
  // The file and offset of the tile's bytes, where the source keeps them as they are in a file
  // that stays open while the reader lives; nothing otherwise (the bytes must then be read).
  virtual std::optional<FileSpan> filespan(const ListedTile& tile) const {
    (void)tile;
    return std::nullopt;
  }

 private:
  std::vector<uint8_t> scratch_;  // the bytes readinto() reads through read()
};

class TileSource {
 public:
  virtual ~TileSource() = default;
  // The file or folder the source reads, as named.
  virtual const std::string& name() const = 0;
  virtual const TileSetMetadata& metadata() const = 0;
  // Calls visit for every tile of the set, each position once (where the container holds a
  // position more than once, the tile its own readers would show), in the order in which the
  // container stores them (the fastest order to read). Fails when the listing cannot be read to
  // its end.
  virtual TileSetStatus list(const std::function<void(const ListedTile&)>& visit) = 0;
  // A reader of this source's tiles, for one thread.
  virtual TileSetResult<std::unique_ptr<TileReader>> reader() = 0;
  // Fails when the source's files changed while they were read (a map rewritten meanwhile), so
  // that a writer never names an output made of two versions of an input. Called after the last
  // read.
  virtual TileSetStatus checkunchanged() const { return {}; }
};

}  // namespace gemftools
