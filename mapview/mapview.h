// The Mapview program: opens the maps named on its command line, serves them until Ctrl-C and
// returns its exit status.
//
// Exit statuses: 0 after Ctrl-C (or SIGTERM), and after --help and --version; 1 no map named or a
// switch with a bad value; 2 a map that cannot be opened or whose header is refused; 5 the address
// cannot be listened on. Failures print their message on standard output, then "Press enter" and
// wait for Enter (a closed input ends the wait), as the other programs do. The statuses are named
// in programs/exit_status.h, and everything printed goes through the run's Console.
#pragma once

namespace gemftools {

int mapview(int argc, const char* const* argv);

// The version, as the build defines it.
const char* mapviewversion();

}  // namespace gemftools
