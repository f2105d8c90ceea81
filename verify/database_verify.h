// Verifying an MBTiles or sqlitedb database: SQLite's own check of the file (quick_check, or
// integrity_check when asked for the full one), the rows of the tiles table that are no tile
// (coordinates outside their level's grid or not whole numbers, empty or NULL images), positions
// held by more than one row, and every tile (tile_check.h). A read that fails part way (a damaged
// page) is a fault that says how far the rows were read.
#pragma once

#include <string>

#include "containers/container_kind.h"
#include "verify/verify_report.h"
#include "verify/verify_settings.h"

namespace gemftools {

void verifydatabase(const std::string& path, ContainerKind kind, const VerifySettings& settings,
                    VerifyReport& report);

}  // namespace gemftools
