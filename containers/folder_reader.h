// Reading a folder of tile files, `z/x/y.ext` (any extension: png, jpg, jpeg, webp, ...), as a tile
// source. Rows count from the north, or from the south with tms.
//
// The folder is walked once when it is opened. Names are taken only when they are plain decimal
// numbers (no sign, no leading zero but for "0" itself); what does not fit is skipped and counted
// (FolderSkips) so that the caller can say so: names that are not numbers, zoom levels above 30 and
// columns or rows outside their level, empty files, files too large for a tile, and a second file
// at a position that already has one (another extension; the first name in byte order is kept).
// Tiles are listed by zoom, column and row; each is read from its file, which must still have the
// length it had when listed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "containers/tileset.h"

namespace gemftools {

struct FolderOptions {
  bool tms = false;  // rows counted from the south
};

// What the walk of a folder left out, by reason.
struct FolderSkips {
  uint64_t badnames = 0;    // a folder or file name that is not a zoom, column or row number
  uint64_t outofrange = 0;  // zoom above 30, or a column or row outside its level
  uint64_t empty = 0;       // files of no bytes
  uint64_t oversized = 0;   // files of 2^32 bytes or more
  uint64_t duplicates = 0;  // a second file at a position
  uint64_t total() const { return badnames + outofrange + empty + oversized + duplicates; }
};

class FolderTileSource : public TileSource {
 public:
  const FolderSkips& skipped() const { return skipped_; }

  const std::string& name() const override { return path_; }
  const TileSetMetadata& metadata() const override { return metadata_; }
  TileSetStatus list(const std::function<void(const ListedTile&)>& visit) override;
  TileSetResult<std::unique_ptr<TileReader>> reader() override;

  // The file that holds a listed tile.
  std::string tilefile(const ListedTile& tile) const;

 private:
  friend TileSetResult<std::unique_ptr<FolderTileSource>> openfolder(const std::string& path,
                                                                     const FolderOptions& options);
  struct Entry {
    TileId id;         // the position, rows from the north
    uint32_t row = 0;  // the row as the file is named
    uint32_t length = 0;
    uint32_t extension = 0;  // index into extensions_
  };
  std::string path_;
  TileSetMetadata metadata_;
  FolderSkips skipped_;
  std::vector<Entry> entries_;
  std::vector<std::string> extensions_;  // each one once, with its dot ("" for none)
};

// Walks the folder at path. Fails when it is missing, not a folder, or cannot be read.
TileSetResult<std::unique_ptr<FolderTileSource>> openfolder(const std::string& path,
                                                            const FolderOptions& options);

// A folder or file name (without extension) read as a tile number: nothing when it is not a plain
// decimal number; a number too long for 64 bits saturates (it lies outside every level anyway).
std::optional<uint64_t> foldernumber(std::string_view name);

}  // namespace gemftools
