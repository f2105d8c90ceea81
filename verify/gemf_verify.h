// Verifying a GEMF map: the set of split files (in sequence, no stray later file), the header
// (fixed fields, sources, ranges inside their level's grid, ranges of one source that overlap), the
// index (every entry inside the tile bytes, within one file, no entry overlapping another tile's
// bytes), every tile (tile_check.h, on all cores) and what other readers cannot read
// (reader_compat.h). The header is read by the one header parser (core/header_reader.h); where it
// refuses the header, the refusal is a fault and the parts it could not vouch for are checked
// through the parser's pieces.
#pragma once

#include <string>

#include "verify/verify_report.h"
#include "verify/verify_settings.h"

namespace gemftools {

void verifygemf(const std::string& path, const VerifySettings& settings, VerifyReport& report);

}  // namespace gemftools
