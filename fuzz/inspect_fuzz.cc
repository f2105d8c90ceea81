// Fuzzes the inspector's whole run, in process: mapsift() on the bytes written as a map's file set
// (one file, or two split at a chosen position), with the report on the log.
//
// Settings byte: bits 0-1 the dump level (-d0 .. -d3, the traces of every read), bit 2 an -a text.
// Accepted outcomes: status 0 (a report), 2 (a refused header), or 3 (a read that failed inside
// readblob: a tile or an index past the end of the files).
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "inspector/inspector.h"

using namespace gemftools;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MapInput in = parsemapinput(data, size);
  std::string file = writemapset(scratchdir() + "/i", in);
  std::string dump = "-d" + std::to_string(in.settings & 3);
  std::vector<const char*> argv = {"Mapsift", file.c_str(), "-p", dump.c_str()};
  if ((in.settings & 4) != 0) argv.push_back("-aFuzz");
  int status = mapsift(static_cast<int>(argv.size()), argv.data());
  FUZZ_CHECK(status == 0 || status == 2 || status == 3);
  return 0;
}
