// Re-ranging of a GEMF input: the map is rewritten into its temporary map "<base>@.gemf" with
// ranges rebuilt by the range builder, so that it carries fewer empty slots.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/files/map_writer.h"
#include "core/files/split_reader.h"
#include "core/files/split_writer.h"
#include "core/format/gemf_layout.h"
#include "core/run/convert_result.h"
#include "core/run/options.h"

namespace gemftools {

// Re-ranges the GEMF map named input. Written: the temporary map's file name ("<base>@.gemf").
// Left out: refused (the input has no file, or the output cannot be created), unreadable (the
// header was refused), no_ranges, header_too_big, no_memory, name_too_long (a name or the provider
// does not fit 400 bytes). A read or write that fails is the fault that ends the run.
// The temporary map is split at splitlimit (SPLIT_LIMIT in the programs).
// The provider is the input's own followed by options.apptext; options also give the rounds and the
// density of the new ranges. The steps are reported on log. On done, written (when given) reads the
// temporary map through the files that were written: the combiner never opens it again by name.
ConvertOutcome gemfrerange(const ToolOptions& options, Log& log, const std::string& input,
                           uint64_t splitlimit, SplitReader* written = nullptr);

// Copies the tiles of the new ranges from the input into the output and fills the image's index.
// A read or write that fails sets fault and stops the copy.
void copygemftiles(Console& console, SplitWriter& out, SplitReader& in, const MapHeader& hdr,
                   std::span<const TileRange> ranges, HeaderImage& img, uint64_t& running,
                   Fault& fault);

}  // namespace gemftools
