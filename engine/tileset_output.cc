#include "engine/tileset_output.h"

namespace gemftools {

TileSetResult<OutputReport> writetileset(TileSource& source, const TileSetOutput& output,
                                         Progress& progress) {
  (void)source;
  (void)progress;
  return TileSetError{TileSetFailure::unsupported, output.path + ": writing " +
                                                       std::string(containername(output.kind)) +
                                                       " is not available in this build"};
}

}  // namespace gemftools
