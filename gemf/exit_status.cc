/*
 * Turns the kind of a tile-set failure into the exit status of `gemf`: input trouble gives 3,
 * output trouble 4, lack of memory 1.
 */
#include "gemf/exit_status.h"

namespace gemftools {

GemfExit exitfor(TileSetFailure failure) {
  switch (failure) {
    case TileSetFailure::input_missing:
    case TileSetFailure::input_unreadable:
    case TileSetFailure::input_damaged:
    case TileSetFailure::unsupported:
      return GemfExit::input;
    case TileSetFailure::output_unwritable:
    case TileSetFailure::output_exists:
      return GemfExit::output;
    case TileSetFailure::no_memory:
      return GemfExit::internal;
  }
  // Reached by a value no case lists.
  return GemfExit::internal;
}

}  // namespace gemftools
