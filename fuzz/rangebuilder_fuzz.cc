// Fuzzes the range builder on every header the reader accepts: makeranges() with rounds and density
// taken from the settings byte (bits 0-3: rounds 0..15; bits 4-6: density 0..3 or 7..10, the
// values around the cutting thresholds; bit 7: dump level 2, with the split lines).
//
// Checked on every table: the layout of the head and the records (zoom order over the kept levels
// 0..32, slot counts, offsets), that every table range lies inside a header record of its zoom, and
// that every present tile of a header record of a kept zoom lies in a table range of its zoom.
// Headers without records above the kept levels (whose index entries the reference's walk would
// take from the wrong place) and with a small grid are also rebuilt by the brute-force reference of
// the tests, and both tables must be the same byte for byte.
//
// The same header is also handed over as records given by their present tiles, which must give the
// same table.
//
// The grid needs no bound of its own here: every index entry that a header claims must lie in the
// map's files for the reader to accept it, so the grid is never larger than the input.
#include <cstring>
#include <vector>

#include "core/files/blobset.h"
#include "core/format/header_reader.h"
#include "core/format/limits.h"
#include "core/ranges/rangebuilder.h"
#include "core/run/options.h"
#include "fuzz/fuzz_support.h"
#include "programs/meldsift_console.h"
#include "tests/core/rangebuilder_bruteforce.h"

using namespace gemftools;

