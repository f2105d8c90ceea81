/*
 * Picks the check by what detectcontainer() makes of the path and returns the one report that
 * check has filled. Failures come back in the report too: a folder, or a path whose container
 * cannot be told, gives an unreadable one.
 */
#include "verify/verify.h"

#include <algorithm>
#include <cctype>

#include "engine/convert.h"
#include "verify/database_verify.h"
#include "verify/gemf_verify.h"
#include "verify/pmtiles_verify.h"

namespace gemftools {

namespace {

// A name whose extension begins with "gemf", in any case.
bool gemfname(const std::string& path) {
  size_t dot = path.find_last_of("./");
  // The last dot must come after the last slash: roads.GEMF-1 gives gemf and passes,
  // maps.gemf/tiles does not.
  if (dot == std::string::npos || path[dot] != '.') return false;
  std::string ext = path.substr(dot + 1, 4);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == "gemf";
}

}  // namespace

VerifyReport verifytileset(const std::string& path, const VerifySettings& settings) {
  VerifyReport report(path, settings.limit);
  TileSetResult<ContainerKind> kind = detectcontainer(path);
  if (!kind) {
    // Only damaged input gets this second chance by name; with other failures the name does not
    // count.
    if (kind.error().kind == TileSetFailure::input_damaged && gemfname(path)) {
      verifygemf(path, settings, report);
    } else {
      report.unreadable(kind.error().message);
    }
    return report;
  }
  switch (kind.value()) {
    case ContainerKind::gemf:
      verifygemf(path, settings, report);
      break;
    case ContainerKind::mbtiles:
    case ContainerKind::sqlitedb:
      verifydatabase(path, kind.value(), settings, report);
      break;
    case ContainerKind::pmtiles:
      verifypmtiles(path, settings, report);
      break;
    case ContainerKind::folder:
      report.unreadable(path + ": a tile folder; folders are not verified");
      break;
  }
  return report;
}

}  // namespace gemftools
