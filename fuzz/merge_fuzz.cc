// Fuzzes the cross-map merge and the tile lookup: Combine() over the headers of one or two maps
// (the map bytes cut in two at the split position when the split flag is set), then gettile() at
// the positions of every output range. Settings byte: density (modulo 11).
//
// Checked: every gathered range lies inside a live entry of its zoom; the tables' tile counts are
// the sums over their live entries; and gettile() returns, at every position, the tile of the last
// input that has a range of that zoom holding the position (found here by a plain scan of the
// headers), or none when no input has one.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "combiner/inputs.h"
#include "combiner/merge.h"
#include "core/files/blobset.h"
#include "core/files/split_reader.h"
#include "core/format/header_reader.h"
#include "core/format/readtile.h"
#include "core/run/options.h"
#include "fuzz/fuzz_support.h"
#include "programs/meldsift_console.h"

using namespace gemftools;

namespace {

// One combine: its inputs and merge tables, made afresh for every fuzz input.
struct MergeState {
  CombineInputs in;
  MergeTables tables;
};

bool holds(const TileRange& r, uint32_t x, uint32_t y) {
  return r.min_x <= x && x <= r.max_x && r.min_y <= y && y <= r.max_y;
}

// The last input with a range of zoom z that holds (x, y), or -1.
int32_t lastinput(const MergeState& state, uint32_t z, uint32_t x, uint32_t y) {
  for (int32_t j = state.in.ninputs - 1; j >= 0; j--) {
    for (uint32_t k = 0; k < state.in.inhdrs[j].nranges(); k++) {
      TileRange r = state.in.inhdrs[j].range(k);
      if (r.zoom == z && holds(r, x, y)) return j;
    }
  }
  return -1;
}

void checktables(const MergeState& state) {
  for (uint32_t z = 0; z < GEMF_ZOOM_LEVELS; z++) {
    if (!state.tables.zoomtable[z]) continue;
    const ZoomMergeTable& t = *state.tables.zoomtable[z];
    uint64_t live = 0;
    for (const MergeEntry& e : t.entries) live += e.live() ? e.tiles : 0;
    FUZZ_CHECK(live == t.ntiles);
    for (uint32_t g = 0; g < t.ngathered; g++) {
      const MergeEntry& r = t.entries[g];
      FUZZ_CHECK(r.origin == EntryOrigin::gathered);
      bool covered = false;
      for (const MergeEntry& e : t.entries) {
        covered = covered || (e.live() && e.min_x <= r.min_x && r.max_x <= e.max_x &&
                              e.min_y <= r.min_y && r.max_y <= e.max_y);
      }
      if (!covered) {
        std::fprintf(stderr, "zoom %u: gathered entry %u (%u..%u, %u..%u) lies in no live entry\n",
                     z, g, r.min_x, r.max_x, r.min_y, r.max_y);
        for (const MergeEntry& e : t.entries) {
          std::fprintf(stderr, "  entry of input %u: %u..%u, %u..%u, tiles %u, %s, %s\n", e.input,
                       e.min_x, e.max_x, e.min_y, e.max_y, e.tiles,
                       e.origin == EntryOrigin::merged ? "merged" : "gathered",
                       e.live() ? "live" : "absorbed");
        }
      }
      FUZZ_CHECK(covered);
    }
  }
}

void checklookups(MergeState& state) {
  Blob got, want;
  uint64_t budget = 50000;
  for (uint32_t z = 0; z < GEMF_ZOOM_LEVELS; z++) {
    if (!state.tables.zoomtable[z]) continue;
    for (const MergeEntry& e : state.tables.zoomtable[z]->entries) {
      if (!e.live()) continue;
      bool more = walkpositions(e, budget, [&](uint32_t tx, uint32_t ty) {
        Fault fault;
        int32_t len = gettile(state.in, state.tables, static_cast<int32_t>(z), tx, ty, got, fault);
        int32_t j = lastinput(state, z, tx, ty);
        Fault expectfault;
        uint32_t expect =
            j < 0 ? 0
                  : readtile(state.in.insets[j], state.in.inhdrs[j], z, tx, ty, want, expectfault);
        // A tile past the end of its files fails the same way through both lookups.
        FUZZ_CHECK(fault.kind == expectfault.kind && fault.message == expectfault.message);
        if (fault) {
          FUZZ_CHECK(RunEnd(fault).status() == 3);
          return;
        }
        FUZZ_CHECK(len >= 0 && static_cast<uint32_t>(len) == expect);
        FUZZ_CHECK(expect == 0 || std::memcmp(got.data.get(), want.data.get(), expect) == 0);
      });
      if (!more) return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MapInput in = parsemapinput(data, size);
  std::span<const uint8_t> maps[2] = {in.map, {}};
  if (in.split) maps[0] = in.map.first(in.splitat), maps[1] = in.map.subspan(in.splitat);
  FuzzRun run(true);
  auto owned = std::make_unique<MergeState>();
  MergeState& state = *owned;
  bool failed = false;
  for (int m = 0; m < 2 && !failed; m++) {
    std::string base = scratchdir() + "/m" + std::to_string(m);
    removeset(base);
    if (m == 1 && !in.split) continue;
    putfile(base + ".gemf", maps[m]);
    int32_t j = state.in.ninputs;
    if (state.in.insets[j].open(base + ".gemf", run.log) == 0) continue;
    HeaderRead read = readheader(state.in.insets[j], run.options.apptext);
    Fault fault = std::move(read.fault);
    state.in.inhdrs[j] = std::move(read.header);
    if (fault) {
      // The combiner ends its run here.
      FUZZ_CHECK(RunEnd(fault).status() == 3);
      failed = true;
    } else if (state.in.inhdrs[j]) {
      state.in.ninputs++;
    }
  }
  if (!failed && state.in.ninputs != 0) {
    FUZZ_CHECK(!Combine(run.log, state.in, state.tables, static_cast<uint32_t>(in.settings % 11)));
    checktables(state);
    checklookups(state);
  }
  return 0;
}