namespace {

bool inside(const TileRange& r, uint32_t zoom, uint32_t x, uint32_t y) {
  return r.zoom == zoom && r.min_x <= x && x <= r.max_x && r.min_y <= y && y <= r.max_y;
}

void checklayout(const ZoomRangeTable& t, const MapHeader& hdr) {
  HeadFields head = t.head();
  FUZZ_CHECK(head.blockofs == hdr.head().blockofs);
  uint64_t index = HEAD_SIZE + uint64_t{RANGE_SIZE} * head.nranges;
  FUZZ_CHECK(head.indexofs == index);
  FUZZ_CHECK(t.size == index + uint64_t{ENTRY_SIZE} * head.ntiles);
  uint64_t slots = 0;
  uint32_t lastzoom = 0;
  for (uint32_t i = 0; i < head.nranges; i++) {
    TileRange r = t.range(i);
    FUZZ_CHECK(r.zoom < GEMF_ZOOM_LEVELS && r.zoom >= lastzoom);
    lastzoom = r.zoom;
    FUZZ_CHECK(r.min_x <= r.max_x && r.min_y <= r.max_y);
    FUZZ_CHECK(r.tiles == rangepositions(r));
    FUZZ_CHECK(r.offs == index + ENTRY_SIZE * slots);
    slots += r.tiles;
    bool within = false;
    for (uint32_t k = 0; k < hdr.nranges() && !within; k++) {
      TileRange h = hdr.range(k);
      within = h.zoom == r.zoom && h.min_x <= r.min_x && r.max_x <= h.max_x && h.min_y <= r.min_y &&
               r.max_y <= h.max_y;
    }
    FUZZ_CHECK(within);
  }
  FUZZ_CHECK(slots == head.ntiles);
}

// Every present tile of a record of a kept zoom is covered. Bounded, so that a large header does
// not make one input slow.
void checkcoverage(const ZoomRangeTable& t, const MapHeader& hdr) {
  uint64_t budget = 4000000;
  for (uint32_t k = 0; k < hdr.nranges(); k++) {
    TileRange h = hdr.range(k);
    if (h.zoom >= GEMF_ZOOM_LEVELS) continue;
    uint64_t slot = 0;
    for (uint64_t dx = 0; dx <= uint64_t{h.max_x} - h.min_x; dx++) {
      for (uint64_t dy = 0; dy <= uint64_t{h.max_y} - h.min_y; dy++, slot++) {
        if (loadentrylen(hdr.at(h.offs + ENTRY_SIZE * slot)) == 0) continue;
        auto x = static_cast<uint32_t>(h.min_x + dx);
        auto y = static_cast<uint32_t>(h.min_y + dy);
        bool covered = false;
        for (uint32_t i = 0; i < t.nranges() && !covered; i++)
          covered = inside(t.range(i), h.zoom, x, y);
        FUZZ_CHECK(covered);
        if (budget < t.nranges() + 1) return;
        budget -= t.nranges() + 1;
      }
    }
  }
}

// The same table as the reference builds, where the reference applies and is quick.
void checkreference(const ZoomRangeTable& t, const MapHeader& hdr, int32_t rounds,
                    int32_t density) {
  if (hdr.ntiles() > 4096) return;
  for (uint32_t k = 0; k < hdr.nranges(); k++) {
    if (hdr.range(k).zoom >= GEMF_ZOOM_LEVELS) return;
  }
  Console console;
  Log quiet(console);
  quiet.quiet();
  ZoomRangeTable ref = bruteforce::makeranges(quiet, hdr, rounds, density);
  FUZZ_CHECK(ref.size == t.size);
  FUZZ_CHECK(std::memcmp(ref.block.get(), t.block.get(),
                         HEAD_SIZE + size_t{RANGE_SIZE} * t.nranges()) == 0);
}

// The same table from the header's records given by their present tiles (the way a tile database
// hands its levels over). A record that the header form passes over (zoom above 32, or entries not
// in the block, or more cells than the head's count leaves) is handed over as a placeholder.
void checkfromtiles(const ZoomRangeTable& t, const MapHeader& hdr, int32_t rounds,
                    int32_t density) {
  const HeadFields head = hdr.head();
  const uint64_t indexofs = HEAD_SIZE + uint64_t{RANGE_SIZE} * head.nranges;
  std::vector<std::vector<TilePoint>> tiles(hdr.nranges());
  std::vector<TileRecord> recs;
  uint64_t used = 0;
  for (uint32_t k = 0; k < hdr.nranges(); k++) {
    TileRange h = hdr.range(k);
    const uint64_t n = rangepositions(h);
    const bool cells = h.zoom < GEMF_ZOOM_LEVELS && n != 0 && n <= head.ntiles - used &&
                       h.offs >= indexofs && h.offs <= hdr.size &&
                       (hdr.size - h.offs) / ENTRY_SIZE >= n;
    if (!cells) {
      h.zoom = 999;
    } else {
      used += n;
      uint64_t slot = 0;
      for (uint64_t dx = 0; dx <= uint64_t{h.max_x} - h.min_x; dx++) {
        for (uint64_t dy = 0; dy <= uint64_t{h.max_y} - h.min_y; dy++, slot++) {
          const uint32_t len = loadentrylen(hdr.at(h.offs + ENTRY_SIZE * slot));
          if (len != 0) {
            tiles[k].push_back(TilePoint{static_cast<uint32_t>(h.min_x + dx),
                                         static_cast<uint32_t>(h.min_y + dy), len});
          }
        }
      }
    }
    recs.push_back(TileRecord{h, tiles[k]});
  }
  Console console;
  Log quiet(console);
  quiet.quiet();
  ZoomRangeTable fromtiles = makeranges(quiet, recs, head.blockofs, rounds, density);
  FUZZ_CHECK(fromtiles);
  FUZZ_CHECK(fromtiles.size == t.size);
  FUZZ_CHECK(std::memcmp(fromtiles.block.get(), t.block.get(),
                         HEAD_SIZE + size_t{RANGE_SIZE} * t.nranges()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MapInput in = parsemapinput(data, size);
  std::string file = writemapset(scratchdir() + "/r", in);
  FuzzRun run(true);
  run.log.setdumplevel((in.settings & 0x80) != 0 ? 2 : 0);
  int32_t rounds = in.settings & 15;
  int32_t density = (in.settings >> 4) & 7;
  density += density > 3 ? 3 : 0;  // 0..3, 7..10: the cutting values and the strict ones
  SplitReader set;
  if (set.open(file, run.log) == 0) return 0;
  HeaderRead read = readheader(set, run.options.apptext);
  if (read.fault) FUZZ_CHECK(RunEnd(read.fault).status() == 3);
  if (!read) return 0;
  const MapHeader& hdr = read.header;
  ZoomRangeTable t = makeranges(run.log, hdr, rounds, density);
  FUZZ_CHECK(t);
  checklayout(t, hdr);
  checkcoverage(t, hdr);
  checkreference(t, hdr, rounds, density);
  checkfromtiles(t, hdr, rounds, density);
  return 0;
}
