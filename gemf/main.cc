// gemf: combines, converts, describes and serves offline tile maps (see gemf_cli.h).
#include <sqlite3.h>

#include "gemf/gemf_cli.h"

int main(int argc, char** argv) {
  // SQLite's count of its memory takes one lock for every allocation of every connection: with a
  // reader on each core, the threads would wait on it. Nothing here reads the count.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  return gemftools::gemfmain(argc, argv);
}
