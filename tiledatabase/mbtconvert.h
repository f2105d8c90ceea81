// Converting one MBTiles database into a GEMF map written beside it.
//
// mbtconvert() works as sqlconvert() does (see sqlconvert.h), with the MBTiles reader in place of
// the sqlitedb one: the database named dbname is only read,
// its tiles are scanned into the tile grid, the ranges are rebuilt with the range builder, and the
// map "<base name>.gemf" (split as needed) is written through the writer's protocol, with the
// metadata name (else the base name) as its source. On success it returns the converted map's name
// as the map written; otherwise the reason it left the database out (convert_result.h), with the
// values sqlconvert() gives: refused, database_unopened, unreadable (the tile scan failed, or a
// tile could not be read: no converted map is left), no_ranges, header_too_big, no_memory; or, when
// a write failed, the fault for the driver to end the run with (status 4). Nothing here ends the
// process.
#pragma once

#include <cstdint>
#include <string>

#include "core/files/split_reader.h"
#include "core/run/convert_result.h"
#include "core/run/fault.h"
#include "core/run/options.h"
#include "tiledatabase/convert_hooks.h"

namespace gemftools {

// On done, written (when given) reads the converted map through the files that were written.
ConvertOutcome mbtconvert(const ToolOptions& options, Log& log, const std::string& dbname,
                          const ConvertHooks& hooks, SplitReader* written = nullptr);

}  // namespace gemftools
