// The tile database reader: the provider, the tile grid and the tile lookup, on small databases
// built in each test.
#include "tiledatabase/tiledb_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <set>

#include "core/format/gemf_layout.h"
#include "programs/meldsift_console.h"
#include "tests/support/settings.h"
#include "tests/support/sqlitedb.h"
#include "tiledatabase/shared_scan.h"
#include "tiledatabase/tilescan.h"

using namespace gemftools;

namespace {

// The settings and the log of the runs in this file, as a program owns them.
TestRun run;

constexpr LevelState NOTILES = LevelState::no_tiles;
constexpr LevelState LEFTOUT = LevelState::left_out;
constexpr LevelState TILES = LevelState::tiles;

// Levels 0..19 kept except the ones left out; the levels above are never kept.
LevelPlan gridtemplate(const std::set<uint32_t>& leftout) {
  LevelPlan plan{};
  for (uint32_t g = 0; g < 20; g++) plan[g] = leftout.count(g) == 0;
  return plan;
}

// How a grid is scanned: two passes with the narrow scan allowed for the second, two full-row
// passes, the grid built from the full-row pass alone, or that pass read in shares of the rows on
// four connections at once.
enum class Scan { narrow, fullrow, onepass, shared };

// Scans a database into a grid on t.
TileGrid scan(TileDatabase& t, const std::string& path, Scan how,
              const std::set<uint32_t>& leftout = {}) {
  ConvertHooks hooks;
  hooks.narrowscan = how == Scan::narrow;
  hooks.onepass = how == Scan::onepass || how == Scan::shared;
  hooks.scanconnections = how == Scan::shared ? 4 : 1;
  EXPECT_TRUE(tiledbopen(t, path.c_str(), run.log));
  TileGrid grid = buildsqlitedbgrid(run.console, t, gridtemplate(leftout), hooks);
  tiledbclose(t);
  return grid;
}

bool narrowchosen(const std::string& path) {
  TileDatabase t;
  EXPECT_TRUE(tiledbopen(t, path.c_str(), run.log));
  return choosetilescan(t.db).narrow;
}

// Everything the grid holds: each level's record and its tiles.
Bytes gridbytes(const TileGrid& g) {
  Bytes b;
  if (!g) return b;
  auto add = [&b](const void* p, size_t n) {
    b.insert(b.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  };
  for (uint32_t l = 0; l < 20; l++) {
    add(&g.levels[l], sizeof g.levels[l]);
    add(&g.tiles[l].count, sizeof g.tiles[l].count);
    for (uint32_t i = 0; i < g.tiles[l].count; i++) add(&g.tiles[l].data[i], sizeof(TilePoint));
  }
  return b;
}

// The image length the grid gives the cell numbered x-major in the level's box (0: no tile).
uint32_t celllen(const TileGrid& g, uint32_t level, uint32_t cell) {
  const GridLevel& r = g.levels[level];
  const uint32_t h = r.max_y - r.min_y + 1;
  const uint32_t x = r.min_x + cell / h, y = r.min_y + cell % h;
  uint32_t at = tilefrom(g, level, x, y);
  if (at >= g.tiles[level].count) return 0;
  const TilePoint& p = g.tiles[level].data[at];
  return p.x == x && p.y == y ? p.len : 0;
}

uint64_t presenttiles(const TileGrid& g) {
  uint64_t n = 0;
  for (const auto& t : g.tiles) n += t.count;
  return n;
}

struct Rec {
  LevelState state;
  uint32_t min_x, max_x, min_y, max_y;
  uint64_t positions;
};

void expectrec(const TileGrid& g, uint32_t level, const Rec& want) {
  const GridLevel& r = g.levels[level];
  EXPECT_EQ(r.state, want.state) << "level " << level;
  if (want.state != TILES) return;  // levels without tiles carry nothing else
  EXPECT_EQ(r.min_x, want.min_x) << "level " << level;
  EXPECT_EQ(r.max_x, want.max_x) << "level " << level;
  EXPECT_EQ(r.min_y, want.min_y) << "level " << level;
  EXPECT_EQ(r.max_y, want.max_y) << "level " << level;
  EXPECT_EQ(rangepositions(TileRange{level, r.min_x, r.max_x, r.min_y, r.max_y, 0, 0}),
            want.positions)
      << "level " << level;
}

class TileDbReader : public ::testing::Test {
 protected:
  void SetUp() override { run.reset(); }
  TempDir dir;
  TileDatabase conn;                     // the connection the tests read on
  std::array<char, NAME_SIZE> source{};  // the source name sqlinfo() builds
};

TEST_F(TileDbReader, LevelsBoxesAndCellsWithBothScans) {
  std::string path = dir / "city.sqlitedb";
  {
    TestDb db(path);
    db.locustiles();
    db.tile(10, 20, 17, tilebytes(1, 30));  // level 0
    db.tile(12, 25, 17, tilebytes(2, 41));
    db.tile(3, 4, 0, tilebytes(3, 7));       // level 17
    db.tile(100, 200, -2, tilebytes(4, 9));  // level 19
    db.tile(101, 199, -2, tilebytes(5, 11));
    db.tile(1, 1, 18, tilebytes(6));  // level -1: ignored
    db.tile(1, 1, -3, tilebytes(7));  // level 20: ignored
    db.tile(7, 7, 12, tilebytes(8));  // level 5: left out
  }
  EXPECT_TRUE(narrowchosen(path));
  LogCapture log(run.log);
  TileGrid narrow = scan(conn, path, Scan::narrow, {5});
  TileGrid fullrow = scan(conn, path, Scan::fullrow, {5});
  TileGrid onepass = scan(conn, path, Scan::onepass, {5});
  TileGrid shared = scan(conn, path, Scan::shared, {5});
  ASSERT_TRUE(narrow);
  ASSERT_TRUE(fullrow);
  EXPECT_EQ(gridbytes(narrow), gridbytes(fullrow));
  EXPECT_EQ(gridbytes(onepass), gridbytes(fullrow));
  EXPECT_EQ(gridbytes(shared), gridbytes(fullrow));
  EXPECT_EQ(log.text(), "");

  EXPECT_EQ(presenttiles(fullrow), 5u);
  for (uint32_t g = 0; g < 20; g++) {
    if (g == 0) {
      expectrec(fullrow, g, {TILES, 10, 12, 20, 25, 18});
    } else if (g == 17) {
      expectrec(fullrow, g, {TILES, 3, 3, 4, 4, 1});
    } else if (g == 19) {
      expectrec(fullrow, g, {TILES, 100, 101, 199, 200, 4});
    } else {
      expectrec(fullrow, g, {g == 5 ? LEFTOUT : NOTILES, 0, 0, 0, 0, 0});
    }
  }
  std::vector<uint32_t> lens;
  for (uint32_t c = 0; c < 18; c++) lens.push_back(celllen(fullrow, 0, c));
  std::vector<uint32_t> want0(18, 0);
  want0[0] = 30;          // (10, 20)
  want0[2 * 6 + 5] = 41;  // (12, 25)
  EXPECT_EQ(lens, want0);
  EXPECT_EQ(celllen(fullrow, 17, 0), 7u);
  EXPECT_EQ(celllen(fullrow, 19, 0), 0u);   // (100, 199)
  EXPECT_EQ(celllen(fullrow, 19, 1), 9u);   // (100, 200)
  EXPECT_EQ(celllen(fullrow, 19, 2), 11u);  // (101, 199)
  EXPECT_EQ(celllen(fullrow, 19, 3), 0u);
}

// Values of the wrong type, NULL and empty images and duplicate rows: a row whose x, y or z is not
// a whole number of 32 bits is no tile and is counted on the log; image lengths are the byte counts
// of "select *", the last row on a cell deciding; the narrow scan must agree exactly.
TEST_F(TileDbReader, OddValuesGiveTheFullRowScanResult) {
  std::string path = dir / "odd.sqlitedb";
  {
    TestDb db(path);
    db.exec("create table tiles (x, y, z, s, image)");             // no affinity: text stays text
    db.exec("insert into tiles values ('5', 6, 17, 0, x'0102')");  // text x: no tile
    db.exec("insert into tiles values (5.9, 7, '17', 0, x'010203')");  // text z
    db.exec("insert into tiles values (6, 6, 17, 0, NULL)");
    db.exec("insert into tiles values (6, 7, 17, 0, x'')");
    db.exec("insert into tiles values (5, 6, 17.2, 0, x'01020304')");            // real z
    db.exec("insert into tiles values (6, 8, 17, 0, 'h\xc3\xa9\xe2\x82\xac')");  // 3 characters, 6
                                                                                 // bytes
    db.exec("insert into tiles values (7, 6, 17, 0, 12345)");                    // as text: 5 bytes
    db.exec("insert into tiles values (7, 8, 17, 0, 2.5)");                      // as text: 3 bytes
    db.exec("insert into tiles values (6, 105.5, 17, 0, x'01')");                // real y
    db.exec("insert into tiles values (4294967302, 6, 17, 0, x'01')");           // beyond 32 bits
    db.exec("insert into tiles values (6, 6, 4294967313, 0, x'01')");            // z beyond 32 bits
    db.exec("insert into tiles values (3, 3.0, 7, 0, x'01')");                   // level 10, real y
    db.exec("insert into tiles values (2147483647, -2147483648, 7, 0, x'01')");  // 32 bits: kept
  }
  EXPECT_TRUE(narrowchosen(path));
  LogCapture log(run.log);
  TileGrid narrow = scan(conn, path, Scan::narrow);
  TileGrid fullrow = scan(conn, path, Scan::fullrow);
  TileGrid onepass = scan(conn, path, Scan::onepass);
  TileGrid shared = scan(conn, path, Scan::shared);
  ASSERT_TRUE(fullrow);
  EXPECT_EQ(gridbytes(narrow), gridbytes(fullrow));
  EXPECT_EQ(gridbytes(onepass), gridbytes(fullrow));
  EXPECT_EQ(gridbytes(shared), gridbytes(fullrow));
  expectrec(fullrow, 0, {TILES, 6, 7, 6, 8, 6});
  std::vector<uint32_t> lens;
  for (uint32_t c = 0; c < 6; c++) lens.push_back(celllen(fullrow, 0, c));
  EXPECT_EQ(lens, (std::vector<uint32_t>{0, 0, 6, 5, 0, 3}));
  expectrec(fullrow, 10, {TILES, 0x7fffffff, 0x7fffffff, 0x80000000, 0x80000000, 1});
  const std::string once =
      "SQLite zoom 0: 3 tiles left out, column or row not a whole number of 32 bits\n"
      "SQLite zoom 10: 1 tiles left out, column or row not a whole number of 32 bits\n"
      "SQLite: 3 tiles left out, z not a whole number of 32 bits\n";
  EXPECT_EQ(log.text(), once + once + once + once);
}

// The narrow scan is used only for an ordinary UTF-8 table with x, y, z first and a fifth column,
// planned as a plain scan; every other layout gets the full-row scan, with the same grid either
// way.
TEST_F(TileDbReader, ScanChoiceFollowsTheLayout) {
  struct Case {
    const char* name;
    std::vector<const char*> sql;
    bool narrow;
    uint32_t len0 = 1;  // the image length of the tile of level 0
  };
  const char* rows = "insert into tiles values (1, 2, 17, 0, x'01'), (3, 1, 16, 0, x'0203')";
  std::vector<Case> cases = {
      {"locus",
       {"create table tiles (x int, y int, z int, s int, image blob, primary key (x,y,z,s))", rows},
       true},
      {"withoutrowid",
       {"create table tiles (x int, y int, z int, s int, image blob, primary key (x,y,z,s)) "
        "without rowid",
        rows},
       true},
      {"uppercase", {"create table TILES (X int, Y int, Z int, S int, IMAGE blob)", rows}, true},
      {"view",
       {"create table t0 (x int, y int, z int, s int, image blob)",
        "insert into t0 values (1, 2, 17, 0, x'01'), (3, 1, 16, 0, x'0203')",
        "create view tiles as select * from t0"},
       false},
      // Columns are found by their names, in any order and among any others.
      {"order",
       {"create table tiles (image blob, s int, z int, y int, x int)",
        "insert into tiles values (x'01', 0, 17, 2, 1), (x'0203', 0, 16, 1, 3)"},
       true},
      {"extra",
       {"create table tiles (x int, y int, z int, s int, extra int, image blob)",
        "insert into tiles values (1, 2, 17, 0, 9, x'01'), (3, 1, 16, 0, 9, x'0203')"},
       true},
      {"covering",
       {"create table tiles (x int, y int, z int, s int, image blob)",
        "create index xyzimage on tiles (x, y, z, image)", rows},
       false},
      {"generated",
       {"create table tiles (x int, y int, z int, s int, image blob, g as (x + 1))", rows},
       false},
      {"utf16",
       {"pragma encoding = 'UTF-16le'", "create table tiles (x int, y int, z int, s int, image)",
        "insert into tiles values (1, 2, 17, 0, 'h\xc3\xa9'), (3, 1, 16, 0, x'0203')"},
       false,
       3},
  };
  for (const Case& c : cases) {
    std::string path = dir / (std::string(c.name) + ".sqlitedb");
    {
      TestDb db(path);
      for (const char* sql : c.sql) db.exec(sql);
    }
    EXPECT_EQ(narrowchosen(path), c.narrow) << c.name;
    TileGrid narrow = scan(conn, path, Scan::narrow);
    TileGrid fullrow = scan(conn, path, Scan::fullrow);
    TileGrid onepass = scan(conn, path, Scan::onepass);
    TileGrid shared = scan(conn, path, Scan::shared);
    ASSERT_TRUE(fullrow) << c.name;
    EXPECT_EQ(gridbytes(narrow), gridbytes(fullrow)) << c.name;
    EXPECT_EQ(gridbytes(onepass), gridbytes(fullrow)) << c.name;
    EXPECT_EQ(gridbytes(shared), gridbytes(fullrow)) << c.name;
    // (1, 2) on level 0 with one byte, (3, 1) on level 1 with two, whatever the layout.
    expectrec(fullrow, 0, {TILES, 1, 1, 2, 2, 1});
    expectrec(fullrow, 1, {TILES, 3, 3, 1, 1, 1});
    EXPECT_EQ(celllen(fullrow, 0, 0), c.len0) << c.name;
    EXPECT_EQ(celllen(fullrow, 1, 0), 2u) << c.name;
  }
}

TEST_F(TileDbReader, NoRowsGiveAnEmptyGrid) {
  std::string path = dir / "empty.sqlitedb";
  {
    TestDb db(path);
    db.locustiles();
  }
  TileGrid g = scan(conn, path, Scan::narrow, {3, 19});
  ASSERT_TRUE(g);
  EXPECT_EQ(presenttiles(g), 0u);
  for (uint32_t l = 0; l < 20; l++)
    EXPECT_EQ(g.levels[l].state, l == 3 || l == 19 ? LEFTOUT : NOTILES);
}

// The grid keeps the tiles, not the box: two tiles at opposite corners of the widest box there is
// cost two points. Only a box of 2^32 positions across (x from 0 to -1 as the database stores it)
// cannot be laid out at all; it is refused with its message and the connection stays open.
TEST_F(TileDbReader, BoxesOfAnySizeUpToThirtyTwoBits) {
  struct Case {
    int64_t x0, y0, x1, y1;
    const char* out;  // standard output; empty: the grid is built
  };
  const Case cases[] = {
      {0, 0, -1, -1,
       "fillhdr: zoom 19 spans 4294967296 x 4294967296 tile positions, more than 32 bits can "
       "count\n"},
      {0, 5, -1, 7,
       "fillhdr: zoom 19 spans 4294967296 x 3 tile positions, more than 32 bits can count\n"},
      {0, 0, -2, -2, ""},
      {0, 0, 65535, 65535, ""},
      {0, 0, 0x7fffffff, 2, ""},
  };
  for (const Case& c : cases) {
    std::string path =
        dir / ("big" + std::to_string(c.x1) + "_" + std::to_string(c.y1) + ".sqlitedb");
    {
      TestDb db(path);
      db.locustiles();
      db.tile(c.x0, c.y0, -2, tilebytes(1));
      db.tile(c.x1, c.y1, -2, tilebytes(2, 60));
    }
    ASSERT_TRUE(tiledbopen(conn, path.c_str(), run.log));
    testing::internal::CaptureStdout();
    TileGrid g = buildsqlitedbgrid(run.console, conn, gridtemplate({}), ConvertHooks{});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.x1;
    EXPECT_NE(conn.db, nullptr);
    tiledbclose(conn);
    if (*c.out != '\0') {
      EXPECT_FALSE(g);
      continue;
    }
    ASSERT_TRUE(g);
    ASSERT_EQ(g.tiles[19].count, 2u);
    const GridLevel& r = g.levels[19];
    EXPECT_EQ(r.state, TILES);
    EXPECT_EQ(r.min_x, uint32_t(c.x0));
    EXPECT_EQ(r.max_x, uint32_t(c.x1));
    EXPECT_EQ(r.max_y, uint32_t(c.y1));
    EXPECT_EQ(g.tiles[19].data[1].x, uint32_t(c.x1));
    EXPECT_EQ(g.tiles[19].data[1].len, 60u);
  }
}

TEST_F(TileDbReader, ProviderFromTheInfoTable) {
  using Row = std::vector<std::optional<std::string>>;
  const std::vector<std::string> six = {"minzoom", "maxzoom", "a", "b", "c", "provider"};
  struct Case {
    const char* name;
    std::vector<std::string> columns;  // empty: no info table
    Row row;
    const char* source;
    const char* log;
  };
  // In this order: a database without a provider after one with a provider gets the default.
  std::vector<Case> cases = {
      {"long", six, {"0", "1", "2", "3", "4", "abcdefghij"}, "<Locus;abcdefg>city", ""},
      {"short", six, {"0", "1", "2", "3", "4", "abc"}, "<Locus;abc>city", ""},
      {"null", six, {"0", "1", "2", "3", "4", std::nullopt}, "<Locus;------->city", ""},
      {"norow", six, {}, "<Locus;------->city", ""},
      {"case",
       {"minzoom", "maxzoom", "a", "b", "c", "Provider"},
       {"0", "1", "2", "3", "4", "abc"},
       "<Locus;------->city",
       ""},
      {"five",
       {"a", "b", "c", "d", "provider"},
       {"0", "1", "2", "3", "abc"},
       "<Locus;------->city",
       ""},
      {"seven",
       {"a", "b", "c", "d", "e", "provider", "f"},
       {"0", "1", "2", "3", "4", "abc", "5"},
       "<Locus;------->city",
       ""},
      {"exact", six, {"0", "1", "2", "3", "4", "1234567"}, "<Locus;1234567>city", ""},
      {"none", {}, {}, "<Locus;------->city", "FH:SQL error: no such table: info\n"},
  };
  for (const Case& c : cases) {
    std::string path = dir / (std::string(c.name) + ".sqlitedb");
    {
      TestDb db(path);
      db.locustiles();
      if (!c.columns.empty()) db.info(c.columns, c.row);
    }
    LogCapture log(run.log);
    sqlinfo(conn, path.c_str(), "", "city", source, run.log);
    EXPECT_STREQ(source.data(), c.source) << c.name;
    EXPECT_EQ(log.text(), c.log) << c.name;
    EXPECT_EQ(conn.db, nullptr) << c.name;
  }

  // The application text and the map name are appended only while 12 more would stay below 400.
  std::string path = dir / "short.sqlitedb";  // provider "abc": "<Locus;abc>" is 11 characters
  std::string app(372, 'A');
  {
    LogCapture log(run.log);
    sqlinfo(conn, path.c_str(), app.c_str(), "city", source, run.log);  // 11 + 372 + 4 + 12 = 399
    EXPECT_EQ(std::string(source.data()), "<Locus;abc>" + app + "city");
    EXPECT_EQ(log.text(), "");
  }
  app += 'A';
  {
    LogCapture log(run.log);
    sqlinfo(conn, path.c_str(), app.c_str(), "city", source, run.log);  // 400
    EXPECT_STREQ(source.data(), "<Locus;abc>");
    EXPECT_EQ(log.text(), "Appdata+filename too long\n");
  }
}

// Files that are not databases, or damaged ones: the reader's own messages, a defined result, and
// never a crash or a read out of bounds. A missing file is not created.
// A database whose image pages are damaged: "select *" stops at the first row whose image cannot
// be read and the grid keeps the rows before it. Allowing the narrow scan must not change that.
// A scan that stops part way gives no grid (a grid without the rows after the damage would pass a
// partial map off as the database's content), whichever scan is chosen, and says how far it read.
TEST_F(TileDbReader, DamagedImageGivesNoGridAndHowFarItWasRead) {
  std::string path = dir / "damaged.sqlitedb";
  {
    TestDb db(path);
    db.exec("pragma page_size = 4096");
    db.locustiles();
    db.exec("begin");
    for (int x = 0; x < 12; x++) db.tile(x, 0, 17, Bytes(10000, static_cast<uint8_t>(x + 1)));
    db.exec("commit");
  }
  // The overflow pages of the image of x = 6 hold nothing but its bytes after their 4-byte link
  // to the next page: break those links.
  Bytes b = readfile(path);
  ASSERT_GT(breakoverflowlinks(b, 7), 0);
  writefile(path, b);

  const Scan hows[4] = {Scan::fullrow, Scan::narrow, Scan::onepass, Scan::shared};
  std::string logs[4];
  for (int k = 0; k < 4; k++) {
    LogCapture log(run.log);
    EXPECT_FALSE(scan(conn, path, hows[k])) << k;
    logs[k] = log.text();
    EXPECT_EQ(conn.damage, "database disk image is malformed; its tiles were read up to row 6")
        << k;
  }
  EXPECT_EQ(logs[1], logs[0]);
  EXPECT_EQ(logs[2], logs[0]);
  EXPECT_EQ(logs[3], logs[0]);
  EXPECT_EQ(logs[0], "sql step unexpected resultcode 11\n");
  // A sound database read after it starts without the mark.
  std::string good = dir / "good.sqlitedb";
  {
    TestDb db(good);
    db.locustiles();
    db.tile(1, 1, 17, Bytes(10, 1));
  }
  EXPECT_TRUE(scan(conn, good, Scan::narrow));
  EXPECT_EQ(conn.damage, "");
}

// A table page whose cell pointers all point at the page's start (as the tiledb fuzzer made one):
// without a check of the cells SQLite read rows out of the header bytes and whatever memory lay
// past them, so that one read converted the database (as rows that are no tile) and the next
// found it damaged, by the memory the page happened to be read into. Every read finds it damaged
// at its first row, in every scan.
TEST_F(TileDbReader, CellPointersOutsideTheirCellsAreDamageOnEveryRead) {
  std::string path = dir / "cells.sqlitedb";
  int64_t root = 0;
  {
    TestDb db(path);
    db.exec("pragma page_size = 4096");
    db.exec("create table tiles (x int, y int, z int, s int, image blob)");
    db.exec("begin");
    for (int x = 0; x < 60; x++) db.tile(x, 0, 17, Bytes(20, static_cast<uint8_t>(x + 1)));
    db.exec("commit");
    root = db.rootpage("tiles");
  }
  Bytes b = readfile(path);
  ASSERT_GE(root, 2);
  const size_t page = static_cast<size_t>(root - 1) * 4096;
  ASSERT_EQ(b[page], 13);  // a leaf page of a table: every row in it
  const size_t cells = size_t{b[page + 3]} << 8 | b[page + 4];
  ASSERT_EQ(cells, 60u);
  for (size_t i = 0; i < 2 * cells; i++) b[page + 8 + i] = 0;
  writefile(path, b);

  for (int round = 0; round < 3; round++) {
    for (Scan how : {Scan::fullrow, Scan::narrow, Scan::onepass, Scan::shared}) {
      EXPECT_FALSE(scan(conn, path, how)) << static_cast<int>(how);
      EXPECT_EQ(conn.damage, "database disk image is malformed; its tiles were read up to row 0")
          << static_cast<int>(how);
    }
  }
}

TEST_F(TileDbReader, NotADatabaseOrDamaged) {
  std::string junk = dir / "junk.sqlitedb";
  writetext(junk, std::string(3000, 'j'));
  {
    LogCapture log(run.log);
    std::strcpy(source.data(), "<Locus;before>");
    sqlinfo(conn, junk.c_str(), "", "junk", source, run.log);
    EXPECT_STREQ(source.data(), "<Locus;------->junk");
    ASSERT_TRUE(tiledbopen(conn, junk.c_str(), run.log));
    EXPECT_FALSE(buildsqlitedbgrid(run.console, conn, gridtemplate({}), ConvertHooks{}));
    EXPECT_EQ(conn.db, nullptr);
    EXPECT_EQ(log.text(), "FH:SQL error: file is not a database\nFHt:SQL error: 26\n");
  }
  {
    std::string missing = dir / "missing.sqlitedb";
    LogCapture log(run.log);
    std::strcpy(source.data(), "<Locus;before>");
    sqlinfo(conn, missing.c_str(), "", "missing", source, run.log);
    EXPECT_STREQ(source.data(), "<Locus;before>");
    EXPECT_EQ(log.text(), "FH:Can't open database: unable to open database file\n");
    EXPECT_FALSE(tiledbopen(conn, missing.c_str(), run.log));
    EXPECT_FALSE(exists(missing));
  }

  // A database of a few hundred tiles, truncated or overwritten at many places.
  std::string good = dir / "good.sqlitedb";
  {
    TestDb db(good);
    db.locustiles();
    db.exec("begin");
    for (int i = 0; i < 300; i++) db.tile(i % 20, i / 20, 17 - i % 3, tilebytes(uint32_t(i), 900));
    db.exec("commit");
  }
  Bytes original = readfile(good);
  std::string bad = dir / "bad.sqlitedb";
  for (size_t cut = 0; cut < original.size(); cut += original.size() / 9 + 1) {
    for (int mode = 0; mode < 2; mode++) {
      Bytes b = original;
      if (mode == 0) {
        b.resize(cut);
      } else {
        for (size_t i = cut; i < cut + 600 && i < b.size(); i++) b[i] = uint8_t(i * 37);
      }
      writefile(bad, b);
      LogCapture log(run.log);
      sqlinfo(conn, bad.c_str(), "", "bad", source, run.log);
      if (!tiledbopen(conn, bad.c_str(), run.log)) continue;
      TileGrid g = buildsqlitedbgrid(run.console, conn, gridtemplate({}), ConvertHooks{});
      if (g) {
        Blob data;
        for (uint32_t l = 0; l < 3; l++) {
          const GridLevel& r = g.levels[l];
          if (!r.hastiles()) continue;
          for (uint32_t x = r.min_x; x <= r.max_x; x++) {
            Fault fault = sqltile(conn, int32_t(l), x, r.min_y, data).fault;
            EXPECT_FALSE(fault) << fault.message;
          }
        }
      }
      tiledbclose(conn);
    }
  }
}

// The scan in shares of the rows on several connections: the rows of the plain scan in its order,
// whatever the rowids (from the least to the greatest 64-bit number, here), so that of a position
// given twice the row with the greater rowid decides, as it does in the plain scan. It declines
// (and the grid is the one of the connection's own scan) where the shares would not give those
// rows under one version: a WAL database, a table without rowids.
TEST_F(TileDbReader, SharedScanGivesThePlainScansRows) {
  std::string path = dir / "shares.sqlitedb";
  {
    TestDb db(path);
    db.locustiles();
    db.exec(
        "insert into tiles (rowid, x, y, z, s, image) values "
        "(-9223372036854775808, 1, 1, 17, 0, x'01020304'), (-5, 2, 1, 17, 0, x'0102'), "
        "(0, 3, 3, 16, 0, x'010203'), (7, 2, 2, 17, 0, x''), (1000, 5, 5, 40, 0, x'01'), "
        "(4611686018427387904, 0, 3, 17, 0, x'0102030405'), "
        "(9223372036854775807, 1, 1, 17, 1, x'010203040506')");
  }
  const LevelPlan plan = gridtemplate({});
  auto shared = [&](const std::string& p, PassEnd& end) {
    EXPECT_TRUE(tiledbopen(conn, p.c_str(), run.log));
    SharedRows rows(conn, plan, 4);
    TileGrid g = gridfromonepass(run.console, plan, rows, end);
    tiledbclose(conn);
    return g;
  };
  PassEnd end = PassEnd::FAILED;
  TileGrid g = shared(path, end);
  EXPECT_EQ(end, PassEnd::DONE);
  ASSERT_TRUE(g);
  TileGrid fullrow = scan(conn, path, Scan::fullrow);
  EXPECT_EQ(gridbytes(g), gridbytes(fullrow));
  // (1, 1) from its later row; (2, 2) without an image is no tile.
  expectrec(g, 0, {TILES, 0, 2, 1, 3, 9});
  EXPECT_EQ(celllen(g, 0, 1 * 3 + 0), 6u);
  EXPECT_EQ(celllen(g, 0, 2 * 3 + 1), 0u);
  EXPECT_EQ(presenttiles(g), 4u);

  std::string wal = dir / "wal.sqlitedb", norowid = dir / "norowid.sqlitedb";
  {
    TestDb db(wal);
    db.exec("pragma journal_mode=wal");
    db.locustiles();
    db.tile(1, 1, 17, tilebytes(1, 20));
  }
  {
    TestDb db(norowid);
    db.exec(
        "create table tiles (x int, y int, z int, s int, image blob, primary key (x, y, z, s)) "
        "without rowid");
    db.tile(1, 1, 17, tilebytes(1, 20));
  }
  for (const std::string& p : {wal, norowid}) {
    end = PassEnd::DONE;
    shared(p, end);
    EXPECT_EQ(end, PassEnd::FAILED) << p;
    TileGrid grid = scan(conn, p, Scan::shared);
    ASSERT_TRUE(grid) << p;
    EXPECT_EQ(gridbytes(grid), gridbytes(scan(conn, p, Scan::fullrow))) << p;
  }
}

// WAL databases: a complete one is read without creating its -wal and -shm files (whatever its
// name holds); one whose writer still has rows in its log is read with those rows.
TEST_F(TileDbReader, WalDatabases) {
  std::string path = dir / "we?ird %23#name.sqlitedb";
  {
    TestDb db(path);
    db.exec("pragma journal_mode=wal");
    db.locustiles();
    db.info({"a", "b", "c", "d", "e", "provider"}, {"0", "1", "2", "3", "4", "walprov"});
    db.tile(4, 5, 17, tilebytes(1, 33));
  }
  ASSERT_FALSE(exists(path + "-wal"));
  FileState before = filestate(path);
  LogCapture log(run.log);
  sqlinfo(conn, path.c_str(), "", "w", source, run.log);
  EXPECT_STREQ(source.data(), "<Locus;walprov>w");
  TileGrid g = scan(conn, path, Scan::narrow);
  ASSERT_TRUE(g);
  EXPECT_EQ(celllen(g, 0, 0), 33u);
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(filestate(path), before);
  EXPECT_FALSE(exists(path + "-wal"));
  EXPECT_FALSE(exists(path + "-shm"));

  // A path that begins with two slashes names the same file (it is no URI authority).
  std::string twoslash = "/" + std::filesystem::absolute(path).string();
  std::strcpy(source.data(), "<Locus;before>");
  sqlinfo(conn, twoslash.c_str(), "", "w", source, run.log);
  EXPECT_STREQ(source.data(), "<Locus;walprov>w");
  TileGrid g1 = scan(conn, twoslash, Scan::narrow);
  ASSERT_TRUE(g1);
  EXPECT_EQ(celllen(g1, 0, 0), 33u);
  EXPECT_EQ(log.text(), "");

  TestDb writer(path);
  writer.exec("pragma wal_autocheckpoint=0");
  writer.tile(4, 6, 17, tilebytes(2, 44));  // only in the log while the writer is open
  ASSERT_TRUE(exists(path + "-wal"));
  TileGrid g2 = scan(conn, path, Scan::narrow);
  ASSERT_TRUE(g2);
  EXPECT_EQ(celllen(g2, 0, 1), 44u);
}

TEST_F(TileDbReader, TileLookup) {
  std::string path = dir / "tiles.sqlitedb";
  Bytes a = tilebytes(1, 300), b = tilebytes(2, 77);
  {
    TestDb db(path);
    db.locustiles();
    db.tile(10, 20, 5, a);         // level 12
    db.tile(-1, 3, -2, b);         // level 19, x stored as -1
    db.tile(11, 20, 5, Bytes{});   // empty image
    db.tile(12, 20, 5, {}, true);  // NULL image
  }
  ASSERT_TRUE(tiledbopen(conn, path.c_str(), run.log));
  Blob data;
  bool faulted = false;
  auto len = [&](int32_t z, uint32_t x, uint32_t y) {
    TileFetch got = sqltile(conn, z, x, y, data);
    if (got.fault) faulted = true;
    return got.len;
  };
  ASSERT_EQ(len(12, 10, 20), 300u);
  EXPECT_EQ(Bytes(data.data.get(), data.data.get() + 300), a);
  ASSERT_EQ(len(19, 0xFFFFFFFFu, 3), 77u);
  EXPECT_EQ(Bytes(data.data.get(), data.data.get() + 77), b);
  EXPECT_EQ(len(12, 11, 20), 0u);
  EXPECT_EQ(len(12, 12, 20), 0u);
  EXPECT_EQ(len(11, 10, 20), 0u);  // another level
  EXPECT_EQ(len(12, 10, 21), 0u);
  ASSERT_EQ(len(12, 10, 20), 300u);  // the statement is reused
  EXPECT_EQ(Bytes(data.data.get(), data.data.get() + 300), a);
  EXPECT_FALSE(faulted);
}

// A lookup that cannot be compiled gives 0 with a fault that ends the run quietly with status 1,
// after its line on the log, and closes the connection.
TEST_F(TileDbReader, LookupCompileFailureEndsTheRun) {
  std::string path = dir / "noz.sqlitedb";
  {
    TestDb db(path);
    db.exec("create table tiles (a, b, c, d, e)");
  }
  LogCapture log(run.log);
  ASSERT_TRUE(tiledbopen(conn, path.c_str(), run.log));
  Blob data;
  TileFetch got = sqltile(conn, 0, 1, 2, data);
  EXPECT_EQ(got.len, 0u);
  const Fault& fault = got.fault;
  EXPECT_EQ(fault.kind, Failure::lookup_failed);
  EXPECT_EQ(RunEnd(fault).status(), 1);
  EXPECT_EQ(fault.message, "");
  EXPECT_EQ(log.text(), "SQL error: select * from tiles where z=17 and x=1 and y=2\n");
  EXPECT_EQ(conn.db, nullptr);
}

}  // namespace
