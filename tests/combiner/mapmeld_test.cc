// Mapmeld end to end: the built program is run on real files, and its output map is read back
// with the independent reader of the test support and checked against the rules: every position of
// every output range holds the tile of the last input whose (rebuilt) ranges cover it and that has
// a tile there, and is empty only when no covering input has one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "combiner/driver.h"
#include "tests/support/mbtilesdb.h"
#include "tests/support/sqlitedb.h"
#include "tests/support/testsupport.h"

using namespace gemftools;

namespace {

const std::string MAPMELD = MAPMELD_PATH;

// Every tile of a rectangle, with distinct bytes; holes left out.
std::map<TileKey, Bytes> area(uint32_t zoom, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1,
                              uint32_t tag, std::set<std::pair<uint32_t, uint32_t>> holes = {}) {
  std::map<TileKey, Bytes> t;
  for (uint32_t x = x0; x <= x1; x++)
    for (uint32_t y = y0; y <= y1; y++)
      if (holes.count({x, y}) == 0)
        t[{zoom, x, y}] = pngtile(tag * 100000 + zoom * 10000 + x * 100 + y, 40 + (x + y) % 7);
  return t;
}

GemfBuild gemf(const std::string& provider, std::vector<BuildRange> ranges,
               std::map<TileKey, Bytes> tiles) {
  GemfBuild b;
  b.sources = {provider};
  b.ranges = std::move(ranges);
  b.tiles = std::move(tiles);
  return b;
}

// The stored offsets of a map follow the layout, and every range names source 0.
void checklayout(const ParsedMap& m) {
  checkmaplayout(m);
  for (size_t i = 0; i < m.ranges.size(); i++) EXPECT_EQ(m.ranges[i].source, 0u) << "range " << i;
}

// Checks the output against the temporary maps of the inputs, numbered in order.
void checkcombined(const std::string& out, const std::vector<std::string>& temps) {
  ParsedMap o = parsegemf(out);
  checklayout(o);
  std::vector<ParsedMap> in;
  for (const auto& t : temps) in.push_back(parsegemf(t));
  for (size_t i = 0; i < o.ranges.size(); i++) {
    const BuildRange& r = o.ranges[i];
    size_t k = 0;
    for (uint32_t x = r.min_x; x <= r.max_x; x++)
      for (uint32_t y = r.min_y; y <= r.max_y; y++, k++) {
        TileKey key{r.zoom, x, y};
        Bytes want;
        for (size_t j = 0; j < in.size(); j++) {
          bool covers = false;
          for (const auto& ir : in[j].ranges)
            if (ir.zoom == r.zoom && ir.min_x <= x && x <= ir.max_x && ir.min_y <= y &&
                y <= ir.max_y)
              covers = true;
          if (covers && in[j].firsttile.count(key) != 0) want = in[j].firsttile.at(key);
        }
        ASSERT_EQ(o.entries[i][k].second, want.size())
            << "zoom " << r.zoom << " x " << x << " y " << y;
        if (!want.empty()) {
          Bytes got = o.firsttile.at(key);
          // With overlapping output ranges the first range's copy is the one parsed; all copies
          // agree.
          EXPECT_EQ(got, want) << "zoom " << r.zoom << " x " << x << " y " << y;
        }
      }
  }
}

// Every tile of the input is in the temporary map, at the same position, and no other.
void checksametiles(const std::map<TileKey, Bytes>& input, const std::string& temp) {
  EXPECT_EQ(parsegemf(temp).firsttile, input) << temp;
}

class Mapmeld : public ::testing::Test {
 protected:
  TempDir dir;
  RunResult run(std::vector<std::string> args, const std::string& input = "") {
    return runin(dir.path, MAPMELD, std::move(args), input);
  }
  std::string p(const std::string& name) const { return dir / name; }
};

}  // namespace

TEST_F(Mapmeld, UsageWhenNoMapIsNamed) {
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"-p", "-l-"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 1);
    std::string expect = "Usage \n" + MAPMELD + " map1 [map2] [map3...] [-switches]\n";
    EXPECT_EQ(r.out.substr(0, expect.size()), expect);
    EXPECT_NE(r.out.find("-sn n = desired density of map (0..10 * 10%), default = 8.\n"),
              std::string::npos);
    EXPECT_NE(r.out.find(
                  "PS This program should be run in Win32 (or compatibility mode)!\nPress enter\n"),
              std::string::npos);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 16);
  }
}

