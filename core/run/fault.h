// The failures that end a run, handed back from the reads, writes, header parsing and merging up to
// the program's driver, which alone reports them and decides how the program ends.
//
// Each kind of failure has its description made in one place, by the function that names it. The
// description says what failed, in the words the programs print; how a program ends on it (its
// exit status, the prompt it adds, whether it waits) is the program's own (programs/).
#pragma once

#include <cstdint>
#include <string>

namespace gemftools {

enum class Failure : uint8_t {
  none,
  read_past_end,    // a request runs past the end of the map's files
  read_changed,     // a file of the map changed size while it was read
  read_no_memory,   // no memory for the bytes of a request
  tile_no_memory,   // no memory for a tile of a tile database
  write_failed,     // a write, close or rename of an output file failed
  tiles_lost,       // a split file could not be created: tiles were left out of the map
  merge_no_memory,  // no memory for a merge table of the combiner
  lookup_failed,    // a tile database's lookup cannot be compiled (said on the log)
  tile_unreadable,  // an MBTiles tile cannot be read again (said on the log): not converted
};

// A failure with its description ("" when the log has said it already). A default Fault is no
// failure; it tests true when it holds one.
struct Fault {
  Failure kind = Failure::none;
  std::string message;

  explicit operator bool() const { return kind != Failure::none; }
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

// A tile database's tile lookup cannot be compiled, or an MBTiles tile cannot be read again; their
// messages are on the log.
Fault lookupfailed();
Fault tileunreadable();

}  // namespace gemftools
