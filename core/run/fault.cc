/*
 * Pairs each Failure kind with its finished text and prints nothing itself; apart from
 * writefailed(), which also reads errno, the text depends on the arguments alone.
 */
#include "core/run/fault.h"

#include <cerrno>
#include <cstring>

namespace gemftools {

Fault readpastend(const char* set, uint64_t offs, uint32_t len) {
  // Offset and length stay apart in the text, so 20 bytes at 100 read "requested 100+20"; the sum
  // is not formed and cannot overflow.
  return Fault{Failure::read_past_end, std::string("readblob, file ") + set +
                                           " too short, requested " + std::to_string(offs) + "+" +
                                           std::to_string(len) + "\n"};
}

Fault readchanged(const std::string& file) {
  return Fault{Failure::read_changed, "readblob, file " + file + " changed while read\n"};
}

Fault readnomemory(uint32_t len, uint64_t offs) {
  return Fault{Failure::read_no_memory,
               "readblob, out of memory " + std::to_string(len) + " at " + std::to_string(offs)};
}

// Must be called right after the failed operation, since another library call in between may
// change errno and with it the reason given.
Fault writefailed(const std::string& file) {
  return Fault{Failure::write_failed, "Cannot write " + file + ": " +
                                          std::strerror(errno != 0 ? errno : EIO) +
                                          "\nThe map is incomplete"};
}

Fault tileslost(const std::string& lostfile, const std::string& file0) {
  return Fault{
      Failure::tiles_lost,
      "Cannot create " + lostfile + ": tiles were left out, the map " + file0 + " is incomplete"};
}

Fault mergenomemory() { return Fault{Failure::merge_no_memory, "Combine, out of memory"}; }

Fault tilenomemory(int n, int z, int x, int y) {
  return Fault{Failure::tile_no_memory, "sqltile, out of memory " + std::to_string(n) + " at " +
                                            std::to_string(z) + "," + std::to_string(x) + "," +
                                            std::to_string(y)};
}

// The empty text means that nothing is left to print; the Fault still tests true through its kind.
Fault lookupfailed() { return Fault{Failure::lookup_failed, ""}; }

Fault tileunreadable() { return Fault{Failure::tile_unreadable, ""}; }

}  // namespace gemftools
