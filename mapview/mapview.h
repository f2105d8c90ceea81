// The Mapview program: opens the maps named on its command line, serves them until Ctrl-C and
// returns its exit status.
//
// Exit statuses: 0 after Ctrl-C (or SIGTERM), and after --help and --version; 1 no map named or a
// switch with a bad value; 2 a map that cannot be opened or whose header is refused; 5 the address
// cannot be listened on. Failures print their message on standard output, then "Press enter" and
// wait for Enter (a closed input ends the wait), as the other programs do. The statuses are named
// in programs/exit_status.h, and everything printed goes through the run's Console.
#pragma once

#include <string>

#include "core/run/console.h"
#include "programs/exit_status.h"

namespace gemftools {

int mapview(int argc, const char* const* argv);

struct ViewOptions;

// What serving ended with: VIEW_EXIT_OK after Ctrl-C (or SIGTERM), else the status of the failure
// and its message (nothing printed, nothing waited for).
struct ServeOutcome {
  int status = VIEW_EXIT_OK;
  std::string error;
};

// Opens the maps of options, serves them until Ctrl-C and says so on standard output through the
// run's console: a line per map when describe is set, the address to open, "Stopped." at the end.
// Mapview's run and `gemf serve` both go through it.
ServeOutcome servemaps(const ViewOptions& options, bool describe, Console& console);

// The version, as the build defines it.
const char* mapviewversion();

}  // namespace gemftools
