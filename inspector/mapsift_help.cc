/*
 * Supplies the help text as one constant string, which main hands to answerinforequest before
 * mapsift runs.
 */
#include "inspector/mapsift_help.h"

namespace gemftools {

std::string_view mapsifthelp() {
  // The adjacent literals join into one with static storage, so the returned view stays valid for
  // the whole run. Each text line needs its own \n, since breaks in the source add none.
  return "Usage: Mapsift MAP.gemf [SWITCH...]\n"
         "Checks one GEMF map: prints its provider, its ranges and the size of its split\n"
         "files, reads every tile and counts the PNG, JPEG, empty and unknown tiles, range\n"
         "by range and in total. The map is the first argument; it is only read.\n"
         "\n"
         "  -l         write the report to MAP_@.txt, MAP being the map's name less its\n"
         "             extension\n"
         "  -l-        write no report\n"
         "  -p         end without waiting for Enter after a complete report\n"
         "  -dN        trace the split files opened (N > 1) and every read (N > 2)\n"
         "  -aTEXT     show <TEXT> behind the provider name; repeatable\n"
         "  --help     show this help and end\n"
         "  --version  show the version and end\n"
         "\n"
         "The other switches of Mapmeld are accepted and have no effect. See Mapsift(1).\n";
}

}  // namespace gemftools
