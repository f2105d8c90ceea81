// Mapmeld: combines GEMF maps and sqlitedb tile databases into one GEMF map.
#include "combiner/driver.h"
#include "combiner/mapmeld_help.h"
#include "core/helpversion.h"

int main(int argc, char** argv) {
  using namespace gemftools;
  if (auto status = answerinforequest(argc, argv, "Mapmeld", mapmeldhelp())) return *status;
  return runmapmeld(argc, argv);
}
