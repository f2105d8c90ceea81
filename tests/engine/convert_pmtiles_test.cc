// GEMF to PMTiles and back through the engine's conversion and combination, tile for tile.
#include <gtest/gtest.h>

#include "containers/pmtiles/pmtiles_reader.h"
#include "engine/combine.h"
#include "engine/convert.h"
#include "tests/support/memory_tileset.h"

using namespace gemftools;

namespace {

// Zoom 0, a level with empty positions in its range, a tile repeated over a whole range, and the
// corners of zoom 22.
GemfBuild samplemap(const std::string& provider, uint32_t tag) {
  GemfBuild b;
  b.sources = {provider};
  b.ranges = {{0, 0, 0, 0, 0},
              {4, 2, 9, 3, 8},
              {6, 10, 17, 20, 23},
              {22, 0, 0, 0, 0},
              {22, 4194303, 4194303, 4194303, 4194303}};
  b.tiles[{0, 0, 0}] = pngtile(tag, 80);
  for (uint32_t x = 2; x <= 9; x++) {
    for (uint32_t y = 3; y <= 8; y++) {
      if ((x * 7 + y) % 4 != 0) b.tiles[{4, x, y}] = pngtile(tag * 1000 + x * 16 + y, 30 + x);
    }
  }
  for (uint32_t x = 10; x <= 17; x++) {
    for (uint32_t y = 20; y <= 23; y++) b.tiles[{6, x, y}] = jpegtile(tag, 64);
  }
  b.tiles[{22, 0, 0}] = pngtile(tag + 1, 40);
  b.tiles[{22, 4194303, 4194303}] = pngtile(tag + 2, 40);
  return b;
}

TEST(ConvertPmtiles, GemfToPmtilesAndBack) {
  TempDir dir;
  GemfBuild b = samplemap("Coast provider", 3);
  writefile(dir / "in.gemf", buildgemf(b));
  NoProgress progress;
  ConvertSettings to;
  to.input = dir / "in.gemf";
  to.output = dir / "out.pmtiles";
  auto r = converttileset(to, progress);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r.value().tiles, b.tiles.size());

  auto pm = openpmtiles(dir / "out.pmtiles");
  ASSERT_TRUE(pm) << pm.error().message;
  EXPECT_EQ(readtiles(*pm.value()), b.tiles);
  EXPECT_EQ(pm.value()->metadata().name, "Coast provider");

  ConvertSettings back;
  back.input = dir / "out.pmtiles";  // told a PMTiles archive by its content
  back.output = dir / "back.gemf";
  r = converttileset(back, progress);
  ASSERT_TRUE(r) << r.error().message;
  ParsedMap m = parsegemf(dir / "back");
  EXPECT_EQ(m.firsttile, b.tiles);
  ASSERT_EQ(m.sources.size(), 1u);
  EXPECT_EQ(m.sources[0], "Coast provider");

  // The output is refused when it exists, unless replacing is asked for.
  r = converttileset(to, progress);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TileSetFailure::output_exists);
  to.replace = true;
  EXPECT_TRUE(converttileset(to, progress));
}

// Combining into a PMTiles archive gives the tiles that combining into a GEMF map gives.
TEST(ConvertPmtiles, CombinedIntoPmtiles) {
  TempDir dir;
  writefile(dir / "a.gemf", buildgemf(samplemap("A", 1)));
  writefile(dir / "b.gemf", buildgemf(samplemap("B", 2)));
  NoProgress progress;
  CombineSettings c;
  c.inputs = {dir / "a.gemf", dir / "b.gemf"};
  c.output = dir / "all.gemf";
  auto r = combinetilesets(c, progress);
  ASSERT_TRUE(r) << r.error().message;
  c.output = dir / "all.pmtiles";
  r = combinetilesets(c, progress);
  ASSERT_TRUE(r) << r.error().message;
  auto pm = openpmtiles(dir / "all.pmtiles");
  ASSERT_TRUE(pm) << pm.error().message;
  EXPECT_EQ(readtiles(*pm.value()), parsegemf(dir / "all").firsttile);
}

}  // namespace
