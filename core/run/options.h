// The settings of a run and the switches that set them, shared by Mapmeld and Mapsift.
//
// parseswitches() fills the run's settings and its log (sink and dump level) from the switches; the
// run then hands them, by reference, to the units that need them. Messages meant for the console go
// to stdout through the run's Console whatever the log's sink is. How the programs end and wait is
// theirs (programs/meldsift_console.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/format/limits.h"
#include "core/run/console.h"
#include "core/run/log.h"

namespace gemftools {

struct ToolOptions {
  int32_t pause;
  int32_t rounds;
  int32_t density;
  int32_t zoomoff[ZOOM_LEVELS];
  char apptext[NAME_SIZE];
  char outname[NAME_SIZE];
  // Set when an -o name did not fit in outname; the combiner refuses to run then.
  bool outnametoolong;
};

// The settings of a run without switches: pause, 5 rounds, density 8, every zoom level kept.
ToolOptions defaultoptions();

// Resets options and log (standard output, dump level 0), applies every switch (an argument
// beginning with "-") and returns the maps: every argument from argv[1] on that is not a switch, in
// order (an empty argument is one). Messages about refused switches go to the log's console. Never
// ends the program.
std::vector<std::string> parseswitches(int argc, const char* const* argv, ToolOptions& options,
                                       Log& log);

}  // namespace gemftools
