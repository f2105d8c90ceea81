// The cross-map merge: gathering, the greedy merge pass and the choice of the input for a position.
#include "combiner/merge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "combiner/driver.h"
#include "combiner/inputs.h"
#include "core/format/readtile.h"
#include "core/run/options.h"
#include "tests/support/settings.h"

using namespace gemftools;

namespace {

// The settings and the log of the runs in this file, as a program owns them.
TestRun run;

struct R {
  uint32_t zoom, min_x, max_x, min_y, max_y;
};

// A header block holding only range records (the merge reads nothing else).
MapHeader header(const std::vector<R>& rs) {
  MapHeader h;
  h.size = 16 + 32 * rs.size();
  h.block.reset(new uint8_t[h.size]());
  for (uint32_t i = 0; i < rs.size(); i++) {
    const R& r = rs[i];
    TileRange t{r.zoom,  r.min_x, r.max_x,
                r.min_y, r.max_y, (r.max_x - r.min_x + 1) * (r.max_y - r.min_y + 1),
                0};
    putrange(h.block.get(), i, t);
  }
  puthead(h.block.get(), HeadFields{0, static_cast<uint32_t>(16 + 32 * rs.size()), 0,
                                    static_cast<uint32_t>(rs.size())});
  // As a parsed header has it.
  EXPECT_TRUE(preparelookup(h));
  return h;
}

// The inputs and tables of the combine under test (setinputs gives it new inputs).
CombineInputs inputs;
MergeTables tables;

void setinputs(const std::vector<std::vector<R>>& maps) {
  run.log.quiet();
  run.log.setdumplevel(0);
  inputs.ninputs = static_cast<int32_t>(maps.size());
  for (size_t j = 0; j < maps.size(); j++) inputs.inhdrs[j] = header(maps[j]);
}

// The live entries of zoom z in their dump form: the zoom field holds the input number of a
// gathered entry, the zoom plus 256 for a merged one.
std::vector<R> live(uint32_t z) {
  std::vector<R> out;
  for (const auto& e : tables.zoomtable[z]->entries) {
    if (!e.live()) continue;
    TileRange d = dumpform(e, z);
    out.push_back(R{d.zoom, d.min_x, d.max_x, d.min_y, d.max_y});
  }
  return out;
}

bool operator==(const R& a, const R& b) {
  return a.zoom == b.zoom && a.min_x == b.min_x && a.max_x == b.max_x && a.min_y == b.min_y &&
         a.max_y == b.max_y;
}

}  // namespace

TEST(Combine, SideBySideRangesMergeIntoOneEntry) {
  setinputs({{{12, 0, 9, 0, 9}}, {{12, 10, 19, 0, 9}}});
  EXPECT_FALSE(Combine(run.log, inputs, tables, 8));
  ASSERT_TRUE(tables.zoomtable[12]);
  const ZoomMergeTable& t = *tables.zoomtable[12];
  EXPECT_EQ(t.ngathered, 2u);
  EXPECT_EQ(t.nranges(), 3u);
  EXPECT_EQ(t.ntiles, 200u);
  EXPECT_EQ(t.nbytes(), 16u + 32u * 3u);
  ASSERT_EQ(t.entries.size(), 3u);
  for (uint32_t k = 0; k < 2; k++) {
    EXPECT_EQ(t.entries[k].origin, EntryOrigin::gathered);
    EXPECT_EQ(t.entries[k].state, EntryState::absorbed);
    EXPECT_EQ(t.entries[k].input, k);
    EXPECT_EQ(dumpform(t.entries[k], 12).tiles, 0u);
  }
  EXPECT_EQ(live(12), (std::vector<R>{{268, 0, 19, 0, 9}}));
  EXPECT_EQ(t.entries[2].origin, EntryOrigin::merged);
  EXPECT_EQ(t.entries[2].tiles, 200u);
  EXPECT_EQ(tables.zoomcount[12], 2);
  EXPECT_EQ(tables.zoomcount[11], 0);
  EXPECT_FALSE(tables.zoomtable[11]);
}

