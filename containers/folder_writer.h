// Writing a tile set as a folder of tile files, `z/x/y.ext`, the extension from each tile's
// signature (png, jpg, webp; bin for anything else), rows from the north or, with tms, from the
// south. Tiles are copied as stored. The folder is written under a temporary name beside its final
// one and renamed into place when complete (containers/staged_output); with replace an earlier
// folder (or file) at the path is moved aside and removed once the new one stands.
#pragma once

#include <string>

#include "containers/tileset.h"

namespace gemftools {

struct FolderWriteOptions {
  bool replace = false;  // replace an output already at the path
  bool tms = false;      // rows counted from the south
};

TileSetStatus writefolder(TileSource& source, const std::string& path,
                          const FolderWriteOptions& options);

}  // namespace gemftools
