// Mapsift: checks one GEMF map (see inspector.h).
#include "core/helpversion.h"
#include "inspector/inspector.h"
#include "inspector/mapsift_help.h"

int main(int argc, char** argv) {
  using namespace gemftools;
  if (auto status = answerinforequest(argc, argv, "Mapsift", mapsifthelp())) return *status;
  return mapsift(argc, argv);
}