TEST(Combine, MergeOutcomesFollowTheGreedyPass) {
  struct Case {
    const char* what;
    uint32_t density;
    std::vector<std::vector<R>> maps;
    std::vector<R> expected;  // live entries of zoom 5 (zoom field: input number or 5 + 256)
  };
  std::vector<Case> cases = {
      {"far apart stay apart",
       8,
       {{{5, 0, 9, 0, 9}}, {{5, 20, 29, 20, 29}}},
       {{0, 0, 9, 0, 9}, {1, 20, 29, 20, 29}}},
      {"an earlier entry's turn has passed",
       8,
       {{{5, 0, 9, 0, 9}, {5, 10, 19, 0, 4}, {5, 10, 19, 5, 9}}},
       {{0, 0, 9, 0, 9}, {261, 10, 19, 0, 9}}},
      {"same rectangle merges at any density",
       10,
       {{{5, 3, 4, 3, 4}}, {{5, 3, 4, 3, 4}}},
       {{261, 3, 4, 3, 4}}},
      {"density 0 leaves one bounding entry",
       0,
       {{{5, 0, 0, 0, 0}, {5, 100, 100, 100, 100}}, {{5, 50, 50, 7, 7}}},
       {{261, 0, 100, 0, 100}}},
      {"density 10 keeps overlapping sparse pairs apart",
       10,
       {{{5, 0, 3, 0, 3}}, {{5, 2, 5, 2, 5}}},
       {{0, 0, 3, 0, 3}, {1, 2, 5, 2, 5}}},
      {"equality merges", 5, {{{5, 0, 0, 0, 0}}, {{5, 1, 1, 1, 1}}}, {{261, 0, 1, 0, 1}}},
      {"just below stays apart",
       6,
       {{{5, 0, 0, 0, 0}}, {{5, 1, 1, 1, 1}}},
       {{0, 0, 0, 0, 0}, {1, 1, 1, 1, 1}}},
      {"a merged entry merges again with a later one",
       8,
       {{{5, 0, 9, 0, 9}, {5, 10, 19, 0, 9}, {5, 20, 29, 0, 9}}},
       {{261, 0, 29, 0, 9}}},
  };
  // Two diagonal single tiles: 2 * 10 = 20 against 4 positions of their bounding rectangle.
  for (const auto& c : cases) {
    setinputs(c.maps);
    EXPECT_FALSE(Combine(run.log, inputs, tables, c.density));
    EXPECT_EQ(live(5), c.expected) << c.what;
    uint64_t sum = 0;
    for (const auto& e : tables.zoomtable[5]->entries) sum += e.live() ? e.tiles : 0;
    EXPECT_EQ(tables.zoomtable[5]->ntiles, sum) << c.what;
  }
}

TEST(Combine, PairsWhoseTestDoesNotFit32BitsStayApart) {
  // The bounding rectangle of these two holds 2^32 + positions.
  setinputs({{{16, 0, 0, 0, 0}}, {{16, 65535, 65535, 65536, 65536}}});
  EXPECT_FALSE(Combine(run.log, inputs, tables, 0));
  EXPECT_EQ(live(16).size(), 2u);
  // A product of the test above 32 bits: density 10 times a bounding area of 2^30.
  setinputs({{{16, 0, 32767, 0, 32767}}, {{16, 0, 0, 0, 0}}});
  EXPECT_FALSE(Combine(run.log, inputs, tables, 10));
  EXPECT_EQ(live(16).size(), 2u);
}

TEST(Combine, RangesOfZoom20AndAboveAreLeftOut) {
  setinputs({{{20, 0, 1, 0, 1}, {25, 0, 1, 0, 1}, {3, 0, 0, 0, 0}}});
  EXPECT_FALSE(Combine(run.log, inputs, tables, 8));
  EXPECT_EQ(tables.zoomcount[3], 1);
  for (int z = 0; z < ZOOM_LEVELS; z++) {
    if (z != 3) {
      EXPECT_EQ(tables.zoomcount[z], 0);
    }
  }
}

TEST(Combine, DumpListsEveryGatheredRangeBeforeMerging) {
  setinputs({{{2, 0, 1, 0, 1}}, {{2, 2, 3, 0, 1}, {4, 0, 0, 0, 2}}});
  LogCapture log(1);
  EXPECT_FALSE(Combine(log, inputs, tables, 8));
  EXPECT_EQ(log.text(), "z: 2, f: 0, tiles:4\nz: 2, f: 1, tiles:4\nz: 4, f: 1, tiles:3\n");
}