TEST_F(Mapmeld, TwoMapsGiveTheExactLog) {
  writefile(p("a.gemf"), buildgemf(gemf("Atlas", {{3, 0, 1, 0, 1}}, area(3, 0, 1, 0, 1, 1))));
  writefile(p("b.gemf"), buildgemf(gemf("Other", {{3, 2, 3, 0, 1}}, area(3, 2, 3, 0, 1, 2))));
  const std::string body =
      "Making a@\nZoom 3: 1(1) ranges, 4 tiles\nGemf: 1 ranges, 4 tiles at 109\n"
      "Done map a@: 1 ranges, 4 tiles, file size 273\nCreated(0) a@.gemf, 1 split files\n\n"
      "Making b@\nZoom 3: 1(1) ranges, 4 tiles\nGemf: 1 ranges, 4 tiles at 109\n"
      "Done map b@: 1 ranges, 4 tiles, file size 281\nCreated(1) b@.gemf, 1 split files\n\n"
      "Combining a@, fno=0, provider=Atlas\nCombining b@, fno=1\n"
      "Zoom 3: 1(2) ranges, 8 tiles\na@_ done, file density (100*non_empty_tiles/all) 100\n";

  RunResult r = run({"a.gemf", "b.gemf"}, "\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, body + "Press enter\n");
  EXPECT_EQ(r.err, "");
  checkcombined(p("a@_"), {p("a@"), p("b@")});
  ParsedMap o = parsegemf(p("a@_"));
  EXPECT_EQ(o.sources, std::vector<std::string>{"Atlas"});
  ASSERT_EQ(o.ranges.size(), 1u);
  EXPECT_EQ(o.ranges[0].min_x, 0u);
  EXPECT_EQ(o.ranges[0].max_x, 3u);

  r = run({"a.gemf", "-l", "b.gemf", "-p"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(readtext(p("a_@.txt")), MAPMELD + " a.gemf -l b.gemf -p \n" + body);

  r = run({"a.gemf", "b.gemf", "-l-"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Press enter\n");
}

TEST_F(Mapmeld, TheLaterInputSuppliesOverlapsAndAnEarlierOneFillsItsHoles) {
  auto a = area(4, 0, 3, 0, 3, 1);
  auto b = area(4, 2, 5, 0, 3, 2, {{2, 1}});
  writefile(p("a.gemf"), buildgemf(gemf("A", {{4, 0, 3, 0, 3}}, a)));
  writefile(p("b.gemf"), buildgemf(gemf("B", {{4, 2, 5, 0, 3}}, b)));
  RunResult r = run({"a.gemf", "b.gemf", "-p", "-l-"});
  ASSERT_EQ(r.status, 0) << r.out;
  checksametiles(a, p("a@"));
  checksametiles(b, p("b@"));
  checkcombined(p("a@_"), {p("a@"), p("b@")});
  ParsedMap o = parsegemf(p("a@_"));
  EXPECT_EQ(o.firsttile.at({4, 3, 0}), b.at({4, 3, 0}));
  EXPECT_EQ(o.firsttile.at({4, 1, 0}), a.at({4, 1, 0}));
  // b's range covers (2, 1) with an empty slot: a's tile is not lost.
  ASSERT_EQ(o.firsttile.count({4, 2, 1}), 1u);
  EXPECT_EQ(o.firsttile.at({4, 2, 1}), a.at({4, 2, 1}));

  ParsedMap bt = parsegemf(p("b@"));
  ASSERT_EQ(bt.ranges.size(), 1u);
  EXPECT_TRUE(bt.ranges[0].min_x <= 2 && bt.ranges[0].max_y >= 1 &&
              bt.firsttile.count({4, 2, 1}) == 0)
      << "b's rebuilt range no longer keeps its hole: the case shows nothing";

  // In the other order a supplies the overlap.
  r = run({"b.gemf", "a.gemf", "-p", "-l-", "-oswap"});
  ASSERT_EQ(r.status, 0);
  ParsedMap s = parsegemf(p("swap"));
  EXPECT_EQ(s.firsttile.at({4, 2, 1}), a.at({4, 2, 1}));
  EXPECT_EQ(s.firsttile.at({4, 3, 0}), a.at({4, 3, 0}));
}

// Three overlapping inputs with scattered holes, two GEMF maps and a tile database: their rebuilt
// ranges keep some holes (up to a fifth of a range at the default density) over tiles of earlier
// inputs. Every tile of every input is in the output unless a later input has a tile there, and the
// density line counts the positions that really are empty.
TEST_F(Mapmeld, NoTileIsLostUnderTheHolesOfLaterInputs) {
  auto holes = [](uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1, uint32_t seed) {
    std::set<std::pair<uint32_t, uint32_t>> h;
    for (uint32_t x = x0; x <= x1; x++)
      for (uint32_t y = y0; y <= y1; y++)
        if ((x * 7 + y * 3 + seed) % 6 == 0) h.insert({x, y});
    return h;
  };
  std::vector<std::map<TileKey, Bytes>> tiles = {area(6, 0, 11, 0, 11, 1, holes(0, 11, 0, 11, 1)),
                                                 area(6, 4, 15, 2, 13, 2, holes(4, 15, 2, 13, 2)),
                                                 area(6, 2, 9, 6, 17, 3, holes(2, 9, 6, 17, 3))};
  auto z7 = area(7, 8, 13, 8, 13, 1, holes(8, 13, 8, 13, 4));
  tiles[0].insert(z7.begin(), z7.end());
  auto z7b = area(7, 10, 15, 10, 15, 2, holes(10, 15, 10, 15, 5));
  tiles[1].insert(z7b.begin(), z7b.end());
  writefile(p("a.gemf"), buildgemf(gemf("A", {{6, 0, 11, 0, 11}, {7, 8, 13, 8, 13}}, tiles[0])));
  makelocusdb(p("b.sqlitedb"), tiles[1], "B");
  writefile(p("c.gemf"), buildgemf(gemf("C", {{6, 2, 9, 6, 17}}, tiles[2])));
  RunResult r = run({"a.gemf", "b.sqlitedb", "c.gemf", "-p", "-ohole"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<ParsedMap> temps = {parsegemf(p("a@")), parsegemf(p("b")), parsegemf(p("c@"))};
  checkcombined(p("hole"), {p("a@"), p("b"), p("c@")});

  ParsedMap o = parsegemf(p("hole"));
  size_t shown = 0;  // tiles that lie under an empty slot of a later input's rebuilt range
  for (size_t j = 0; j < tiles.size(); j++)
    for (const auto& [key, bytes] : tiles[j]) {
      bool later = false;
      for (size_t k = j + 1; k < tiles.size(); k++) later = later || tiles[k].count(key) != 0;
      if (later) continue;
      ASSERT_EQ(o.firsttile.count(key), 1u)
          << "input " << j << " zoom " << std::get<0>(key) << " x " << std::get<1>(key) << " y "
          << std::get<2>(key);
      EXPECT_EQ(o.firsttile.at(key), bytes);
      for (size_t k = j + 1; k < tiles.size(); k++)
        for (const auto& ir : temps[k].ranges)
          if (ir.zoom == std::get<0>(key) && ir.min_x <= std::get<1>(key) &&
              std::get<1>(key) <= ir.max_x && ir.min_y <= std::get<2>(key) &&
              std::get<2>(key) <= ir.max_y)
            shown++;
    }
  EXPECT_GT(shown, 5u) << "no rebuilt range of a later input keeps a hole over an earlier tile";

  uint64_t slots = 0, empty = 0;
  for (const auto& es : o.entries)
    for (const auto& e : es) {
      slots++;
      empty += e.second == 0;
    }
  ASSERT_GT(slots, 0u);
  std::string line = "hole done, file density (100*non_empty_tiles/all) " +
                     std::to_string(100 - 100 * empty / slots) + "\n";
  EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
}

TEST_F(Mapmeld, MixesGemfMapsAndTileDatabases) {
  auto g = area(6, 10, 17, 20, 27, 1, {{10, 20}, {11, 20}, {17, 27}});
  auto d = area(6, 14, 21, 24, 31, 2);
  auto d7 = area(7, 40, 41, 50, 51, 2);
  auto dall = d;
  dall.insert(d7.begin(), d7.end());
  writefile(p("g.gemf"), buildgemf(gemf("Gprov", {{6, 10, 17, 20, 27}}, g)));
  makelocusdb(p("d.sqlitedb"), dall, "LongProviderName");
  RunResult r = run({"g.gemf", "d.sqlitedb", "-p", "-aApp"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Created(1) d.gemf, 1 split files\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Combining g@, fno=0, provider=Gprov<App>\n"), std::string::npos) << r.out;
  checksametiles(dall, p("d"));
  checkcombined(p("g@_"), {p("g@"), p("d")});
  ParsedMap t = parsegemf(p("d"));
  EXPECT_EQ(t.sources, std::vector<std::string>{"<Locus;LongPro>d"});
  EXPECT_EQ(parsegemf(p("g@_")).sources, std::vector<std::string>{"Gprov<App>"});
  EXPECT_EQ(parsegemf(p("g@")).sources, std::vector<std::string>{"Gprov"});

  // -z leaves a level out of a database, never out of a GEMF map.
  r = run({"d.sqlitedb", "g.gemf", "-p", "-l-", "-z7", "-z6", "-ozoomed"});
  ASSERT_EQ(r.status, 0) << r.out;
  ParsedMap z = parsegemf(p("zoomed"));
  for (const auto& rg : z.ranges) EXPECT_EQ(rg.zoom, 6u);
  EXPECT_EQ(parsegemf(p("d")).ranges.size(), 0u);
  checkcombined(p("zoomed"), {p("d"), p("g@")});
}

// MBTiles rows of the tiles (rows counted from the north in the map, from the south as stored).
MbtBuild mbtiles(const std::map<TileKey, Bytes>& tiles, const std::string& name) {
  MbtBuild b;
  b.name = name;
  for (const auto& [k, v] : tiles) b.rows.push_back(mbtrow(k, v));
  return b;
}

TEST_F(Mapmeld, MixesGemfMapsSqlitedbAndMbtilesTheLaterWinning) {
  // Whole rectangles overlapping in turn; each file is read by its content, whatever its name.
  auto g = area(6, 10, 17, 20, 27, 1);
  auto d = area(6, 14, 21, 24, 31, 2);
  auto m = area(6, 16, 23, 26, 33, 3);
  auto m8 = area(8, 100, 103, 7, 9, 3);
  m.insert(m8.begin(), m8.end());
  writefile(p("g.gemf"), buildgemf(gemf("Gprov", {{6, 10, 17, 20, 27}}, g)));
  makelocusdb(p("d.mbtiles"), d, "Locus");
  makembtiles(p("m.sqlitedb"), mbtiles(m, "Relief"));
  RunResult r = run({"g.gemf", "d.mbtiles", "m.sqlitedb", "-p"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Created(1) d.gemf, 1 split files\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("MBTiles: 2 ranges, 76 tiles at "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Created(2) m.gemf, 1 split files\n"), std::string::npos) << r.out;
  checksametiles(d, p("d"));
  checksametiles(m, p("m"));
  EXPECT_EQ(parsegemf(p("m")).sources, std::vector<std::string>{"Relief"});
  std::map<TileKey, Bytes> want = g;
  for (const auto& t : {d, m})
    for (const auto& [k, v] : t) want[k] = v;
  EXPECT_EQ(parsegemf(p("g@_")).firsttile, want);
  checkcombined(p("g@_"), {p("g@"), p("d"), p("m")});

  // MBTiles first: its name is the output's provider, and the GEMF map now wins the overlap.
  r = run({"m.sqlitedb", "g.gemf", "-p", "-aApp", "-oswap"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Combining m, fno=0, provider=Relief<App>\n"), std::string::npos) << r.out;
  want = m;
  for (const auto& [k, v] : g) want[k] = v;
  ParsedMap o = parsegemf(p("swap"));
  EXPECT_EQ(o.sources, std::vector<std::string>{"Relief<App>"});
  EXPECT_EQ(o.firsttile, want);
}

TEST_F(Mapmeld, MbtilesLevelsAboveNineteenAreCombined) {
  // An MBTiles database with tiles on zooms 18..22 (rows near both edges of zoom 22) and one on
  // zoom 33, after a GEMF map that shares positions with it on zooms 20 and 21.
  std::map<TileKey, Bytes> m;
  for (uint32_t z = 18; z <= 21; z++) {
    auto a = area(z, (1u << z) - 4, (1u << z) - 1, 5, 8, 3);
    m.insert(a.begin(), a.end());
  }
  auto south = area(22, 100, 103, (1u << 22) - 3, (1u << 22) - 1, 3);
  auto north = area(22, 102, 105, 0, 1, 4);
  m.insert(south.begin(), south.end());
  m.insert(north.begin(), north.end());
  auto g = area(20, (1u << 20) - 6, (1u << 20) - 3, 4, 6, 1);
  auto g21 = area(21, (1u << 21) - 2, (1u << 21) - 1, 8, 9, 1);
  g.insert(g21.begin(), g21.end());
  writefile(p("g.gemf"), buildgemf(gemf("Gprov",
                                        {{20, (1u << 20) - 6, (1u << 20) - 3, 4, 6},
                                         {21, (1u << 21) - 2, (1u << 21) - 1, 8, 9}},
                                        g)));
  MbtBuild b = mbtiles(m, "Relief");
  b.rows.push_back({33, 1, 1, pngtile(9)});
  makembtiles(p("t.mbtiles"), b);

  RunResult r = run({"g.gemf", "t.mbtiles", "-p", "-z20"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("MBTiles zoom 33: 1 tiles left out, zoom levels above 32 are not kept\n"),
            std::string::npos)
      << r.out;
  checksametiles(m, p("t"));
  std::map<TileKey, Bytes> want = g;
  for (const auto& [k, v] : m) want[k] = v;
  EXPECT_EQ(parsegemf(p("g@_")).firsttile, want);
  checkcombined(p("g@_"), {p("g@"), p("t")});

  // -z leaves zoom 18 out of the database; the GEMF map's tiles stay.
  r = run({"t.mbtiles", "g.gemf", "-p", "-z18", "-ozoomed"});
  ASSERT_EQ(r.status, 0) << r.out;
  want = {};
  for (const auto& [k, v] : m)
    if (std::get<0>(k) != 18) want[k] = v;
  checksametiles(want, p("t"));
  for (const auto& [k, v] : g) want[k] = v;
  EXPECT_EQ(parsegemf(p("zoomed")).firsttile, want);
  checkcombined(p("zoomed"), {p("t"), p("g@")});
}

TEST_F(Mapmeld, SettingsSteerTheRangesAndTheDensityLine) {
  auto a = area(2, 0, 0, 0, 0, 1);
  auto b = area(2, 0, 0, 2, 2, 2);
  writefile(p("a.gemf"), buildgemf(gemf("A", {{2, 0, 0, 0, 0}}, a)));
  writefile(p("b.gemf"), buildgemf(gemf("B", {{2, 0, 0, 2, 2}}, b)));
  struct Case {
    const char* density;
    size_t ranges;
    const char* line;
  } cases[] = {{"-s0", 1, "done, file density (100*non_empty_tiles/all) 67\n"},
               {"-s8", 2, "done, file density (100*non_empty_tiles/all) 100\n"},
               {"-s10", 2, "done, file density (100*non_empty_tiles/all) 100\n"}};
  for (const auto& c : cases) {
    RunResult r = run({"a.gemf", "b.gemf", "-p", c.density, "-ores"});
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(c.line), std::string::npos) << c.density << r.out;
    EXPECT_EQ(parsegemf(p("res")).ranges.size(), c.ranges) << c.density;
    checkcombined(p("res"), {p("a@"), p("b@")});
  }

  // A sparse map: with rounds 0 its range is kept whole, with the default rounds it is cut down.
  std::map<TileKey, Bytes> sparse = area(9, 0, 1, 0, 1, 3);
  auto far = area(9, 30, 31, 30, 31, 3);
  sparse.insert(far.begin(), far.end());
  writefile(p("s.gemf"), buildgemf(gemf("S", {{9, 0, 31, 0, 31}}, sparse)));
  RunResult r = run({"s.gemf", "-p", "-l-", "-r0", "-ores"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(parsegemf(p("s@")).ranges.size(), 1u);
  checkcombined(p("res"), {p("s@")});
  r = run({"s.gemf", "-p", "-l-", "-ores"});
  ASSERT_EQ(r.status, 0);
  ParsedMap s = parsegemf(p("s@"));
  uint64_t slots = 0;
  for (const auto& es : s.entries) slots += es.size();
  EXPECT_EQ(slots, 8u);
  checksametiles(sparse, p("s@"));
  checkcombined(p("res"), {p("s@")});
}

TEST_F(Mapmeld, DumpListsTheOutputEntries) {
  writefile(p("a.gemf"), buildgemf(gemf("A", {{3, 0, 1, 0, 1}}, area(3, 0, 1, 0, 1, 1))));
  RunResult r = run({"a.gemf", "-p", "-d"});
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("z: 3, f: 0, tiles:4\n"), std::string::npos) << r.out;
  // The live entry in its table form: the input number in the zoom column.
  EXPECT_NE(
      r.out.find(
          "     0,     0,     1,     0,     1,     4,      48,\nZoom 3: 1(1) ranges, 4 tiles\n"),
      std::string::npos)
      << r.out;

  // Two inputs side by side merge: the merged entry shows the zoom plus 256 and no offset, and the
  // gathered entries it absorbed are not listed.
  writefile(p("b.gemf"), buildgemf(gemf("B", {{3, 2, 3, 0, 1}}, area(3, 2, 3, 0, 1, 2))));
  r = run({"a.gemf", "b.gemf", "-p", "-d"});
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("z: 3, f: 0, tiles:4\nz: 3, f: 1, tiles:4\n"
                       "   259,     0,     3,     0,     1,     8,       0,\n"
                       "Zoom 3: 1(2) ranges, 8 tiles\n"),
            std::string::npos)
      << r.out;
}

TEST_F(Mapmeld, FailingInputsAreLeftOut) {
  writefile(p("a.gemf"), buildgemf(gemf("A", {{3, 0, 1, 0, 1}}, area(3, 0, 1, 0, 1, 1))));
  writetext(p("junk.gemf"), "this is not a map, but long enough to be read as one");
  // A source count that no file could hold: refused, not read as a map without tiles.
  Bytes liar = buildgemf(gemf("L", {{3, 4, 4, 0, 0}}, area(3, 4, 4, 0, 0, 5)));
  for (size_t i = 8; i < 12; i++) liar[i] = 0xFF;
  writefile(p("liar.gemf"), liar);
  RunResult r = run({"missing.gemf", "junk.gemf", "a.gemf", "liar.gemf", "-p"});
  ASSERT_EQ(r.status, 6) << r.out;
  EXPECT_NE(
      r.out.find(
          "g1:cannot init rd blob files: missing\nFailed to created missing.gemf, result 1\n\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Making junk@\nBad Gemf header\nFailed to created junk.gemf, result 3\n\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Making liar@\nBad Gemf header\nFailed to created liar.gemf, result 3\n\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Created(0) a@.gemf, 1 split files\n"), std::string::npos);
  EXPECT_FALSE(exists(p("junk@.gemf"))) << "a refused map leaves no temporary map";
  checkcombined(p("a@_"), {p("a@")});

  r = run({"missing.gemf", "nodb.sqlitedb"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("Map nodb.sqlitedb does not exist\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 31), "No good input maps, press enter");
  EXPECT_FALSE(exists(p("nodb.sqlitedb")));
}

// A tile database whose tile lookup cannot be compiled ends the whole run at once, quietly and
// without a wait, with status 1: the maps after it are not converted and no output is written.
// A database whose tiles table lacks the named columns is left out with its message; the other
// inputs are combined (status 6).
TEST_F(Mapmeld, ATableWithoutTheNamedColumnsIsLeftOut) {
  writefile(p("a.gemf"), buildgemf(gemf("A", {{3, 0, 1, 0, 1}}, area(3, 0, 1, 0, 1, 1))));
  TestDb(p("d.sqlitedb"))
      .exec("create table tiles (a, b, c, d, e); insert into tiles values (1, 2, 17, 0, x'0102');");
  RunResult r = run({"d.sqlitedb", "a.gemf", "-oall"});
  EXPECT_EQ(r.status, 6) << r.out;
  EXPECT_NE(r.out.find("FHt:not a tile database: its tiles table has no column x\n"
                       "Failed to created d.sqlitedb, result 2\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(exists(p("d.gemf")));
  EXPECT_EQ(parsegemf(p("all")).firsttile, area(3, 0, 1, 0, 1, 1));
}

TEST_F(Mapmeld, OnlyTheFirstTenConvertedInputsAreCombined) {
  std::vector<std::string> args = {"-p", "-l-", "missing.gemf"};
  for (int i = 0; i < 11; i++) {
    std::string name = "m" + std::to_string(i);
    writefile(p(name + ".gemf"),
              buildgemf(gemf(
                  name, {{5, 0, 1, static_cast<uint32_t>(2 * i), static_cast<uint32_t>(2 * i + 1)}},
                  area(5, 0, 1, static_cast<uint32_t>(2 * i), static_cast<uint32_t>(2 * i + 1),
                       static_cast<uint32_t>(i)))));
    args.push_back(name + ".gemf");
  }
  RunResult r = run(args);
  ASSERT_EQ(r.status, 6);  // missing.gemf was left out
  EXPECT_FALSE(exists(p("m10@.gemf")));
  std::vector<std::string> temps;
  for (int i = 0; i < 10; i++) temps.push_back(p("m" + std::to_string(i) + "@"));
  checkcombined(p("m0@_"), temps);
  ParsedMap o = parsegemf(p("m0@_"));
  EXPECT_EQ(o.firsttile.count({5, 0, 19}), 1u);
  EXPECT_EQ(o.firsttile.count({5, 0, 20}), 0u);
}

TEST_F(Mapmeld, NeverReplacesAnInputOrATemporaryMap) {
  Bytes a = buildgemf(gemf("A", {{3, 0, 1, 0, 1}}, area(3, 0, 1, 0, 1, 1)));
  writefile(p("a.gemf"), a);
  // The output may not replace an input, nor a temporary map of the run. Named with -o, it is
  // refused before any conversion starts: no temporary map is made.
  for (const char* o : {"-oa.gemf", "-oa", "-oa@.gemf", "-oa@"}) {
    RunResult r = run({"a.gemf", o, "-p"});
    EXPECT_EQ(r.status, 1) << o;
    std::string want = std::string("Output ") + (o + 2) + " would replace " +
                       (std::strchr(o, '@') != nullptr ? "a@.gemf" : "a.gemf") +
                       ", choose another name with -o\nPress enter\n";
    EXPECT_EQ(r.out, want) << o;
    EXPECT_EQ(readfile(p("a.gemf")), a);
    EXPECT_FALSE(exists(p("a@.gemf"))) << o;
  }
  // A database whose converted map would be a GEMF input of the run is left out.
  makelocusdb(p("a"), area(3, 5, 5, 5, 5, 2), nullptr);
  Bytes db = readfile(p("a"));
  RunResult r = run({"a", "a.gemf", "-p"});
  EXPECT_EQ(r.status, 6) << r.out;
  EXPECT_NE(r.out.find("Map a left out"), std::string::npos) << r.out;
  EXPECT_EQ(readfile(p("a.gemf")), a);
  EXPECT_EQ(readfile(p("a")), db);
  // Two inputs that would share one converted map: the second is left out, the first survives.
  makelocusdb(p("b.sqlitedb"), area(3, 5, 5, 5, 5, 2), nullptr);
  makelocusdb(p("b.db"), area(3, 6, 6, 6, 6, 3), nullptr);
  r = run({"b.sqlitedb", "b.db", "-p", "-l-", "-oboth"});
  EXPECT_EQ(r.status, 6) << r.out;
  EXPECT_NE(r.out.find("Map b.db left out"), std::string::npos) << r.out;
  checkcombined(p("both"), {p("b")});
  EXPECT_EQ(parsegemf(p("both")).firsttile.count({3, 5, 5}), 1u);
}

namespace {

// The combine with a lower split limit, run in this process in the folder; its exit status.
int runwithsplitlimit(const std::string& folder, uint64_t limit) {
  MapmeldHooks hooks;
  hooks.splitlimit = limit;
  const char* argv[] = {"Mapmeld", "big.gemf", "-p", "-l-", "-osplit"};
  return runhere([&] { return runmapmeld(5, argv, hooks); }, "", folder).status;
}

}  // namespace

TEST(MapmeldSplit, LargeOutputsAreWrittenAsSplitFiles) {
  TempDir dir;
  auto tiles = area(8, 0, 5, 0, 5, 1);
  writefile(dir / "big.gemf", buildgemf(gemf("Big", {{8, 0, 5, 0, 5}}, tiles)));
  // Each tile is about 40 bytes: a limit of 1000 bytes gives several files of the same map.
  EXPECT_EQ(runwithsplitlimit(dir.path, 1000), 0);
  EXPECT_TRUE(exists(dir / "big@.gemf-1"));
  EXPECT_TRUE(exists(dir / "split.gemf-1"));
  EXPECT_TRUE(exists(dir / "split.gemf-2"));
  for (int n = 1; exists(dir / ("split.gemf-" + std::to_string(n))); n++) {
    struct stat st {};
    stat((dir / ("split.gemf-" + std::to_string(n))).c_str(), &st);
    EXPECT_LT(st.st_size, 1000);
  }
  checksametiles(tiles, dir / "big@");
  checkcombined(dir / "split", {dir / "big@"});
  EXPECT_EQ(parsegemf(dir / "split").firsttile, tiles);
}

namespace {

int splitfiles(const std::string& base) { return static_cast<int>(setfiles(base).size()); }

int meldwithsplitlimit(const std::string& folder, uint64_t limit, std::vector<const char*> args) {
  MapmeldHooks hooks;
  hooks.splitlimit = limit;
  args.insert(args.begin(), "Mapmeld");
  return runhere([&] { return runmapmeld(static_cast<int>(args.size()), args.data(), hooks); }, "",
                 folder)
      .status;
}

}  // namespace

// Maps of more than eight split files, as a small split limit makes them from a few KB: the
// combiner reads its temporary map of many files back, and a map of many files is an input that
// Mapsift inspects whole and Mapmeld combines tile for tile. With tiles of tens of KB the tiles
// that follow each other in a file are copied by the kernel in runs, which must end where the
// input's or the output's split files do, and runs of a few tiles go through memory between them.
TEST(MapmeldSplit, MapsOfMoreThanEightSplitFilesAreReadWhole) {
  struct Case {
    size_t tile;     // bytes of the smallest tile
    size_t step;     // tiles are up to four steps longer
    uint64_t limit;  // the split limit
  };
  // A header of about 1,300 bytes, then 100 tiles of 300 to 340 bytes, at most 2,000 bytes a file;
  // or 100 tiles of 15,000 to 35,000 bytes, at most 80,000 bytes a file: runs of 40 to 80 KB,
  // on either side of what the kernel copies.
  for (const Case& c : {Case{300, 10, 2000}, Case{15000, 5000, 80000}}) {
    TempDir dir;
    std::map<TileKey, Bytes> tiles;
    for (uint32_t x = 0; x < 10; x++)
      for (uint32_t y = 0; y < 10; y++)
        tiles[{8, x, y}] = pngtile(x * 10 + y, c.tile + c.step * ((x + y) % 5));
    writefile(dir / "big.gemf", buildgemf(gemf("Big", {{8, 0, 9, 0, 9}}, tiles)));
    EXPECT_EQ(meldwithsplitlimit(dir.path, c.limit, {"big.gemf", "-p", "-l-", "-omany"}), 0);
    EXPECT_GT(splitfiles(dir / "big@"), 8) << c.tile;
    EXPECT_GT(splitfiles(dir / "many"), 8) << c.tile;
    EXPECT_TRUE(parsegemf(dir / "big@").firsttile == tiles) << c.tile;
    EXPECT_TRUE(parsegemf(dir / "many").firsttile == tiles) << c.tile;

    uint64_t size = 0;
    for (int n = 0; n < splitfiles(dir / "many"); n++) {
      struct stat st {};
      ASSERT_EQ(stat(splitname(dir / "many", n).c_str(), &st), 0);
      EXPECT_LT(static_cast<uint64_t>(st.st_size), c.limit);
      size += static_cast<uint64_t>(st.st_size);
    }
    RunResult r = runprogram(MAPSIFT_PATH, {MAPSIFT_PATH, dir / "many.gemf", "-p"}, "", "", 60000);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("1 ranges, 100 tiletbls, filesize " + std::to_string(size) + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Total: 100 tiles: png 100, jpg 0, empty 0, unknown 0\n"),
              std::string::npos)
        << r.out;

    r = runprogram(MAPMELD, {MAPMELD, "many.gemf", "-p", "-l-", "-oone"}, "", dir.path, 60000);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(splitfiles(dir / "one"), 1);
    EXPECT_TRUE(parsegemf(dir / "one").firsttile == tiles) << c.tile;
  }
}

// A map written where an earlier, larger map of the same name lies: the split files of the earlier
// map beyond the new map's last file are removed, so that every reader sees the new map alone, and
// no other file is touched (one beyond a gap is not read as part of the set and stays).
TEST(MapmeldSplit, ARerunRemovesTheSplitFilesLeftFromALargerMap) {
  TempDir dir;
  std::map<TileKey, Bytes> tiles;
  for (uint32_t x = 0; x < 4; x++)
    for (uint32_t y = 0; y < 4; y++)
      tiles[{8, x, y}] = pngtile(x * 10 + y, 300 + 10 * ((x + y) % 5));
  writefile(dir / "big.gemf", buildgemf(gemf("Big", {{8, 0, 3, 0, 3}}, tiles)));
  EXPECT_EQ(meldwithsplitlimit(dir.path, 2000, {"big.gemf", "-p", "-l-", "-oout"}), 0);
  ASSERT_GT(splitfiles(dir / "big@"), 2);
  ASSERT_GT(splitfiles(dir / "out"), 2);
  int outfiles = splitfiles(dir / "out");
  const std::string beyond = dir / ("out.gemf-" + std::to_string(outfiles + 1));
  writefile(beyond, Bytes(100, 7));

  RunResult r = runprogram(MAPMELD, {MAPMELD, "big.gemf", "-p", "-l", "-oout"}, "", dir.path);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(splitfiles(dir / "big@"), 1);
  EXPECT_EQ(splitfiles(dir / "out"), 1);
  EXPECT_TRUE(exists(beyond));
  EXPECT_NE(readtext(dir / "big_@.txt").find("Created(0) big@.gemf, 1 split files\n"),
            std::string::npos);
  EXPECT_TRUE(parsegemf(dir / "out").firsttile == tiles);
  struct stat st {};
  ASSERT_EQ(stat((dir / "out.gemf").c_str(), &st), 0);
  r = runprogram(MAPSIFT_PATH, {MAPSIFT_PATH, dir / "out.gemf", "-p"}, "", "");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("1 ranges, 16 tiletbls, filesize " + std::to_string(st.st_size) + "\n"),
            std::string::npos)
      << r.out;
}

TEST_F(Mapmeld, EveryZoomLevelIsKeptAndReadsBackThroughMapsift) {
  // Zooms 18 to 22, out of order in the header, beside zooms 0 and 3: every tile is carried into
  // the temporary map and the output.
  std::map<TileKey, Bytes> tiles;
  std::vector<BuildRange> ranges;
  for (uint32_t z : {21u, 18u, 22u, 20u, 19u}) {
    uint32_t at = (1u << 17) + z;  // coordinates near the middle of the level
    auto t = area(z, at, at + 2, at, at + 1, z, {{at + 1, at}});
    tiles.insert(t.begin(), t.end());
    ranges.push_back({z, at, at + 2, at, at + 1});
  }
  auto z3 = area(3, 2, 4, 1, 3, 3, {{2, 1}, {4, 3}});
  auto z0 = area(0, 0, 0, 0, 0, 4);
  for (auto* t : {&z3, &z0}) tiles.insert(t->begin(), t->end());
  ranges.push_back({3, 2, 4, 1, 3});
  ranges.push_back({0, 0, 0, 0, 0});
  writefile(p("mixed.gemf"), buildgemf(gemf("Mixed", ranges, tiles)));
  RunResult r = run({"mixed.gemf", "-p"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("left out"), std::string::npos) << r.out;
  checksametiles(tiles, p("mixed@"));
  ParsedMap t = parsegemf(p("mixed@"));
  checklayout(t);
  for (size_t i = 1; i < t.ranges.size(); i++) {
    EXPECT_LE(t.ranges[i - 1].zoom, t.ranges[i].zoom) << "rebuilt ranges come in zoom order";
  }
  checkcombined(p("mixed@_"), {p("mixed@")});
  EXPECT_EQ(parsegemf(p("mixed@_")).firsttile, tiles);

  const std::string mapsift = MAPSIFT_PATH;
  RunResult s = runprogram(mapsift, {mapsift, "mixed@_.gemf", "-p"}, "", dir.path);
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_NE(s.out.find("provider Mixed\n"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("png " + std::to_string(tiles.size()) + ","), std::string::npos) << s.out;
}

namespace {

// Cuts the first temporary map down to a few bytes once the conversions are done.
void damagefirsttemporary() {
  if (truncate("a@.gemf", 10) != 0) ADD_FAILURE() << "a@.gemf not cut";
}

RunResult runwithdamagedtemporary(const std::string& folder) {
  MapmeldHooks hooks;
  hooks.afterconversions = damagefirsttemporary;
  const char* argv[] = {"Mapmeld", "a.gemf", "b.gemf", "-p", "-l-", "-oout"};
  return runhere([&] { return runmapmeld(6, argv, hooks); }, "", folder);
}

}  // namespace

TEST(MapmeldBadTemporary, ABadTemporaryHeaderEndsTheRunWithoutAnOutput) {
  TempDir dir;
  writefile(dir / "a.gemf", buildgemf(gemf("A", {{5, 0, 1, 0, 1}}, area(5, 0, 1, 0, 1, 1))));
  writefile(dir / "b.gemf", buildgemf(gemf("B", {{5, 2, 3, 0, 1}}, area(5, 2, 3, 0, 1, 2))));
  RunResult r = runwithdamagedtemporary(dir.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Bad Gemf header\nBad header! Press enter");
  EXPECT_FALSE(exists(dir / "out.gemf"));
  EXPECT_TRUE(exists(dir / "b@.gemf"));
}
