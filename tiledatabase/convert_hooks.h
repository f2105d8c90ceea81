// What a caller may change in a tile database conversion: the programs convert with the defaults,
// and tests lower or switch them to see paths that real maps reach only at gigabytes.
#pragma once

#include <cstdint>

#include "core/files/blobset.h"

namespace gemftools {

struct ConvertHooks {
  // The split limit given to the converted map's files, which its header must also stay below.
  uint64_t splitlimit = SPLIT_LIMIT;
  // False makes every scan of a sqlitedb database's tiles the full-row one (tilescan.h).
  bool narrowscan = true;
  // True builds a sqlitedb database's grid from its first, full-row scan alone (gridfromonepass):
  // one read of the database instead of two, for a caller that can afford the grid's growth.
  bool onepass = false;
  // The one pass read on this many connections at once, each a share of the rows by rowid, where
  // that gives the rows of the scan on the conversion's connection, in its order and version (a
  // rollback-journal database; tiledb_reader.cc); 1 reads on that connection alone.
  uint32_t scanconnections = 1;
};

}  // namespace gemftools
