// `gemf combine` end to end through the command line (the engine's own tests compare it with
// Mapmeld on random inputs): the map Mapmeld makes of the same inputs, read back by the tests'
// independent reader; no file but the output; the partial status with --skip-bad; inputs from a
// list file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/sqlitedb.h"
#include "tests/support/testsupport.h"

namespace {

const std::string GEMF = GEMF_PATH;
const std::string MAPMELD = MAPMELD_PATH;

void makeinputs(const std::string& dir) {
  GemfBuild a;
  a.sources = {"Base"};
  a.ranges = {{6, 10, 17, 20, 27}};
  a.tiles = tilearea(6, 10, 17, 20, 27, 1, 80);
  for (uint32_t x = 12; x < 15; x++) a.tiles.erase({6, x, 22});
  writefile(dir + "/a.gemf", buildgemf(a));
  GemfBuild b;
  b.sources = {"Detail"};
  b.ranges = {{6, 14, 19, 25, 29}, {7, 30, 33, 50, 51}};
  b.tiles = tilearea(6, 14, 19, 25, 29, 2, 90);
  for (auto& [k, v] : tilearea(7, 30, 33, 50, 51, 3, 70)) b.tiles[k] = v;
  writefile(dir + "/b.gemf", buildgemf(b));
  makelocusdb(dir + "/c.sqlitedb", tilearea(6, 16, 18, 18, 21, 4, 60), "Harbour");
}

TEST(GemfCombine, SameMapAsMapmeldAndNoOtherFile) {
  TempDir ours, theirs;
  makeinputs(ours.path);
  makeinputs(theirs.path);
  std::set<std::string> before = filesin(ours.path);
  writetext(ours / "list.txt", "b.gemf\nc.sqlitedb\n");
  RunResult r =
      runin(ours.path, GEMF,
            {"combine", "a.gemf", "--inputs-from", "list.txt", "-o", "out.gemf", "-q"}, "", 60000);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  before.insert({"list.txt", "out.gemf"});
  EXPECT_EQ(filesin(ours.path), before);

  RunResult m = runin(theirs.path, MAPMELD,
                      {"a.gemf", "b.gemf", "c.sqlitedb", "-oref", "-p", "-l-"}, "", 60000);
  ASSERT_EQ(m.status, 0) << m.out;
  ParsedMap got = parsegemf(ours / "out");
  ParsedMap want = parsegemf(theirs / "ref");
  EXPECT_EQ(got.sources, want.sources);
  ASSERT_EQ(got.ranges.size(), want.ranges.size());
  for (size_t i = 0; i < got.ranges.size(); i++) {
    const BuildRange &g = got.ranges[i], &w = want.ranges[i];
    EXPECT_EQ(std::tie(g.zoom, g.min_x, g.max_x, g.min_y, g.max_y),
              std::tie(w.zoom, w.min_x, w.max_x, w.min_y, w.max_y))
        << i;
  }
  EXPECT_EQ(got.firsttile, want.firsttile);

  // Without -q the result line goes to standard output; a second run needs -f.
  RunResult again =
      runin(ours.path, GEMF, {"combine", "a.gemf", "b.gemf", "-o", "out.gemf"}, "", 60000);
  EXPECT_EQ(again.status, 4);
  RunResult forced = runin(
      ours.path, GEMF, {"combine", "a.gemf", "b.gemf", "--output=out.gemf", "-f", "--name", "Both"},
      "", 60000);
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(forced.out.find("out.gemf: "), 0u) << forced.out;
  EXPECT_EQ(parsegemf(ours / "out").sources, std::vector<std::string>{"Both"});
}

TEST(GemfCombine, SkipBadLeavesInputsOutWithStatusFive) {
  TempDir dir;
  makeinputs(dir.path);
  writetext(dir / "broken.gemf", "not a map");
  RunResult r = runin(dir.path, GEMF,
                      {"combine", "a.gemf", "missing.gemf", "broken.gemf", "b.gemf", "--skip-bad",
                       "-o", "out.gemf"},
                      "", 60000);
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_NE(r.err.find("missing.gemf"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("broken.gemf"), std::string::npos) << r.err;
  ParsedMap out = parsegemf(dir / "out");
  EXPECT_EQ(out.sources, std::vector<std::string>{"Base"});
  EXPECT_EQ(out.firsttile.count({7, 30, 50}), 1u);  // b.gemf is in

  // Without --skip-bad the damaged input ends the run before anything is written.
  RunResult stop =
      runin(dir.path, GEMF, {"combine", "a.gemf", "broken.gemf", "-o", "new.gemf"}, "", 60000);
  EXPECT_EQ(stop.status, 3);
  EXPECT_NE(stop.err.find("broken.gemf"), std::string::npos) << stop.err;
  EXPECT_FALSE(exists(dir / "new.gemf"));
}

}  // namespace

namespace {

// Options that stand before an input apply to that input alone; the run's --zoom to every input.
TEST(GemfCombine, PerInputOptionsApplyToTheInputThatFollows) {
  TempDir dir;
  makeinputs(dir.path);
  RunResult r = runin(dir.path, GEMF,
                      {"combine", "a.gemf", "--in-zoom", "7", "b.gemf", "--in-overlap", "keep",
                       "c.sqlitedb", "-o", "out.gemf", "-q"},
                      "", 60000);
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<TileKey, Bytes> want = tilearea(6, 10, 17, 20, 27, 1, 80);
  for (uint32_t x = 12; x < 15; x++) want.erase({6, x, 22});
  for (auto& [k, v] : tilearea(7, 30, 33, 50, 51, 3, 70)) want[k] = v;         // b: zoom 7 only
  for (auto& [k, v] : tilearea(6, 16, 18, 18, 21, 4, 60)) want.emplace(k, v);  // c fills only
  EXPECT_EQ(parsegemf(dir / "out").firsttile, want);

  RunResult z =
      runin(dir.path, GEMF, {"combine", "a.gemf", "b.gemf", "--zoom", "7", "-o", "z.gemf", "-q"},
            "", 60000);
  ASSERT_EQ(z.status, 0) << z.err;
  EXPECT_EQ(parsegemf(dir / "z").firsttile, tilearea(7, 30, 33, 50, 51, 3, 70));

  // An input option with no input after it is a usage error, and nothing is written.
  RunResult bad =
      runin(dir.path, GEMF, {"combine", "a.gemf", "-o", "bad.gemf", "--in-zoom", "6"}, "", 60000);
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("stands after the last input"), std::string::npos) << bad.err;
  EXPECT_FALSE(exists(dir / "bad.gemf"));
}

}  // namespace

namespace {

// Tiles on a level no GEMF range can address are left out with a note, never silently.
TEST(GemfCombine, TilesAboveLevel32AreNamedWhenLeftOut) {
  TempDir dir;
  GemfBuild b;
  b.ranges = {{5, 1, 2, 1, 1}, {33, 7, 8, 9, 9}};
  b.tiles = tilearea(5, 1, 2, 1, 1, 1);
  for (auto& [k, v] : tilearea(33, 7, 8, 9, 9, 2)) b.tiles[k] = v;
  writefile(dir / "deep.gemf", buildgemf(b));
  RunResult r = runin(dir.path, GEMF, {"combine", "deep.gemf", "-o", "out.gemf"}, "", 60000);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("deep.gemf: 2 tiles left out: zoom levels above 32 cannot be kept"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(parsegemf(dir / "out").firsttile, tilearea(5, 1, 2, 1, 1, 1));
}

}  // namespace
