// The whole run of Mapmeld: convert every input into a temporary map, read their headers, merge
// their ranges zoom by zoom and write the combined map.
#pragma once

#include <string>

#include <cstdint>

// The split limit of the output map and of the temporary maps of GEMF inputs: SPLIT_LIMIT, unless
// a test lowers it to see split files without writing gigabytes.
extern uint64_t combinesplitlimit;

// Called, when set, after every input is converted and before their headers are read: lets a test
// damage a temporary map in between. Unset in the programs.
extern void (*afterconversions)();

// True when the name's extension (in its last path component) begins with "gemf" in any case.
bool isgemfname(const std::string& name);

// Runs the combiner on the command line and returns its exit status (some failures end the process
// inside with their own status).
int runmapmeld(int argc, const char* const* argv);
