// Reading PMTiles version 3 archives as tile sets: the header, the root and leaf directories (none,
// gzip or zstd compressed), the JSON metadata, and the tiles with positioned reads on one open
// file, so that readers on several threads share it.
//
// Everything the file says is checked before it is used: sections past the file's end, entries
// of length 0, offsets past their section, leaf directories that nest too deep, repeat or overlap,
// tile ids out of order or beyond zoom level 31, runs longer than the header's count. A file that
// fails a check is input_damaged, with a message naming the file and the place; a compression not
// read here is unsupported. Tiles are given as stored, compressed or not.
#pragma once

#include <memory>
#include <string>

#include "containers/tileset.h"

namespace gemftools {

// Opens the archive and reads its header, root directory and metadata. A listed tile's address is
// its offset in the tile data section: the positions of a run, and identical tiles stored once,
// share it.
TileSetResult<std::unique_ptr<TileSource>> openpmtiles(const std::string& path);

}  // namespace gemftools
