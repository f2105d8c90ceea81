// Support shared by the fuzz targets: ending the process becomes a return, a scratch folder for the
// files the readers open, and the map inputs' control bytes.
//
// Reads, writes, header parsing and the tile database conversions hand their failures back as a
// Fault, but the inspector's whole run ends the process on one (status 3 for a read past the end of
// the files). To libFuzzer an exit() inside the target is a failure, so the one target that reaches
// it (inspect_fuzz) is linked with -Wl,--wrap=exit (exit_wrap.cc): while a target runs,
// exit(status) throws ProgramEnded{status}, which runended() catches. The frames in between are
// unwound, so every buffer, file and statement is released as on any other path and the leak
// checker stays meaningful. Outside a target, exit() is the real one.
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

inline constexpr size_t CONTROL_BYTES = 4;

struct ProgramEnded {
  int status;
};

// Runs f(); returns -1 when it returned, or the status it ended the process with.
template <class F>
int runended(F&& f);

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

// Resets the settings as a run without switches would (then -p and -l- are applied: no waits, and
// no log unless verbose), so that every input starts from the same state.
void resetsettings(bool log);

// Ends the fuzzer's run with a report when a property fails.
[[noreturn]] void propertyfailed(const char* what);
#define FUZZ_CHECK(cond)                                \
  do {                                                  \
    if (!(cond)) propertyfailed(#cond " at " __FILE__); \
  } while (0)

namespace fuzzdetail {
extern int depth;
}

template <class F>
int runended(F&& f) {
  fuzzdetail::depth++;
  try {
    f();
  } catch (const ProgramEnded& e) {
    fuzzdetail::depth--;
    return e.status;
  }
  fuzzdetail::depth--;
  return -1;
}
