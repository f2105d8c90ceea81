// `gemf verify MAP`: its options and its run over the verify library (verify/), the report on
// standard output as text or one JSON object, and its statuses: 0 clean, 6 warnings only (the map
// is sound but a named reader of another program cannot read all of it), 7 faults found, 3 the file
// cannot be read at all.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

namespace gemftools {

struct VerifyArgs {
  std::string map;
  bool decode = false;
  bool full = false;
  bool json = false;
  uint32_t limit = 10;
  uint32_t threads = 0;
};

CLI::App* addverifycommand(CLI::App& app, VerifyArgs& args);

// Verifies the map, writes the report to standard output and returns the exit status.
int runverify(const VerifyArgs& args);

}  // namespace gemftools
