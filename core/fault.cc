/*
 * Builds the Fault values that end a run and maps each kind to its exit status. The builders only
 * compose text; nothing is printed and no process ends here, so the Fault has to be passed up to a
 * caller that acts on it. Fault::status() goes through failurestatus, so the status of a kind is
 * decided in that one switch.
 */
#include "core/fault.h"

#include <cerrno>
#include <cstring>

#include "core/status.h"

namespace gemftools {

int failurestatus(Failure kind) {
  switch (kind) {
    case Failure::none:
      return EXIT_OK;
    case Failure::read_past_end:
    case Failure::read_changed:
    case Failure::read_no_memory:
      return EXIT_READ;
    case Failure::write_failed:
    case Failure::tiles_lost:
      return EXIT_WRITE;
    case Failure::merge_no_memory:
      return EXIT_MERGE_MEM;
    case Failure::lookup_failed:
      return EXIT_USAGE;
    case Failure::usage:
      return EXIT_USAGE;
    case Failure::no_input:
      return EXIT_NO_INPUT;
    case Failure::header_no_memory:
      return EXIT_HEADER_MEM;
  }
  // The switch has no default, so a compiler can warn when a new kind is left out; a value outside
  // the enumerators ends here.
  return EXIT_USAGE;
}

Fault readpastend(const char* set, uint64_t offs, uint32_t len) {
  return Fault{Failure::read_past_end, std::string("readblob, file ") + set +
                                           " too short, requested " + std::to_string(offs) + "+" +
                                           std::to_string(len) + "\n. Press enter"};
}

Fault readchanged(const std::string& file) {
  return Fault{Failure::read_changed,
               "readblob, file " + file + " changed while read\n. Press enter"};
}

Fault readnomemory(uint32_t len, uint64_t offs) {
  return Fault{Failure::read_no_memory, "readblob, out of memory " + std::to_string(len) + " at " +
                                            std::to_string(offs) + ". Press enter"};
}

// errno is read in here, so the call must come before anything that could overwrite it. The
// fallback to EIO keeps the text from reporting success as the reason.
Fault writefailed(const std::string& file) {
  return Fault{Failure::write_failed, "Cannot write " + file + ": " +
                                          std::strerror(errno != 0 ? errno : EIO) +
                                          "\nThe map is incomplete. Press enter\n"};
}

Fault tileslost(const std::string& lostfile, const std::string& file0) {
  return Fault{Failure::tiles_lost, "Cannot create " + lostfile +
                                        ": tiles were left out, the map " + file0 +
                                        " is incomplete. Press enter\n"};
}

Fault mergenomemory() {
  return Fault{Failure::merge_no_memory, "Combine, out of memory. Press enter"};
}

Fault tilenomemory(int n, int z, int x, int y) {
  return Fault{Failure::read_no_memory, "sqltile, out of memory " + std::to_string(n) + " at " +
                                            std::to_string(z) + "," + std::to_string(x) + "," +
                                            std::to_string(y) + ". Press enter\n"};
}

// The empty message does not make this a non-failure: a Fault tests true by its kind, so only
// Failure::none would give false.
Fault quietend(Failure kind) { return Fault{kind, ""}; }

}  // namespace gemftools
