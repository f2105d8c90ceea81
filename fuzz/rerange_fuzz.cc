// Fuzzes the re-ranging of a GEMF input as the combiner runs it: gemfrerange() on the bytes written
// as a map's file set, which reads the header, rebuilds the ranges, looks every tile up with
// readtile() and writes the temporary map. Settings byte: bits 0-2 rounds, bits 3-6 density
// (modulo 11), bit 7 dump level 1.
//
// Accepted outcomes: a failure result, a read failure of status 3 (readblob's Fault), or a
// temporary map that the header reader accepts and that holds, at every position of its ranges,
// the tile that readtile() finds in the input there.
#include <cstring>

#include "combiner/gemfrerange.h"
#include "core/files/blobset.h"
#include "core/files/names.h"
#include "core/files/split_reader.h"
#include "core/format/header_reader.h"
#include "core/format/readtile.h"
#include "core/run/options.h"
#include "fuzz/fuzz_support.h"
#include "programs/meldsift_console.h"

using namespace gemftools;

namespace {

void checkcopy(FuzzRun& run, const std::string& input, const std::string& made) {
  SplitReader in, out;
  FUZZ_CHECK(in.open(input, run.log) > 0);
  FUZZ_CHECK(out.open(made, run.log) > 0);
  HeaderRead inread = readheader(in, run.options.apptext);
  HeaderRead outread = readheader(out, run.options.apptext);
  FUZZ_CHECK(!inread.fault && !outread.fault && inread && outread);
  const MapHeader& inhdr = inread.header;
  const MapHeader& outhdr = outread.header;
  Fault fault;
  Blob a, b;
  uint64_t budget = 200000;
  for (uint32_t i = 0; i < outhdr.nranges(); i++) {
    TileRange r = outhdr.range(i);
    FUZZ_CHECK(r.zoom < GEMF_ZOOM_LEVELS);
    bool more = walkpositions(r, budget, [&](uint32_t tx, uint32_t ty) {
      uint32_t la = readtile(in, inhdr, r.zoom, tx, ty, a, fault);
      uint32_t lb = readtile(out, outhdr, r.zoom, tx, ty, b, fault);
      FUZZ_CHECK(!fault && la == lb);
      FUZZ_CHECK(la == 0 || std::memcmp(a.data.get(), b.data.get(), la) == 0);
    });
    if (!more) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MapInput in = parsemapinput(data, size);
  std::string base = scratchdir() + "/g";
  std::string file = writemapset(base, in);
  removeset(base + "@");
  FuzzRun run(true);
  run.options.rounds = in.settings & 7;
  run.options.density = ((in.settings >> 3) & 15) % 11;
  run.log.setdumplevel((in.settings & 0x80) != 0 ? 1 : 0);
  ConvertOutcome made = gemfrerange(run.options, run.log, file, SPLIT_LIMIT);
  int32_t result = resultnumber(made.result());
  if (Fault fault = made.fault()) {
    FUZZ_CHECK(result == resultnumber(ConvertResult::failed) && RunEnd(fault).status() == 3);
    FUZZ_CHECK(!made.written());
    return 0;
  }
  FUZZ_CHECK(result >= 0 && result <= 7 && result != 2);
  if (result != 0) {
    FUZZ_CHECK(!made.written());
    return 0;
  }
  FUZZ_CHECK(made.map() == splitfilename(base + "@", 0));
  checkcopy(run, file, made.map());
  return 0;
}
