// Combining tile sets into one map, without intermediate files.
//
// Every input is read where it lies: a GEMF map's ranges are rebuilt in memory and its tiles read
// from the map itself; a database's tiles are read from the database. The output is planned in
// full (ranges, index, every tile's length and address) before a tile is copied, so that the copy
// runs on several threads with positioned writes, and memory follows the inputs' headers, indexes
// and grids, never their tiles.
//
// For a GEMF output the result is the map that Mapmeld makes of the same inputs and settings: the
// same ranges in the same order and the same tile at every position (where inputs overlap, the
// later input on the list supplies the tile).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "containers/container_kind.h"
#include "containers/tileset.h"
#include "engine/progress.h"

namespace gemftools {

struct CombineSettings {
  std::vector<std::string> inputs;  // in order: a later input supplies the tile where they overlap
  std::string output;
  std::optional<ContainerKind> format;  // else from the output's name
  bool replace = false;                 // an existing output may be replaced
  bool skipbad = false;  // an input that cannot be read is left out instead of ending the run
  int32_t rounds = 5;    // range rebuilding rounds, as Mapmeld's -r
  int32_t density = 8;   // in tenths (8: 80 %), as Mapmeld's -s
  std::optional<std::string> name;     // the output's provider or name; else the first input's
  std::vector<uint32_t> excludezooms;  // zoom levels left out
  uint64_t splitsize = 2000000000;     // GEMF: every split file stays below this many bytes
  uint32_t threads = 0;                // 0: one per core
};

struct SkippedInput {
  std::string name;
  TileSetError why;
};

struct CombineReport {
  uint64_t tiles = 0;                 // tiles written
  uint64_t bytes = 0;                 // their bytes
  std::vector<SkippedInput> skipped;  // inputs left out (skipbad)
  std::vector<std::string> notes;     // what the user should know (levels left out, rows dropped)
};

// Writes the combination, or fails before anything is under the output's name.
TileSetResult<CombineReport> combinetilesets(const CombineSettings& settings, Progress& progress);

}  // namespace gemftools
