// Support shared by the fuzz targets: the settings and log of one input's run, a scratch folder for
// the files the readers open, and the map inputs' control bytes.
//
// Every run the targets make returns its result (the programs' whole runs return their exit
// status), so a target calls them in process; each input gets settings and a log of its own, as a
// run of a program would, with nothing left over from the input before.
//
// Map inputs (every target but the tile database one) begin with CONTROL_BYTES control bytes:
//   byte 0: settings for the target (rounds, density, dump level; see each target)
//   byte 1: bit 0 set: split the map into two files; bit 1 set: pass no provider buffer
//   bytes 2-3: big-endian split position, taken modulo the map's length + 1
// The rest is the map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/run/console.h"
#include "core/run/log.h"
#include "core/run/options.h"

inline constexpr size_t CONTROL_BYTES = 4;

// A folder of this process for the files a target writes, made on first use and removed at exit.
const std::string& scratchdir();

// Removes base.gemf, base.gemf-1 .. base.gemf-7 where they exist.
void removeset(const std::string& base);

// Writes bytes as a file, creating or emptying it.
void putfile(const std::string& file, std::span<const uint8_t> bytes);

// The bytes of a file (none when it cannot be read).
std::vector<uint8_t> readwhole(const std::string& file);

// A map input split into its control bytes and the map.
struct MapInput {
  uint8_t settings = 0;
  bool split = false;
  bool noprovider = false;
  size_t splitat = 0;
  std::span<const uint8_t> map;
};
MapInput parsemapinput(const uint8_t* data, size_t size);

// Writes the map as the set base.gemf (and base.gemf-1 when split), after removing every file of
// an earlier set of that base name. Returns the name of the first file.
std::string writemapset(const std::string& base, const MapInput& in);

// The settings, console and log of one input's run: those of a run without switches but -p (no
// waits), and -l- (no log) unless logged is set.
struct FuzzRun {
  explicit FuzzRun(bool logged);
  FuzzRun(const FuzzRun&) = delete;
  FuzzRun& operator=(const FuzzRun&) = delete;

  gemftools::Console console;
  gemftools::Log log{console};
  gemftools::ToolOptions options;
};

// Calls visit(x, y) for each position of a rectangle with inclusive bounds (min_x..max_x,
// min_y..max_y), x outer, taking one from budget for each. Returns false, having stopped, once the
// budget is spent; a check shares one budget among its rectangles, so that a map of huge ranges is
// checked in bounded time.
template <class Rect, class Visit>
bool walkpositions(const Rect& r, uint64_t& budget, Visit&& visit) {
  for (uint64_t x = r.min_x; x <= r.max_x; x++) {
    for (uint64_t y = r.min_y; y <= r.max_y; y++) {
      if (budget == 0) return false;
      budget--;
      visit(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
    }
  }
  return true;
}

// Ends the fuzzer's run with a report when a property fails.
[[noreturn]] void propertyfailed(const char* what);
#define FUZZ_CHECK(cond)                                \
  do {                                                  \
    if (!(cond)) propertyfailed(#cond " at " __FILE__); \
  } while (0)
