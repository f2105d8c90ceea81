// Writing a tile set as a PMTiles version 3 archive.
//
// The archive is clustered: its tile data holds the tiles in tile id order, each distinct tile
// once (told apart by SHA-256 of its bytes), with positions in a row of tile ids that show the
// same tile kept as one entry and its run length. The directories are gzip-compressed; the root
// directory fits in the first 16 KB with the header, and leaf directories take the entries when
// it would not. The header's counts, zoom levels, bounds and center come from the tiles written,
// its tile type from their signatures.
//
// Layout: the header and the root directory (and the metadata, where it fits beside them) in the
// first 16384 bytes, the tile data from byte 16384 on, then the metadata (where it did not fit
// before) and the leaf directories. The tile data is written once, in tile id order, into the
// file being written, and the start of the file is written last, when the directories are known:
// no second copy of the tiles is made, and memory holds the directories, one hash per distinct
// tile and one batch of tiles (read and hashed on several threads), never the whole set. A tile
// taken for a repeat of a stored one by its hash is compared with the stored bytes. The file
// appears under its name only when complete (core/staged_file).
#pragma once

#include <cstdint>
#include <string>

#include "containers/tileset.h"
#include "engine/progress.h"

namespace gemftools {

// What an archive written holds (the header's counts, and the bytes the deduplication saved).
struct PmtilesWriteReport {
  uint64_t addressedtiles = 0;  // positions with a tile
  uint64_t tileentries = 0;     // directory entries of tiles (a run is one)
  uint64_t tilecontents = 0;    // distinct tiles stored
  uint64_t tilebytes = 0;       // the bytes of every position's tile, summed
  uint64_t databytes = 0;       // the bytes stored in the tile data section
  uint64_t leafdirectories = 0;
};

struct PmtilesWriteOptions {
  bool replace = false;                  // an existing file at the path may be replaced
  Progress* progress = nullptr;          // told the tiles copied; nothing shown when null
  PmtilesWriteReport* report = nullptr;  // filled in when the archive is written
  uint32_t threads = 1;                  // threads that read and hash tiles (at least one)
};

// Reads every tile of the source once (in tile id order) and writes the archive at path. An
// existing file there is refused (output_exists) unless options.replace; on any failure nothing
// is left under the name (an earlier file keeps its bytes). A source without tiles, or with tiles
// above zoom level 31, is unsupported.
TileSetStatus writepmtiles(TileSource& source, const std::string& path,
                           const PmtilesWriteOptions& options);

}  // namespace gemftools
