/*
 * Supplies the help text as one constant string, which main() hands to answerinforequest() before
 * a run can start.
 */
#include "combiner/mapmeld_help.h"

namespace gemftools {

// The view points into a string literal, which lives as long as the program, so callers may keep
// it without copying.
std::string_view mapmeldhelp() {
  // The adjacent literals join into one string, so each line needs its own \n. Numbers here are
  // plain text: "up to ten" repeats MAX_INPUTS, and nothing updates it or the stated defaults when
  // the code changes, so edit them together.
  return "Usage: Mapmeld MAP... [SWITCH...]\n"
         "Combines up to ten GEMF maps and tile databases into one GEMF map.\n"
         "A name whose extension begins with \"gemf\" (in any case) is a GEMF map, every\n"
         "other name a tile database: MBTiles when its tables say so, else sqlitedb.\n"
         "Maps and switches may stand in any order;\n"
         "a switch's value follows its letter directly (-s6, not -s 6).\n"
         "\n"
         "  -oNAME     write the output map to NAME.gemf (its extension is dropped);\n"
         "             default: the first temporary map's base name followed by \"_\"\n"
         "  -zN        leave zoom level N (0..19) out of every tile database; repeatable\n"
         "             (MBTiles levels 20..32 are always kept)\n"
         "  -aTEXT     append <TEXT> to the output's provider name; repeatable\n"
         "  -rN        rounds of empty-area removal (default 5)\n"
         "  -sN        desired density of the ranges, 0..10 tenths (default 8)\n"
         "  -l         write the log to FIRST_@.txt, FIRST being the first argument\n"
         "             less its extension\n"
         "  -l-        write no log\n"
         "  -p         end without waiting for Enter after a successful run\n"
         "  -d, -dN    dump the range tables (N > 1: per-tile traces, N > 2: every read)\n"
         "  --help     show this help and end\n"
         "  --version  show the version and end\n"
         "\n"
         "Each GEMF input city.gemf leaves a temporary map city@.gemf, each tile\n"
         "database city.sqlitedb or city.mbtiles a converted map city.gemf beside it.\n"
         "See Mapmeld(1).\n";
}

}  // namespace gemftools
