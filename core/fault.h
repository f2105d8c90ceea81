// The failures that end a run, handed back from the reads, writes, header parsing and merging up to
// the program's driver, which alone reports them and returns their status (endrun).
//
// Each kind of failure has its exit status here, and its console message is made in one place, by
// the function that names it; the status numbers are those of status.h.
#pragma once

#include <cstdint>
#include <string>

namespace gemftools {

enum class Failure : uint8_t {
  none,
  read_past_end,    // a request runs past the end of the map's files
  read_changed,     // a file of the map changed size while it was read
  read_no_memory,   // no memory for the bytes of a request
  write_failed,     // a write, close or rename of an output file failed
  tiles_lost,       // a split file could not be created: tiles were left out of the map
  merge_no_memory,  // no memory for a merge table of the combiner
  lookup_failed,    // a tile database's lookup cannot be compiled (after its log line; no wait)
  // Ends that the drivers decide themselves, after printing what they print.
  usage,             // status 1
  no_input,          // status 2
  header_no_memory,  // status 5
};

// The exit status of a run that ends with the failure (0 for none).
int failurestatus(Failure kind);

// A failure with the text printed on standard output when the run ends with it ("" for none). A
// default Fault is no failure; it tests true when it holds one.
struct Fault {
  Failure kind = Failure::none;
  std::string message;

  explicit operator bool() const { return kind != Failure::none; }
  int status() const { return failurestatus(kind); }
};

// The failures of a read of bytes [offs, offs + len) of the split file set named set.
Fault readpastend(const char* set, uint64_t offs, uint32_t len);
Fault readchanged(const std::string& file);
Fault readnomemory(uint32_t len, uint64_t offs);

// A failed write of the file; the reason is errno's (EIO when it is 0).
Fault writefailed(const std::string& file);

// Tiles were left out of the map first because lostfile could not be created.
Fault tileslost(const std::string& lostfile, const std::string& file0);

Fault mergenomemory();

// No memory for the n bytes of tile (x, y) at database zoom z of a tile database.
Fault tilenomemory(int n, int z, int x, int y);

// An end of the run whose message, if any, the driver has printed already, and that does not wait.
Fault quietend(Failure kind);

}  // namespace gemftools
