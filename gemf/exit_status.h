// The exit statuses of `gemf`, one set for every subcommand, and the one place where a tile-set
// failure becomes a status.
#pragma once

#include "containers/tileset.h"

namespace gemftools {

enum class GemfExit : int {
  ok = 0,
  internal = 1,  // a failure not covered below: no memory, an internal error
  usage = 2,     // the command line is wrong: nothing was done
  input = 3,     // an input is missing, unreadable, damaged or of a kind that is not read
  output = 4,    // the output cannot be written (exists without -f, disk full, I/O error), the
                 // results cannot be written to standard output, or the server cannot listen
  partial = 5,   // the output is written, but some inputs were left out (--skip-bad)
};

inline int exitcode(GemfExit e) { return static_cast<int>(e); }

GemfExit exitfor(TileSetFailure failure);

}  // namespace gemftools
