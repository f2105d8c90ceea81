// `gemf verify`: the check of a whole tile set before it is copied to a device. The container is
// told by the file's content (a file named .gemf whose header is damaged is still checked as a GEMF
// map); GEMF maps, MBTiles and sqlitedb databases and PMTiles archives are checked, each by its
// own unit, into one report (verify_report.h).
#pragma once

#include <string>

#include "verify/verify_report.h"
#include "verify/verify_settings.h"

namespace gemftools {

VerifyReport verifytileset(const std::string& path, const VerifySettings& settings);

}  // namespace gemftools
