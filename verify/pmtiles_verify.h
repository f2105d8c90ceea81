// Verifying a PMTiles archive through its reader (containers/pmtiles/): the header, the root and
// leaf directories and the metadata as the reader decodes and checks them (its refusal is the
// fault, with the place it names), then every tile (tile_check.h).
#pragma once

#include <string>

#include "verify/verify_report.h"
#include "verify/verify_settings.h"

namespace gemftools {

void verifypmtiles(const std::string& path, const VerifySettings& settings, VerifyReport& report);

}  // namespace gemftools
