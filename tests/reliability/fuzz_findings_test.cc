// Regression tests for what the fuzz targets found, each named after the fault and kept as small as
// the input that showed it.
#include <gtest/gtest.h>

#include <string>

#include "combiner/merge.h"
#include "tests/support/testsupport.h"

using namespace gemftools;

namespace {

const std::string MAPMELD = MAPMELD_PATH;
const std::string MAPSIFT = MAPSIFT_PATH;
constexpr uint32_t TOP = 0xFFFFFFFF;

// merge_fuzz: two ranges at opposite corners of the coordinate space have a bounding rectangle of
// 2^32 x 2^32 positions, whose area wrapped to 0 in 64 bits. The pair then passed the density
// test as a merged entry of no positions, both ranges died with it, and their tiles were left out
// of the combined map without a word.
TEST(FuzzFindings, MergeOfRangesAtOppositeCornersOfTheCoordinates) {
  const auto entry = [](uint32_t min_x, uint32_t max_x, uint32_t min_y, uint32_t max_y,
                        uint32_t tiles) {
    MergeEntry e;
    e.min_x = min_x;
    e.max_x = max_x;
    e.min_y = min_y;
    e.max_y = max_y;
    e.tiles = tiles;
    return e;
  };
  MergeEntry low = entry(0, 1, 0, 1, 4);
  MergeEntry high = entry(TOP, TOP, TOP, TOP, 1);
  MergeEntry merged;
  for (uint32_t density = 0; density <= 10; density++) {
    EXPECT_FALSE(mergepair(low, high, density, merged)) << density;
  }
  MergeEntry near = entry(2, 2, 0, 1, 2);
  EXPECT_TRUE(mergepair(low, near, 8, merged));
  EXPECT_EQ(merged.tiles, 6u);
  EXPECT_EQ(merged.origin, EntryOrigin::merged);
  EXPECT_TRUE(merged.live());

  TempDir dir;
  GemfBuild b;
  b.ranges = {{6, 0, 1, 0, 1}, {6, TOP, TOP, TOP, TOP}};
  for (uint32_t x = 0; x <= 1; x++)
    for (uint32_t y = 0; y <= 1; y++) b.tiles[{6, x, y}] = pngtile(x * 2 + y, 20);
  b.tiles[{6, TOP, TOP}] = pngtile(9, 20);
  writefile(dir / "corners.gemf", buildgemf(b));
  RunResult r =
      runprogram(MAPMELD, {MAPMELD, "corners.gemf", "-p", "-l-", "-oout"}, "", dir.path, 60000);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(parsegemf(dir / "out").firsttile, b.tiles);
  EXPECT_EQ(runprogram(MAPSIFT, {MAPSIFT, dir / "out.gemf", "-p", "-l-"}).status, 0);
}

}  // namespace
