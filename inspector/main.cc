// Mapsift: checks one GEMF map (see inspector.h).
#include <csignal>

#include "inspector/inspector.h"
#include "inspector/mapsift_help.h"
#include "programs/helpversion.h"

int main(int argc, char** argv) {
  using namespace gemftools;
  // A reader that closes the pipe early (| head) makes the writes of the report fail with EPIPE,
  // which the run reports (status 4) instead of dying by the signal.
  std::signal(SIGPIPE, SIG_IGN);
  if (auto status = answerinforequest(argc, argv, "Mapsift", mapsifthelp())) return *status;
  return mapsift(argc, argv);
}
