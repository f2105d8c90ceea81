// Writing a tile source into any container other than GEMF (whose maps are planned in full by the
// engine itself, gemf_output.h): the container's own writer, chosen by kind.
#pragma once

#include <cstdint>
#include <string>

#include "containers/container_kind.h"
#include "containers/tileset.h"
#include "engine/progress.h"

namespace gemftools {

struct TileSetOutput {
  std::string path;
  ContainerKind kind = ContainerKind::mbtiles;
  bool replace = false;
  uint32_t threads = 1;
  uint64_t splitsize = 2000000000;
  bool osmand = false;  // sqlitedb in OsmAnd's form
  bool tms = false;     // folders: rows counted from the south
};

struct OutputReport {
  uint64_t tiles = 0;
  uint64_t bytes = 0;
};

TileSetResult<OutputReport> writetileset(TileSource& source, const TileSetOutput& output,
                                         Progress& progress);

}  // namespace gemftools
