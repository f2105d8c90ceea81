// Converting tile databases to GEMF maps: every converted map is read back with the independent
// reader of the test support and must hold exactly the database's tiles at their positions, with
// the index laid out as GEMF requires.
#include "tiledatabase/sqlconvert.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>

#include "core/files/blobset.h"
#include "programs/meldsift_console.h"
#include "tests/support/settings.h"
#include "tests/support/sqlitedb.h"
#include "tiledatabase/tiledb_reader.h"

using namespace gemftools;

namespace {

// The settings and the log of the runs in this file, as a program owns them.
TestRun run;

namespace fs = std::filesystem;

using TileMap = std::map<TileKey, Bytes>;  // by GEMF level, x, y

struct Converted {
  int32_t result;
  std::string name;  // the name buffer afterwards
  std::string out;   // standard output
  Fault fault;       // a failure that ends the run
};

Converted convert(const std::string& dbname, const ConvertHooks& hooks = {}) {
  testing::internal::CaptureStdout();
  ConvertOutcome made = sqlconvert(run.options, run.log, dbname, hooks);
  std::string out = testing::internal::GetCapturedStdout();
  return {resultnumber(made.result()), made.written() ? made.map() : dbname, out, made.fault()};
}

uint64_t setsize(const std::string& base) {
  uint64_t total = 0;
  for (int n = 0; n < 8; n++) {
    std::string f = splitname(base, n);
    if (!exists(f)) break;
    total += fs::file_size(f);
  }
  return total;
}

// The layout rules of a written map: one source, source index 0 in every range, range offsets at
// their index entries, the first stored tile at H, every empty entry at the next tile's offset.
void checklayout(const ParsedMap& m, const std::string& source) {
  ASSERT_EQ(m.sources, std::vector<std::string>{source});
  checkmaplayout(m);
  for (size_t i = 0; i < m.ranges.size(); i++) {
    EXPECT_EQ(m.ranges[i].source, 0u) << "range " << i;
    EXPECT_LE(m.ranges[i].zoom, 19u) << "range " << i;
  }
}

// The log without the range builder's own zoom lines, and the number of those.
std::pair<std::string, int> ourlines(const std::string& log) {
  std::istringstream in(log);
  std::string line, rest;
  int zooms = 0;
  while (std::getline(in, line)) {
    if (line.rfind("Zoom ", 0) == 0 && line.find(':') != std::string::npos) {
      zooms++;
    } else {
      rest += line + "\n";
    }
  }
  return {rest, zooms};
}

uint64_t positions(const BuildRange& r) {
  return (uint64_t{r.max_x} - r.min_x + 1) * (uint64_t{r.max_y} - r.min_y + 1);
}

// Tiles of a rectangle of one level, with holes; sizes vary so that offsets are checked.
void addarea(TileMap& t, uint32_t level, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1,
             const std::set<std::pair<uint32_t, uint32_t>>& holes = {}, size_t size = 40) {
  for (uint32_t x = x0; x <= x1; x++) {
    for (uint32_t y = y0; y <= y1; y++) {
      if (holes.count({x, y}) == 0)
        t[{level, x, y}] = tilebytes(level * 100000 + x * 100 + y, size + (x * 7 + y) % 50);
    }
  }
}

class SqlConvert : public ::testing::Test {
 protected:
  void SetUp() override { run.reset(); }
  TempDir dir;
};

TEST_F(SqlConvert, EveryTileAtItsPlaceAndTheDatabaseUntouched) {
  TileMap tiles;
  addarea(tiles, 3, 4, 7, 2, 5, {{4, 2}, {5, 3}, {7, 5}});
  addarea(tiles, 10, 100, 101, 50, 50);
  addarea(tiles, 10, 130, 130, 90, 91);  // far away: the range builder cuts the gap out
  addarea(tiles, 19, 0, 0, 0, 0);
  TileMap leftout;
  addarea(leftout, 5, 1, 2, 1, 2);
  TileMap all = tiles;
  all.insert(leftout.begin(), leftout.end());
  std::string db = dir / "city.sqlitedb";
  makelocusdb(db, all, "MyProviderName");
  {
    TestDb extra(db);  // rows outside levels 0..19
    extra.tile(1, 1, 18, tilebytes(1));
    extra.tile(1, 1, -3, tilebytes(2));
  }
  ASSERT_EQ(chmod(db.c_str(), 0444), 0);  // read-only is enough
  FileState before = filestate(db);
  run.options.zoomoff[5] = 1;

  LogCapture log(run.log);
  Converted c = convert(db);
  ASSERT_EQ(c.result, 0) << c.out;
  EXPECT_EQ(c.name, dir / "city.gemf");
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(filestate(db), before);
  EXPECT_EQ(filesin(dir.path), (std::set<std::string>{"city.sqlitedb", "city.gemf"}));

  ParsedMap m = parsegemf(dir / "city");
  checklayout(m, "<Locus;MyProvi>city");
  EXPECT_EQ(m.firsttile, tiles);
  uint64_t slots = 0;
  for (const auto& r : m.ranges) slots += positions(r);
  EXPECT_GT(m.ranges.size(), 3u);  // level 10 is cut into two

  auto [rest, zooms] = ourlines(log.text());
  EXPECT_EQ(zooms, 3);  // levels 3, 10 and 19
  std::string base = dir / "city";
  EXPECT_EQ(rest, printed("Making %s\n", base.c_str()) +
                      printed("SQLite: %d ranges, %d tiles at %llu\n", int(m.ranges.size()),
                              int(slots), (unsigned long long)m.headersize) +
                      printed("Done map %s: %d ranges, %d tiles, file size %llu\n", base.c_str(),
                              int(m.ranges.size()), int(slots), (unsigned long long)setsize(base)));
}

// Tiles of any spread: single tiles at opposite corners of zoom 17 and 19, and clusters with holes
// far apart on one level, with a position given twice (the later row, without an image, decides)
// and a row without an image.
// Every tile comes out at its place, and every range holds tiles in each of its border rows and
// columns, since each is the bounding box of the tiles it was cut to.
TEST_F(SqlConvert, SparseDatabasesKeepEveryTile) {
  TileMap tiles;
  addarea(tiles, 17, 0, 0, 0, 0);
  addarea(tiles, 17, 131071, 131071, 131071, 131071);
  addarea(tiles, 17, 0, 0, 131071, 131071);
  addarea(tiles, 19, 524287, 524287, 0, 0);
  addarea(tiles, 19, 0, 0, 524287, 524287);
  addarea(tiles, 19, 262144, 262144, 262144, 262144);
  std::mt19937 rng(17);
  for (int k = 0; k < 25; k++) {
    auto pick = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    uint32_t x = pick(30000), y = pick(30000);
    addarea(tiles, 15, x, x + pick(6), y, y + pick(6), {{x + 1, y + 1}});
  }
  std::string db = dir / "trips.sqlitedb";
  makelocusdb(db, tiles);
  {
    TestDb extra(db);
    const auto& [level, x, y] = tiles.begin()->first;
    // A later row on the position, without an image: the position counts as empty.
    extra.exec("insert into tiles values (" + std::to_string(x) + ", " + std::to_string(y) + ", " +
               std::to_string(17 - int64_t{level}) + ", 1, x'')");
    tiles.erase(tiles.begin());
    extra.tile(5, 5, 2, Bytes{});  // level 15, no image: no tile
  }
  // Clusters scattered over a level leave no empty rectangle of a fifth of its box: every empty
  // area is cut out (density 10), over enough generations to part them.
  run.options.density = 10;
  run.options.rounds = 12;
  LogCapture log(run.log);
  Converted c = convert(db);
  ASSERT_EQ(c.result, 0) << c.out << log.text();
  ParsedMap m = parsegemf(dir / "trips");
  checklayout(m, "<Locus;------->trips");
  EXPECT_EQ(m.firsttile, tiles);
  for (const auto& r : m.ranges) {
    auto holds = [&](uint32_t x, uint32_t y) { return tiles.count({r.zoom, x, y}) != 0; };
    bool top = false, bottom = false, left = false, right = false;
    for (uint32_t y = r.min_y; y <= r.max_y; y++)
      top |= holds(r.min_x, y), bottom |= holds(r.max_x, y);
    for (uint32_t x = r.min_x; x <= r.max_x; x++)
      left |= holds(x, r.min_y), right |= holds(x, r.max_y);
    EXPECT_TRUE(top && bottom && left && right) << r.zoom << " " << r.min_x << " " << r.min_y;
  }
}

TEST_F(SqlConvert, DumpListsRangesAndLevels) {
  TileMap tiles;
  addarea(tiles, 0, 0, 0, 0, 0);
  addarea(tiles, 2, 1, 3, 1, 2, {{1, 1}});
  addarea(tiles, 7, 40, 40, 9, 9);
  addarea(tiles, 7, 60, 61, 30, 30);
  makelocusdb(dir / "d.sqlitedb", tiles);
  run.log.setdumplevel(1);
  LogCapture log(run.log);
  ASSERT_EQ(convert(dir / "d.sqlitedb").result, 0);
  ParsedMap m = parsegemf(dir / "d");
  checklayout(m, "<Locus;------->d");
  EXPECT_EQ(m.firsttile, tiles);

  // After the "SQLite:" line: the listing with slot counts and set offsets, then one line per
  // range as its tiles are copied, then the done line.
  std::string text = log.text();
  size_t at = text.find("SQLite: ");
  ASSERT_NE(at, std::string::npos);
  std::string tail = text.substr(text.find('\n', at) + 1);
  std::string want = "  zoom, min x, max x, min y, max y,  tiles,  offs\n";
  for (size_t i = 0; i < m.ranges.size(); i++) {
    const BuildRange& r = m.ranges[i];
    want += printed("%6u,%6u,%6u,%6u,%6u,%6u,%8llu,\n", r.zoom, r.min_x, r.max_x, r.min_y, r.max_y,
                    unsigned(positions(r)), (unsigned long long)m.rangeoffs[i]);
  }
  for (size_t i = 0; i < m.ranges.size(); i++) {
    want +=
        printed("Zoom %d, ri %d, zi %d\n", int(m.ranges[i].zoom), int(i), int(m.ranges[i].zoom));
  }
  want += printed("Done map %s: %d ranges, ", (dir / "d").c_str(), int(m.ranges.size()));
  EXPECT_EQ(tail.substr(0, want.size()), want);
}

// A tiles table of the given layout holding the tiles (rows as Locus numbers them, or with z = the
// level and rows from the south as the numbering says), written through the column names.
struct Numbering {
  bool lociszoom = true;
  bool fromsouth = false;
};
void writetiles(const std::string& path, const std::string& create, const TileMap& tiles,
                Numbering num = {}) {
  TestDb db(path);
  db.exec(create);
  db.exec("begin");
  for (const auto& [k, bytes] : tiles) {
    const auto& [level, x, y] = k;
    int64_t z = num.lociszoom ? 17 - int64_t{level} : int64_t{level};
    int64_t row = num.fromsouth ? (int64_t{1} << level) - 1 - y : int64_t{y};
    sqlite3_stmt* st = db.prepare("insert into tiles (x, y, z, image) values (?1, ?2, ?3, ?4)");
    sqlite3_bind_int64(st, 1, x);
    sqlite3_bind_int64(st, 2, row);
    sqlite3_bind_int64(st, 3, z);
    sqlite3_bind_blob(st, 4, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  db.exec("commit");
}

// Columns are read by their names: a table with its columns in another order, or with one more,
// converts to the very map of the Locus layout, byte for byte, with the same log.
TEST_F(SqlConvert, ColumnsInAnyOrderAndExtraColumnsConvertTileForTile) {
  TileMap tiles;
  addarea(tiles, 12, 2000, 2009, 1500, 1509, {{2003, 1504}});
  addarea(tiles, 3, 1, 2, 5, 6);
  const char* layouts[] = {
      "create table tiles (x int, y int, z int, s int, image blob, primary key (x, y, z, s))",
      "create table tiles (image blob, s int default 0, z int, y int, x int)",
      "create table tiles (x int, y int, z int, s int default 0, extra int default 9, image blob)",
      "create table tiles (X int, Y int, Z int, IMAGE blob)",
  };
  Bytes first;
  std::string firstlog;
  int n = 0;
  for (const char* create : layouts) {
    std::string sub = dir / std::to_string(n++);
    fs::create_directories(sub);
    std::string db = sub + "/city.sqlitedb";
    writetiles(db, create, tiles);
    for (bool narrow : {true, false}) {
      ConvertHooks hooks;
      hooks.narrowscan = narrow;
      LogCapture log(run.log);
      Converted c = convert(db, hooks);
      ASSERT_EQ(c.result, 0) << create << c.out;
      ParsedMap m = parsegemf(sub + "/city");
      checklayout(m, "<Locus;------->city");
      EXPECT_EQ(m.firsttile, tiles) << create;
      // The same bytes and messages as the Locus layout (the folder aside).
      Bytes bytes = readfile(sub + "/city.gemf");
      std::string text = log.text();
      for (size_t at; (at = text.find(sub)) != std::string::npos;)
        text.replace(at, sub.size(), "D");
      if (first.empty()) {
        first = bytes;
        firstlog = text;
      }
      EXPECT_EQ(bytes, first) << create;
      EXPECT_EQ(text, firstlog) << create;
    }
  }
}

// OsmAnd's databases say in their info table how they count: tilenumbering "BigPlanet" is the Locus
// zoom, any other value z = the level; inverted_y 1 counts rows from the south. Each lands on its
// levels and rows; a row outside its level's grid is then left out and counted, as are rows whose
// coordinates are no whole numbers, on every kind of database.
TEST_F(SqlConvert, OsmandNumberingAndRowsThatAreNoTile) {
  TileMap tiles;
  addarea(tiles, 12, 2000, 2003, 1500, 1502, {{2001, 1501}});
  addarea(tiles, 13, 8191, 8191, 0, 1);  // the grid's last column and first rows
  addarea(tiles, 0, 0, 0, 0, 0);
  struct Case {
    const char* name;
    std::vector<std::string> columns;  // of the info table; empty: none
    std::vector<std::optional<std::string>> row;
    Numbering num;
    bool gridonly;  // rows outside the grid are left out
  };
  const std::vector<Case> cases = {
      {"plain",
       {"url", "tilenumbering", "minzoom", "maxzoom"},
       {"u", "", "0", "13"},
       {false},
       true},
      {"plaininverted",
       {"tilenumbering", "inverted_y", "ellipsoid"},
       {"simple", "1", "0"},
       {false, true},
       true},
      {"nullnumbering", {"tilenumbering"}, {std::nullopt}, {false}, true},
      {"bigplanet", {"tilenumbering", "inverted_y"}, {"BigPlanet", "0"}, {true}, true},
      {"bigplanetinverted",
       {"inverted_y", "tilenumbering"},
       {"1", "bigplanet"},
       {true, true},
       true},
      {"locusinverted", {"inverted_y"}, {"1"}, {true, true}, true},
      {"locus", {}, {}, {true}, false},
  };
  for (const Case& k : cases) {
    run.reset();
    std::string db = dir / (std::string(k.name) + ".sqlitedb");
    writetiles(db, "create table tiles (x int, y int, z int, s int default 0, image blob)", tiles,
               k.num);
    auto z = [&k](int64_t level) { return k.num.lociszoom ? 17 - level : level; };
    {
      TestDb t(db);
      if (!k.columns.empty()) t.info(k.columns, k.row);
      // Outside the grid of level 12 (4096 columns), and rows that are no tile.
      t.exec("insert into tiles (x, y, z, image) values (4096, 3, " + std::to_string(z(12)) +
             ", x'01'), (-1, 3, " + std::to_string(z(12)) + ", x'02'), (5, 4096, " +
             std::to_string(z(12)) + ", x'03'), (105.5, 3, " + std::to_string(z(12)) +
             ", x'04'), ('seven', 3, " + std::to_string(z(13)) + ", x'05'), (4294967296, 3, " +
             std::to_string(z(13)) + ", x'06'), (1, 1, 12.5, x'07'), (1, 1, 'z', x'08')");
    }
    LogCapture log(run.log);
    Converted c = convert(db);
    ASSERT_EQ(c.result, 0) << k.name << c.out;
    ParsedMap m = parsegemf(dir / k.name);
    TileMap want = tiles;
    if (!k.gridonly) {
      // Kept as stored, as a Locus database always was: rows 4095 - 3 and columns 2^32 - 1 aside.
      want[{12, 4096, 3}] = Bytes{1};
      want[{12, 0xFFFFFFFFu, 3}] = Bytes{2};
      want[{12, 5, 4096}] = Bytes{3};
    }
    EXPECT_EQ(m.firsttile, want) << k.name;
    std::string counts =
        "SQLite zoom 12: 1 tiles left out, column or row not a whole number of 32 bits\n" +
        std::string(k.gridonly ? "SQLite zoom 12: 3 tiles left out, column or row outside 0..4095\n"
                               : "") +
        "SQLite zoom 13: 2 tiles left out, column or row not a whole number of 32 bits\n"
        "SQLite: 2 tiles left out, z not a whole number of 32 bits\n";
    std::string text = log.text();
    size_t at = text.find("SQLite zoom");
    ASSERT_NE(at, std::string::npos) << k.name << text;
    EXPECT_EQ(text.substr(at, counts.size()), counts) << k.name;
    if (k.gridonly) {
      for (const BuildRange& r : m.ranges) {
        EXPECT_LT(r.max_x, 1u << r.zoom) << k.name;
        EXPECT_LT(r.max_y, 1u << r.zoom) << k.name;
      }
    }
  }
}

// Databases without usable tiles give a map of its header alone: no ranges, L + 24 bytes.
TEST_F(SqlConvert, NoUsableTilesGiveAHeaderAlone) {
  TileMap tiles;
  addarea(tiles, 4, 1, 2, 1, 1);
  struct Case {
    const char* name;
    TileMap tiles;
    bool allout;
  };
  TileMap outside;  // written below as z = 18 and z = -3
  for (const Case& c :
       {Case{"allout", tiles, true}, Case{"norows", {}, false}, Case{"outside", outside, false}}) {
    run.reset();
    std::string db = dir / (std::string(c.name) + ".sqlitedb");
    makelocusdb(db, c.tiles);
    if (std::string(c.name) == "outside") {
      TestDb extra(db);
      extra.tile(1, 1, 18, tilebytes(1));
      extra.tile(2, 2, -3, tilebytes(2));
    }
    if (c.allout) {
      for (int32_t& z : run.options.zoomoff) z = 1;
    }
    LogCapture log(run.log);
    Converted r = convert(db);
    ASSERT_EQ(r.result, 0) << c.name;
    std::string base = dir / c.name;
    std::string source = "<Locus;------->" + std::string(c.name);
    ParsedMap m = parsegemf(base);
    checklayout(m, source);
    EXPECT_TRUE(m.ranges.empty()) << c.name;
    EXPECT_EQ(setsize(base), source.size() + 24) << c.name;
    EXPECT_EQ(log.text(), printed("Making %s\n", base.c_str()) +
                              "FH:SQL error: no such table: info\n" +
                              printed("SQLite: 0 ranges, 0 tiles at %zu\n", source.size() + 24) +
                              printed("Done map %s: 0 ranges, 0 tiles, file size %zu\n",
                                      base.c_str(), source.size() + 24))
        << c.name;
  }
}

TEST_F(SqlConvert, SplitOutputReadsBack) {
  TileMap tiles;
  addarea(tiles, 6, 10, 14, 10, 13, {{12, 11}}, 400);
  makelocusdb(dir / "big.sqlitedb", tiles);
  ConvertHooks hooks;
  hooks.splitlimit = 2500;
  LogCapture log(run.log);
  Converted c = convert(dir / "big.sqlitedb", hooks);
  ASSERT_EQ(c.result, 0);
  EXPECT_EQ(c.name, dir / "big.gemf");
  EXPECT_TRUE(exists(dir / "big.gemf-1"));
  ParsedMap m = parsegemf(dir / "big");
  checklayout(m, "<Locus;------->big");
  EXPECT_EQ(m.firsttile, tiles);
  for (int n = 1; exists(dir / ("big.gemf-" + std::to_string(n))); n++) {
    EXPECT_LT(fs::file_size(dir / ("big.gemf-" + std::to_string(n))), 2500u);
  }
  std::string text = log.text();
  EXPECT_NE(text.find("Writing to " + (dir / "big.gemf-1") + ", prev fileofs="), std::string::npos);
  EXPECT_NE(text.find(printed("file size %llu\n", (unsigned long long)setsize(dir / "big"))),
            std::string::npos);
}

// Names: the extension is replaced, a name without one gets ".gemf", directories (with either
// separator convention's "/") are cut off the map name in the source name.
TEST_F(SqlConvert, NamesOfTheConvertedMap) {
  TileMap tiles;
  addarea(tiles, 1, 0, 1, 0, 0);
  fs::create_directories(dir / "sub.d");
  struct Case {
    std::string db, gemf, source;
  };
  for (const Case& c : {Case{dir / "sub.d/city", dir / "sub.d/city.gemf", "<Locus;------->city"},
                        Case{dir / "a.b.sqlitedb", dir / "a.b.gemf", "<Locus;------->a.b"}}) {
    makelocusdb(c.db, tiles);
    LogCapture log(run.log);
    Converted r = convert(c.db);
    ASSERT_EQ(r.result, 0) << c.db;
    EXPECT_EQ(r.name, c.gemf);
    ParsedMap m = parsegemf(c.gemf.substr(0, c.gemf.size() - 5));
    checklayout(m, c.source);
    EXPECT_EQ(m.firsttile, tiles);
  }
}

TEST_F(SqlConvert, FailuresLeaveTheNameAndTheDatabase) {
  TileMap tiles;
  addarea(tiles, 2, 0, 1, 0, 1);
  {
    // No such file: nothing is created.
    std::string db = dir / "nothere.sqlitedb";
    LogCapture log(run.log);
    Converted c = convert(db);
    EXPECT_EQ(c.result, 1);
    EXPECT_EQ(c.name, db);
    EXPECT_EQ(c.out, "Map " + db + " does not exist\n");
    EXPECT_TRUE(filesin(dir.path).empty());
  }
  {
    // Not a database: no converted map is left, not even an empty one.
    std::string db = dir / "junk.sqlitedb";
    writetext(db, std::string(5000, 'j'));
    FileState before = filestate(db);
    LogCapture log(run.log);
    Converted c = convert(db);
    EXPECT_EQ(c.result, 3);
    EXPECT_EQ(c.name, db);
    EXPECT_EQ(log.text(), "Making " + (dir / "junk") +
                              "\nFH:SQL error: file is not a database\nFHt:SQL error: 26\n");
    EXPECT_FALSE(exists(dir / "junk.gemf"));
    EXPECT_EQ(filestate(db), before);
  }
  {
    // The output cannot be created.
    std::string db = dir / "blocked.sqlitedb";
    makelocusdb(db, tiles);
    fs::create_directory(dir / "blocked.gemf");
    Converted c = convert(db);
    EXPECT_EQ(c.result, 1);
    EXPECT_EQ(c.out, "s1:cannot init wr blob files: " + (dir / "blocked") + "\n");
  }
  {
    // The converted map would be the database itself.
    std::string db = dir / "self.sqlitedb";
    makelocusdb(db, tiles);
    fs::create_symlink(db, dir / "self.gemf");
    FileState before = filestate(db);
    Converted c = convert(db);
    EXPECT_EQ(c.result, 1);
    EXPECT_EQ(c.name, db);
    EXPECT_NE(c.out.find("would replace the database"), std::string::npos) << c.out;
    EXPECT_EQ(filestate(db), before);
  }
  {
    // The header must stay below the split limit: 2 GB, lowered here to make it testable.
    std::string db = dir / "header.sqlitedb";
    makelocusdb(db, tiles);
    ConvertHooks hooks;
    hooks.splitlimit = 100;
    LogCapture log(run.log);
    Converted c = convert(db, hooks);
    EXPECT_EQ(c.result, 5);
    uint64_t h = 24 + std::strlen("<Locus;------->header") + 32 + 12 * 4;
    EXPECT_NE(log.text().find(printed("Map header too big(%llu bytes), reduce zooms or size!\n",
                                      (unsigned long long)h)),
              std::string::npos)
        << log.text();
    EXPECT_FALSE(exists(dir / "header.gemf"));
  }
  if (geteuid() != 0) {
    // A database that cannot be opened.
    std::string db = dir / "locked.sqlitedb";
    makelocusdb(db, tiles);
    ASSERT_EQ(chmod(db.c_str(), 0), 0);
    LogCapture log(run.log);
    EXPECT_EQ(convert(db).result, 2);
    EXPECT_NE(log.text().find("FH:Can't open database: "), std::string::npos);
  }
}

// Names that do not fit the 400-byte buffers are refused; nothing overflows.
TEST_F(SqlConvert, NamesTooLong) {
  const std::string toolong(NAME_SIZE, 'n');
  testing::internal::CaptureStdout();
  ConvertOutcome made = sqlconvert(run.options, run.log, toolong, ConvertHooks{});
  EXPECT_EQ(resultnumber(made.result()), 1);
  EXPECT_FALSE(made.fault());
  EXPECT_NE(testing::internal::GetCapturedStdout().find("too long"), std::string::npos);

  // A name of 399 characters whose base name with ".gemf" would need 401.
  std::string sub = dir / std::string(200, 'd');
  fs::create_directory(sub);
  std::string db = sub + "/" + std::string(399 - 3 - sub.size() - 1, 'c') + ".db";
  ASSERT_EQ(db.size(), 399u);
  writetext(db, "");
  Converted c = convert(db);
  EXPECT_EQ(c.result, 1);
  EXPECT_EQ(c.name, db);
  EXPECT_NE(c.out.find("too long"), std::string::npos);
  EXPECT_EQ(filesin(sub).size(), 1u);
}

// A tile lookup that cannot be compiled ends the conversion with a fault that ends the run quietly
// with status 1, after its line on the log; no converted map is left.
// A tiles table without the named columns is no tile database: said on the log, and left out like
// a database that cannot be opened, without a converted map.
TEST_F(SqlConvert, ATableWithoutTheNamedColumnsIsNoTileDatabase) {
  struct Case {
    const char* create;
    const char* missing;
  };
  const Case cases[] = {
      {"create table tiles (a, b, c, d, e)", "x"},
      {"create table tiles (x, y, z, s, img)", "image"},
      {"create table tiles (x, y, zoom, s, image)", "z"},
  };
  for (const Case& k : cases) {
    std::string db = dir / "nocolumns.sqlitedb";
    std::filesystem::remove(db);
    {
      TestDb t(db);
      t.exec(k.create);
      t.exec("insert into tiles values (1, 2, 17, 0, x'0102')");
    }
    LogCapture log(run.log);
    Converted c = convert(db);
    EXPECT_EQ(c.result, 2) << k.create;
    EXPECT_FALSE(c.fault) << k.create;
    EXPECT_EQ(c.name, db);
    std::string base = dir / "nocolumns";
    EXPECT_EQ(log.text(),
              printed("Making %s\n", base.c_str()) + "FH:SQL error: no such table: info\n" +
                  printed("FHt:not a tile database: its tiles table has no column %s\n", k.missing))
        << k.create;
    EXPECT_EQ(filesin(dir.path), (std::set<std::string>{"nocolumns.sqlitedb"})) << k.create;
  }
}

}  // namespace
