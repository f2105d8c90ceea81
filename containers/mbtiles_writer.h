// Writing a tile set as an MBTiles 1.3 database: a `tiles` table (zoom_level, tile_column,
// tile_row, tile_data) with its unique index `tile_index`, rows counted from the south
// (tile_row = 2^z - 1 - y), and a `metadata` table of name/value rows: name, format (png, jpg or
// webp, the kind most tiles have by their signature), bounds, center, minzoom and maxzoom computed
// from the tiles written, type baselayer, version 1, and attribution and description when the
// source carries them. Tiles are copied as stored. The file is written atomically
// (containers/staged_output).
#pragma once

#include <string>

#include "containers/tileset.h"

namespace gemftools {

struct MbtilesWriteOptions {
  bool replace = false;  // replace an output already at the path
};

TileSetStatus writembtiles(TileSource& source, const std::string& path,
                           const MbtilesWriteOptions& options);

}  // namespace gemftools
