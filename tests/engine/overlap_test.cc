// Overlap rules, position by position: three overlapping inputs with holes, each input's rule
// replace or keep (and the run's rule for those without their own), against the tiles a reference
// resolution computes here by taking the inputs in order.
#include <gtest/gtest.h>

#include "engine/combine.h"
#include "tests/support/mbtilesdb.h"
#include "tests/support/sqlitedb.h"
#include "tests/support/testsupport.h"

using namespace gemftools;

namespace {

std::map<TileKey, Bytes> holey(uint32_t tag, uint32_t x0, uint32_t x1, int hole) {
  std::map<TileKey, Bytes> t;
  for (uint32_t x = x0; x <= x1; x++)
    for (uint32_t y = 0; y < 16; y++)
      if ((x + 2 * y + static_cast<uint32_t>(hole)) % 4 != 0)
        t[{4, x, y}] = pngtile(tag * 1000 + x * 16 + y, 50 + tag);
  return t;
}

TEST(Overlap, EveryRuleCombinationPositionByPosition) {
  TempDir dir;
  std::vector<std::map<TileKey, Bytes>> in = {holey(1, 0, 10, 0), holey(2, 4, 14, 1),
                                              holey(3, 2, 8, 2)};
  GemfBuild g;
  g.ranges = {BuildRange{4, 0, 10, 0, 15}};
  g.tiles = in[0];
  writefile(dir / "a.gemf", buildgemf(g));
  makelocusdb(dir / "b.sqlitedb", in[1]);
  std::vector<MbtRow> rows;
  for (const auto& [k, v] : in[2]) rows.push_back(mbtrow(k, v));
  makembtiles(dir / "c.mbtiles", MbtBuild(rows));
  const std::vector<std::string> names = {dir / "a.gemf", dir / "b.sqlitedb", dir / "c.mbtiles"};
  using R = OverlapRule;
  for (R run : {R::replace, R::keep}) {
    for (int mask = 0; mask < 9; mask++) {
      // Inputs 1 and 2: their own rule replace, keep, or the run's.
      std::optional<R> own[3] = {std::nullopt, std::nullopt, std::nullopt};
      for (int j = 1; j < 3; j++) {
        int v = j == 1 ? mask % 3 : mask / 3;
        if (v == 1) own[j] = R::replace;
        if (v == 2) own[j] = R::keep;
      }
      SCOPED_TRACE("run " + std::to_string(int(run)) + " mask " + std::to_string(mask));
      CombineSettings s;
      s.inputs = names;
      s.overlap = run;
      for (int j = 0; j < 3; j++) s.inputoptions.push_back(InputOptions{{}, own[j]});
      s.output = dir / "out.gemf";
      s.replace = true;
      NoProgress progress;
      auto r = combinetilesets(s, progress);
      ASSERT_TRUE(r) << r.error().message;
      std::map<TileKey, Bytes> want;
      for (int j = 0; j < 3; j++) {
        R rule = own[j] ? *own[j] : run;
        for (const auto& [k, v] : in[static_cast<size_t>(j)])
          if (want.count(k) == 0 || rule == R::replace) want[k] = v;
      }
      std::map<TileKey, Bytes> got = parsegemf(dir / "out").firsttile;
      ASSERT_EQ(got.size(), want.size());
      for (const auto& [k, v] : want) {
        ASSERT_EQ(got.count(k), 1u);
        EXPECT_EQ(got.at(k), v) << std::get<1>(k) << "," << std::get<2>(k);
      }
    }
  }
}

}  // namespace
