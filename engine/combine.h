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
#include <string_view>
#include <vector>

#include "containers/container_kind.h"
#include "containers/tileset.h"
#include "engine/progress.h"
#include "engine/selection.h"

namespace gemftools {

// How an input's tiles meet those of the inputs before it where both have a tile.
enum class OverlapRule : uint8_t {
  replace,  // its tile replaces the one below (the default, as in Mapmeld)
  keep,     // the tile below is kept: the input only fills positions the inputs before leave empty
  // A PNG or WebP tile with transparency is composited over the tile below (alpha "over"); an
  // opaque tile or a JPEG replaces it.
  blend,
};

// "replace", "keep", "blend"; nothing for any other word.
std::optional<OverlapRule> overlapfromname(std::string_view name);

// What applies to one input only.
struct InputOptions {
  Selection selection;                 // what of the input goes in, besides the run's selection
  std::optional<OverlapRule> overlap;  // else the run's rule
};

struct CombineSettings {
  std::vector<std::string> inputs;  // in order: a later input supplies the tile where they overlap
  // Empty, or one for each input.
  std::vector<InputOptions> inputoptions;
  Selection selection;  // what of every input goes in
  OverlapRule overlap = OverlapRule::replace;
  bool blendwebp = false;  // blended tiles encoded as lossless WebP instead of PNG
  // Overviews: the missing tiles of the levels from this one up to the deepest made from the four
  // tiles below them, level by level.
  std::optional<uint32_t> overviews;
  int32_t jpegquality = 85;  // JPEG tiles made for overviews
  std::string output;
  std::optional<ContainerKind> format;  // else from the output's name
  bool replace = false;                 // an existing output may be replaced
  bool skipbad = false;  // an input that cannot be read is left out instead of ending the run
  int32_t rounds = 5;    // range rebuilding rounds, as Mapmeld's -r
  int32_t density = 8;   // in tenths (8: 80 %), as Mapmeld's -s
  std::optional<std::string> name;     // the output's provider or name; else the first input's
  std::vector<uint32_t> excludezooms;  // zoom levels left out
  uint64_t splitsize = 2000000000;     // GEMF: every split file stays below this many bytes
  bool osmand = false;                 // sqlitedb output in OsmAnd's form
  bool tms = false;                    // folder output with rows counted from the south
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
  uint64_t blended = 0;               // tiles composited from overlapping inputs
  uint64_t overviewtiles = 0;         // tiles made for lower levels
};

// The container an output is written in: format, else the one its name asks for; a name that asks
// for none fails (nothing is guessed).
TileSetResult<ContainerKind> outputkind(const std::optional<ContainerKind>& format,
                                        const std::string& output);

// Refuses an output that would replace one of the inputs (any file of a GEMF output's set), and
// an existing output unless replace.
TileSetStatus checkoutput(const std::string& output, ContainerKind kind,
                          const std::vector<std::string>& inputs, bool replace);

// Writes the combination, or fails before anything is under the output's name.
TileSetResult<CombineReport> combinetilesets(const CombineSettings& settings, Progress& progress);

}  // namespace gemftools
