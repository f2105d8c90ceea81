// Re-ranging of a GEMF input: the map is rewritten into its temporary map "<base>@.gemf" with
// ranges rebuilt by the range builder, so that it carries fewer empty slots.
#pragma once

#include <cstdint>
#include <span>

#include "core/convert_result.h"
#include "core/gemf_layout.h"
#include "core/map_writer.h"
#include "core/options.h"
#include "core/split_reader.h"
#include "core/split_writer.h"

namespace gemftools {

// namebuf: a NAME_SIZE buffer holding the input's name. On done it holds the temporary map's name.
// The other results: refused (the input has no file, or the output cannot be created), unreadable
// (the header was refused), no_ranges, header_too_big, no_memory, name_too_long (a name or the
// provider does not fit 400 bytes).
// The temporary map is split at splitlimit (SPLIT_LIMIT in the programs). A read or write that
// fails sets fault, which ends the run, and returns failed.
// The provider is the input's own followed by options.apptext; options also give the rounds and the
// density of the new ranges. The steps are reported on log. On done, written (when given) reads the
// temporary map through the files that were written: the combiner never opens it again by name.
ConvertResult gemfrerange(const ToolOptions& options, Log& log, char* namebuf, uint64_t splitlimit,
                          Fault& fault, SplitReader* written = nullptr);

// Copies the tiles of the new ranges from the input into the output and fills the image's index.
// A read or write that fails sets fault and stops the copy.
void copygemftiles(Console& console, SplitWriter& out, SplitReader& in, const MapHeader& hdr,
                   std::span<const TileRange> ranges, HeaderImage& img, uint64_t& running,
                   Fault& fault);

}  // namespace gemftools
