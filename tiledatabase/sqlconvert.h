// Converting one sqlitedb tile database into a GEMF map written beside it.
//
// sqlconvert() reads the database named dbname (never written: the database is never created or
// modified), scans its tiles into a grid, rebuilds the ranges and writes the map "<base name>.gemf"
// (split as needed) through the writer's protocol. On success it returns the converted map's name
// as the map written; otherwise the reason it left the database out (convert_result.h):
//   refused            no such file, the output cannot be created (or
//                      would be the database itself), or a name that does not fit the 400-byte
//                      buffers
//   database_unopened  the database cannot be opened (or read while a writer holds it), or
//                      its tiles table lacks one of the columns x, y, z and image
//   unreadable         the tile scan failed, or a tile could not be read
//   no_ranges          the range builder failed
//   header_too_big     the header would reach the split limit
//   no_memory          no memory for the header image
// or the fault that ends the run.
// The converted map is split at hooks.splitlimit bytes, and its header must stay below that; the
// tiles are scanned narrow where hooks.narrowscan and the database allow it (tilescan.h).
// The failures that end the run (a tile lookup that cannot be compiled, no memory for a tile, a
// failed write) are handed back for the driver to end the run with; nothing here ends the process.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/files/blobset.h"
#include "core/files/map_writer.h"
#include "core/files/split_reader.h"
#include "core/format/gemf_layout.h"
#include "core/run/convert_result.h"
#include "core/run/fault.h"
#include "core/run/options.h"
#include "tiledatabase/convert_hooks.h"
#include "tiledatabase/tile_grid.h"
#include "tiledatabase/tiledb_reader.h"

namespace gemftools {

// On done, written (when given) reads the converted map through the files that were written.
ConvertOutcome sqlconvert(const ToolOptions& options, Log& log, const std::string& dbname,
                          const ConvertHooks& hooks, SplitReader* written = nullptr);

// Copies the tiles of the new ranges from t in index order (ranges in order, x outer, y
// inner) and stores their entries in the header image. Only cells that the tile grid marks
// present are looked up. running is the set offset of the next tile and is advanced. A failed
// lookup or write sets fault and stops the copy.
void sqlcopytiles(Log& log, SplitWriter& out, TileDatabase& t, const TileGrid& grid,
                  std::span<const TileRange> ranges, HeaderImage& img, uint64_t& running,
                  Fault& fault);

}  // namespace gemftools
