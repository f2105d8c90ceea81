#include "engine/tileset_output.h"

#include "containers/pmtiles/pmtiles_writer.h"

namespace gemftools {

TileSetResult<OutputReport> writetileset(TileSource& source, const TileSetOutput& output,
                                         Progress& progress) {
  if (output.kind == ContainerKind::pmtiles) {
    PmtilesWriteReport written;
    PmtilesWriteOptions options{
        .replace = output.replace, .progress = &progress, .report = &written};
    if (TileSetStatus st = writepmtiles(source, output.path, options); !st) return st.error();
    return OutputReport{written.addressedtiles, written.tilebytes};
  }
  return TileSetError{TileSetFailure::unsupported, output.path + ": writing " +
                                                       std::string(containername(output.kind)) +
                                                       " is not available in this build"};
}

}  // namespace gemftools
