// The whole run of Mapmeld: convert every input into a temporary map, read their headers, merge
// their ranges zoom by zoom and write the combined map.
#pragma once

#include <cstdint>
#include <string>

#include "core/files/blobset.h"

namespace gemftools {

// What a test may change in a run; the program runs with the defaults.
struct MapmeldHooks {
  // The split limit of the output map, of the temporary maps of GEMF inputs and of the converted
  // maps of tile databases: lowered by a test to see split files without writing gigabytes.
  uint64_t splitlimit = SPLIT_LIMIT;
  // Called, when set, after every input is converted and before their headers are read: lets a
  // test damage a temporary map in between.
  void (*afterconversions)() = nullptr;
};

// Runs the combiner on the command line and returns its exit status. A run owns its settings, log
// and state: it may be run again in the same process.
int runmapmeld(int argc, const char* const* argv, const MapmeldHooks& hooks = {});

}  // namespace gemftools
