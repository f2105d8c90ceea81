// Converting one tile set into another container.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "containers/container_kind.h"
#include "containers/tileset.h"
#include "engine/progress.h"
#include "engine/selection.h"

namespace gemftools {

struct ConvertSettings {
  std::string input;
  std::string output;
  std::optional<ContainerKind> format;  // else from the output's name
  bool replace = false;
  bool osmand = false;  // sqlitedb output in OsmAnd's form
  bool tms = false;     // folders: rows counted from the south
  uint64_t splitsize = 2000000000;
  uint32_t threads = 0;
  Selection selection;                // what of the input goes in
  std::optional<uint32_t> overviews;  // as in CombineSettings
  int32_t jpegquality = 85;
  bool skipbadtiles = false;  // a damaged input: the tiles that cannot be read are left out
};

struct ConvertReport {
  uint64_t tiles = 0;
  uint64_t bytes = 0;
  std::vector<std::string> notes;
  uint64_t overviewtiles = 0;
  uint64_t losttiles = 0;  // skipbadtiles: the input's tiles that could not be read
};

TileSetResult<ConvertReport> converttileset(const ConvertSettings& settings, Progress& progress);

struct OpenSettings {
  // Zoom levels that need not be read (a database's scan passes them over); callers leave them out
  // themselves.
  std::span<const uint32_t> excludedzooms;
  bool tms = false;  // a folder's rows count from the south
  // Threads a database's scan may read on at once (DatabaseSource).
  uint32_t threads = 1;
};

// Opens any tile set, its container told by its content: a GEMF map by its header (not only its
// name), MBTiles and sqlitedb databases by their tables, PMTiles by its magic, a folder of z/x/y.
TileSetResult<std::unique_ptr<TileSource>> opentileset(const std::string& path,
                                                       const OpenSettings& settings = {});

// The container of the tile set at path, told by its content.
TileSetResult<ContainerKind> detectcontainer(const std::string& path);

}  // namespace gemftools
