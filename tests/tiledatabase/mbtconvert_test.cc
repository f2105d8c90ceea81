// MBTiles input: the conversion of MBTiles databases to GEMF maps, read back with the independent
// reader of the test support tile for tile. The MBTiles files are hand-made here with SQLite, or
// written by GDAL's MBTiles driver (gdal-bin), an independent writer; without GDAL those tests
// fail, since the repository's setup installs it.
#include "tiledatabase/mbtconvert.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "core/files/blobset.h"
#include "core/run/options.h"
#include "tests/support/mbtilesdb.h"
#include "tests/support/settings.h"
#include "tests/support/sqlitedb.h"
#include "tiledatabase/mbtiles_reader.h"
#include "tiledatabase/sqlconvert.h"

using namespace gemftools;

namespace {

// The settings and the log of the runs in this file, as a program owns them.
TestRun run;

namespace fs = std::filesystem;
using TileMap = std::map<TileKey, Bytes>;  // GEMF level, x, y (row counted from the north)

struct Converted {
  int32_t result;
  std::string name;  // the name buffer afterwards
  std::string log;
  std::string out;  // standard output
};

Converted convert(const std::string& dbname, const ConvertHooks& hooks = {}) {
  LogCapture log(run.log);
  testing::internal::CaptureStdout();
  ConvertOutcome made = mbtconvert(run.options, run.log, dbname, hooks);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(made.fault()) << made.fault().message;
  return {resultnumber(made.result()), made.written() ? made.map() : dbname, log.text(), out};
}

void setswitches(std::vector<const char*> args) {
  args.insert(args.begin(), {"Mapmeld", "map"});
  run.parse(static_cast<int>(args.size()), args.data());
}

// The tiles of an MBTiles database as its own SQL gives them, rows turned to count from the north.
TileMap mbtilesof(const std::string& file) {
  TileMap t;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "select zoom_level, tile_column, tile_row, tile_data from tiles",
                               -1, &st, nullptr),
            SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) {
    auto z = static_cast<uint32_t>(sqlite3_column_int(st, 0));
    auto x = static_cast<uint32_t>(sqlite3_column_int(st, 1));
    auto row = static_cast<uint32_t>(sqlite3_column_int(st, 2));
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, 3));
    t[{z, x, (1u << z) - 1 - row}] = Bytes(p, p + sqlite3_column_bytes(st, 3));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return t;
}

// The layout rules of a written map: one source, range offsets at their index entries, the tiles
// stored in index order from the end of the header.
void checklayout(const ParsedMap& m) {
  ASSERT_EQ(m.sources.size(), 1u);
  checkmaplayout(m);
  for (const auto& r : m.ranges) EXPECT_LE(r.zoom, MBTILES_TOP_ZOOM);
}

class Mbtiles : public ::testing::Test {
 protected:
  void SetUp() override { run.reset(); }
  void TearDown() override { run.reset(); }
  TempDir dir;
};

// ---- Reading a database as MBTiles ----------------------------------------------------------

TEST_F(Mbtiles, AWalDatabaseIsReadWithoutLeavingFilesBeside) {
  std::string path = dir / "w.mbtiles";
  makembtiles(path, {{{3, 1, 2, tilebytes(1)}}, MbtLayout::TABLE, true, "W", "wal"});
  FileState before = filestate(path);
  EXPECT_TRUE(ismbtiles(path.c_str()));
  Converted c = convert(path);
  ASSERT_EQ(c.result, 0) << c.log;
  EXPECT_EQ(filestate(path), before);
  EXPECT_EQ(filesin(dir.path), (std::set<std::string>{"w.gemf", "w.mbtiles"}));
  EXPECT_EQ(parsegemf(dir / "w").firsttile, (TileMap{{{3, 1, 5}, tilebytes(1)}}));
}

// ---- Conversion of hand-made databases --------------------------------------------------------

constexpr int64_t TOP = MBTILES_TOP_ZOOM;
constexpr int64_t TOPROWS = int64_t{1} << TOP;  // columns and rows of the highest kept level

TEST_F(Mbtiles, HandMadeDatabasesConvertTileForTile) {
  const Bytes a = tilebytes(1), b = tilebytes(2), c = jpegtile(3), d = tilebytes(4, 300);
  auto relief = [](std::vector<MbtRow> rows, MbtLayout layout = MbtLayout::TABLE) {
    return MbtBuild(std::move(rows), layout, true, "Relief");
  };
  const Bytes webp = {'R', 'I', 'F', 'F', 9, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' ', 1};
  const Bytes junk = {0, 1, 2, 3, 0xff};
  struct Case {
    const char* what;
    MbtBuild build;
    std::vector<const char*> switches;
    TileMap tiles;                  // what the converted map must hold
    std::string source;             // its source name; the base name "m" when empty
    std::vector<std::string> logs;  // lines that the log must hold
  } cases[] = {
      {"rows count from the south at every level",
       relief({{0, 0, 0, a},
               {1, 0, 0, b},
               {1, 1, 1, c},
               {3, 2, 0, d},
               {3, 5, 7, a},
               {3, 6, 6, b},
               {TOP, TOPROWS - 1, 0, c},
               {TOP, TOPROWS - 2, 1, d}}),
       {},
       {{{0, 0, 0}, a},
        {{1, 0, 1}, b},
        {{1, 1, 0}, c},
        {{3, 2, 7}, d},
        {{3, 5, 0}, a},
        {{3, 6, 1}, b},
        {{uint32_t(TOP), uint32_t(TOPROWS - 1), uint32_t(TOPROWS - 1)}, c},
        {{uint32_t(TOP), uint32_t(TOPROWS - 2), uint32_t(TOPROWS - 2)}, d}},
       "Relief",
       {"Making " + dir / "m" + "\n", "Done map " + dir / "m" + ": "}},
      {"deduplicated layout, one image at several places",
       relief({{2, 0, 0, a}, {2, 1, 0, a}, {2, 3, 3, b}, {4, 9, 9, a}, {4, 10, 9, c}},
              MbtLayout::DEDUPLICATED),
       {},
       {{{2, 0, 3}, a}, {{2, 1, 3}, a}, {{2, 3, 0}, b}, {{4, 9, 6}, a}, {{4, 10, 6}, c}},
       "Relief",
       {}},
      {"columns and rows outside the level, counted per level",
       relief({{2, 1, 1, a},
               {2, 4, 0, b},
               {2, 0, 4, b},
               {2, -1, 0, b},
               {2, 0, -5, b},
               {5, 32, 0, c},
               {5, 31, 31, d}}),
       {},
       {{{2, 1, 2}, a}, {{5, 31, 0}, d}},
       "Relief",
       {"MBTiles zoom 2: 4 tiles left out, column or row outside 0..3\n",
        "MBTiles zoom 5: 1 tiles left out, column or row outside 0..31\n"}},
      {"levels above the highest kept one, and no level at all",
       relief({{TOP, 0, 0, a},
               {TOP + 1, 0, 0, b},
               {TOP + 2, 7, 7, b},
               {TOP + 2, 8, 8, b},
               {63, 0, 0, b},
               {-1, 0, 0, c},
               {64, 0, 0, c},
               {1000, 0, 0, c}}),
       {},
       {{{uint32_t(TOP), 0, uint32_t(TOPROWS - 1)}, a}},
       "Relief",
       {printed("MBTiles zoom %lld: 1 tiles left out, zoom levels above %lld are not kept\n",
                TOP + 1, TOP),
        printed("MBTiles zoom %lld: 2 tiles left out, zoom levels above %lld are not kept\n",
                TOP + 2, TOP),
        printed("MBTiles zoom 63: 1 tiles left out, zoom levels above %lld are not kept\n", TOP),
        "MBTiles: 3 tiles left out, zoom level not a whole number from 0 to 63\n"}},
      {"no metadata table: the provider is the base name",
       MbtBuild({{1, 1, 1, a}}, MbtLayout::TABLE, false),
       {},
       {{{1, 1, 0}, a}},
       "",
       {"MBTiles: no metadata table of names and values; the provider is the map name\n"}},
      {"metadata without a name row", MbtBuild({{1, 1, 1, a}}), {}, {{{1, 1, 0}, a}}, "", {}},
      {"an empty name in the metadata",
       MbtBuild({{1, 1, 1, a}}, MbtLayout::TABLE, true, ""),
       {},
       {{{1, 1, 0}, a}},
       "",
       {}},
      {"NULL and empty images are no tiles",
       relief({{2, 0, 0, std::nullopt}, {2, 1, 0, Bytes{}}, {2, 2, 0, a}, {2, 3, 3, std::nullopt}}),
       {},
       {{{2, 2, 3}, a}},
       "Relief",
       {}},
      {"zooms 18..22 kept with rows from the south, zoom 33 counted; -z of 20 and up ignored",
       relief({{18, 262143, 0, a},
               {19, 5, 524287, b},
               {20, 1048575, 3, c},
               {21, 7, 2097150, d},
               {22, 4194303, 0, a},
               {22, 4194302, 4194303, b},
               {22, 10, 4194300, c},
               {33, 1, 1, d}}),
       {"-z19", "-z20", "-z22"},
       {{{18, 262143, 262143}, a},
        {{20, 1048575, 1048572}, c},
        {{21, 7, 1}, d},
        {{22, 4194303, 4194303}, a},
        {{22, 4194302, 0}, b},
        {{22, 10, 3}, c}},
       "Relief",
       {"MBTiles zoom 33: 1 tiles left out, zoom levels above 32 are not kept\n"}},
      {"-z leaves a level out without a count",
       relief({{3, 0, 0, a}, {4, 0, 0, b}, {5, 0, 0, c}}),
       {"-z4"},
       {{{3, 0, 7}, a}, {{5, 0, 31}, c}},
       "Relief",
       {}},
      {"rows on one position: the last one decides",
       relief({{3, 1, 1, std::nullopt},
               {3, 1, 1, b},
               {3, 2, 2, a},
               {3, 2, 2, std::nullopt},
               {3, 4, 4, a},
               {3, 4, 4, c}}),
       {},
       {{{3, 1, 6}, b}, {{3, 4, 3}, c}},
       "Relief",
       {}},
      {"tiles are copied as stored, whatever their format",
       relief({{6, 1, 1, webp}, {6, 2, 1, junk}, {6, 3, 1, c}}),
       {},
       {{{6, 1, 62}, webp}, {{6, 2, 62}, junk}, {{6, 3, 62}, c}},
       "Relief",
       {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    run.reset();
    setswitches(k.switches);
    std::string path = dir / "m.mbtiles";
    fs::remove(path);
    makembtiles(path, k.build);
    FileState before = filestate(path);
    ASSERT_TRUE(ismbtiles(path.c_str()));
    Converted conv = convert(path);
    ASSERT_EQ(conv.result, 0) << conv.log << conv.out;
    EXPECT_EQ(conv.name, dir / "m.gemf");
    EXPECT_EQ(filestate(path), before);
    for (const auto& line : k.logs) {
      EXPECT_NE(conv.log.find(line), std::string::npos) << line << conv.log;
    }
    if (k.logs.empty()) {
      EXPECT_EQ(conv.log.find("left out"), std::string::npos) << conv.log;
    }
    ParsedMap m = parsegemf(dir / "m");
    checklayout(m);
    EXPECT_EQ(m.sources, std::vector<std::string>{k.source.empty() ? "m" : k.source});
    EXPECT_EQ(m.firsttile, k.tiles);
    fs::remove(dir / "m.gemf");
  }
}

// Tiles are fetched by rowid wherever the tiles table has rowids, whatever the columns are called.
TEST_F(Mbtiles, TilesAreFetchedByRowidWhereTheTableHasThem) {
  const std::string cols = "zoom_level int, tile_column int, tile_row int, tile_data blob";
  struct Case {
    std::string sql;
    const char* rowid;
  } cases[] = {
      {"create table tiles (" + cols + ")", "rowid"},
      {"create table tiles (id integer primary key, " + cols + ")", "rowid"},
      {"create table tiles (rowid text, " + cols + ")", "_rowid_"},
      {"create table tiles (rowid text, _rowid_ text, " + cols + ")", "oid"},
      {"create table tiles (rowid, _rowid_, oid, " + cols + ")", ""},
      {"create table tiles (" + cols +
           ", primary key (zoom_level, tile_column, tile_row)) "
           "without rowid",
       ""},
      {"create table t0 (" + cols + "); create view tiles as select * from t0", ""},
  };
  for (const auto& c : cases) {
    std::string path = dir / "r.mbtiles";
    fs::remove(path);
    {
      TestDb db(path);
      db.exec(c.sql);
    }
    TileDatabase t;
    ASSERT_TRUE(tiledbopen(t, path.c_str(), run.log));
    EXPECT_EQ(mbtrowid(t), c.rowid) << c.sql;
  }
}

TEST_F(Mbtiles, ProviderTextFitsWithTheApplicationText) {
  std::string path = dir / "p.mbtiles";
  std::string longname(450, 'n');
  makembtiles(path, {{{1, 0, 0, tilebytes(1)}}, MbtLayout::TABLE, true, longname});
  Converted c = convert(path);
  ASSERT_EQ(c.result, 0);
  EXPECT_NE(c.log.find("Provider text cut to 399 characters\n"), std::string::npos);
  EXPECT_EQ(parsegemf(dir / "p").sources, std::vector<std::string>{longname.substr(0, 399)});

  // The application text joins the name when both fit, and is dropped with a message otherwise.
  std::snprintf(run.options.apptext, sizeof run.options.apptext, "<Raster>");
  fs::remove(path);
  makembtiles(path, {{{1, 0, 0, tilebytes(1)}}, MbtLayout::TABLE, true, "Relief"});
  c = convert(path);
  ASSERT_EQ(c.result, 0);
  EXPECT_EQ(parsegemf(dir / "p").sources, std::vector<std::string>{"Relief<Raster>"});
  fs::remove(path);
  makembtiles(path, {{{1, 0, 0, tilebytes(1)}}, MbtLayout::TABLE, true, std::string(395, 'r')});
  c = convert(path);
  ASSERT_EQ(c.result, 0);
  EXPECT_NE(c.log.find("Appdata+filename too long\n"), std::string::npos);
  EXPECT_EQ(parsegemf(dir / "p").sources, std::vector<std::string>{std::string(395, 'r')});
}

TEST_F(Mbtiles, ManyTilesAcrossRangesAndSplitFiles) {
  // A level with an empty block and holes, so that the range builder cuts ranges, written into
  // split files.
  MbtBuild b;
  b.name = "Split";
  TileMap want;
  for (uint32_t x = 100; x < 140; x++) {
    for (uint32_t y = 200; y < 230; y++) {
      if ((x > 120 && y < 215) || (x * 7 + y) % 13 == 0) continue;
      Bytes t = tilebytes(x * 1000 + y, 200 + (x + y) % 90);
      b.rows.push_back({12, x, 4095 - y, t});
      want[{12, x, y}] = t;
    }
  }
  std::string path = dir / "big.mbtiles";
  makembtiles(path, b);
  ConvertHooks hooks;
  hooks.splitlimit = 50000;
  Converted c = convert(path, hooks);
  ASSERT_EQ(c.result, 0) << c.log;
  EXPECT_TRUE(exists(dir / "big.gemf-1"));
  ParsedMap m = parsegemf(dir / "big");
  checklayout(m);
  EXPECT_GT(m.ranges.size(), 1u);
  EXPECT_EQ(m.firsttile, want);
}

// Three tiles at opposite corners of zoom 17 span 2^34 positions: the conversion keeps the tiles,
// not the area, and its ranges hug them. The rows come out of position order (the TMS flip turns
// rising tile_rows into falling rows) and in the table one position is given twice, the later row
// deciding: every tile must keep the rowid of its own row through the sort.
TEST_F(Mbtiles, SparseDatabasesConvertTileForTile) {
  constexpr int64_t last = (int64_t{1} << 17) - 1;
  for (MbtLayout layout : {MbtLayout::TABLE, MbtLayout::DEDUPLICATED}) {
    MbtBuild b;
    b.layout = layout;
    b.name = "Corners";
    b.rows = {
        {17, last, 0, tilebytes(1)}, {17, 0, last, tilebytes(2)}, {17, last, last, tilebytes(3)}};
    // (Which of two rows on a position a view gives is SQLite's choice.)
    if (layout == MbtLayout::TABLE) b.rows.push_back({17, 0, last, tilebytes(4, 300)});
    TileMap want{{{17, static_cast<uint32_t>(last), static_cast<uint32_t>(last)}, tilebytes(1)},
                 {{17, static_cast<uint32_t>(last), 0}, tilebytes(3)},
                 {{17, 0, 0}, layout == MbtLayout::TABLE ? tilebytes(4, 300) : tilebytes(2)}};
    std::string path = dir / "corners.mbtiles";
    fs::remove(path);
    makembtiles(path, b);
    Converted c = convert(path);
    ASSERT_EQ(c.result, 0) << c.log << c.out;
    ParsedMap m = parsegemf(dir / "corners");
    checklayout(m);
    EXPECT_EQ(m.firsttile, want);
    for (const auto& r : m.ranges) {
      auto holds = [&](uint32_t x, uint32_t y) { return want.count({r.zoom, x, y}) != 0; };
      EXPECT_TRUE(holds(r.min_x, r.min_y) || holds(r.min_x, r.max_y)) << r.min_x << " " << r.min_y;
      EXPECT_TRUE(holds(r.max_x, r.min_y) || holds(r.max_x, r.max_y)) << r.max_x << " " << r.max_y;
      EXPECT_LE(uint64_t{r.max_x} - r.min_x, 1u);
      EXPECT_LE(uint64_t{r.max_y} - r.min_y, 1u);
    }
    fs::remove(dir / "corners.gemf");
  }
}

// ---- Failures ---------------------------------------------------------------------------------

// Breaks the overflow page links of the image made of `fill` bytes.
void breakimage(const std::string& path, uint8_t fill) {
  Bytes bytes = readfile(path);
  int broken = 0;
  for (size_t page = 4096; page + 4096 <= bytes.size(); page += 4096) {
    if (std::all_of(bytes.begin() + long(page) + 4, bytes.begin() + long(page) + 4096,
                    [&](uint8_t v) { return v == fill; })) {
      std::fill(bytes.begin() + long(page), bytes.begin() + long(page) + 4, uint8_t{0xff});
      broken++;
    }
  }
  ASSERT_GT(broken, 0);
  writefile(path, bytes);
}

TEST_F(Mbtiles, ADamagedDatabaseIsNotConverted) {
  std::string path = dir / "d.mbtiles";
  {
    TestDb db(path);
    db.exec("pragma page_size = 4096");
  }
  MbtBuild b;
  b.name = "Damaged";
  for (int x = 0; x < 12; x++)
    b.rows.push_back({4, x, 0, Bytes(10000, static_cast<uint8_t>(x + 1))});
  makembtiles(path, b);
  breakimage(path, 7);
  FileState before = filestate(path);
  Converted c = convert(path);
  EXPECT_EQ(c.result, 3);
  EXPECT_EQ(c.name, path);
  EXPECT_NE(c.log.find("MBTiles database damaged: reading stopped after 6 tiles: "),
            std::string::npos)
      << c.log;
  EXPECT_EQ(c.log.find("Done map"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "d.gemf"));  // no partial map
  EXPECT_EQ(filestate(path), before);
}

TEST_F(Mbtiles, ATileThatCannotBeLookedUpLeavesTheMapEmpty) {
  // The deduplicated layout has no rowids, so tiles are looked up by position: the scans read the
  // map table itself, the lookups go through its index, whose pages are broken.
  std::string path = dir / "i.mbtiles";
  {
    TestDb db(path);
    db.exec("pragma page_size = 4096");
  }
  MbtBuild b({}, MbtLayout::DEDUPLICATED, true, "Index");
  for (int x = 0; x < 300; x++) b.rows.push_back({9, x, 0, tilebytes(static_cast<uint32_t>(x))});
  makembtiles(path, b);
  int64_t root = 0;
  {
    TestDb db(path);
    db.exec("create unique index tile_index on map (zoom_level, tile_column, tile_row)");
    root = db.rootpage("tile_index");
  }
  Bytes bytes = readfile(path);
  ASSERT_GE(root, 2);
  ASSERT_LE(static_cast<size_t>(root) * 4096, bytes.size());
  std::fill(bytes.begin() + (root - 1) * 4096, bytes.begin() + root * 4096, uint8_t{0xee});
  writefile(path, bytes);
  Converted c = convert(path);
  EXPECT_EQ(c.result, 3);
  EXPECT_EQ(c.name, path);
  EXPECT_NE(c.log.find("MBTiles database damaged: the tile at zoom 9, 0, 511 cannot be read: "),
            std::string::npos)
      << c.log;
  EXPECT_EQ(c.log.find("Done map"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "i.gemf"));  // no partial map
}

// A damaged table whose b-tree holds two rows under one rowid (as the fuzzer made): the scan meets
// both, but a fetch by rowid finds only one of them, so one tile would be taken from the other
// position. The fetch checks the position of the row it got and refuses the database.
TEST_F(Mbtiles, ARowFetchedFromAnotherPositionIsRefused) {
  std::string path = dir / "dup.mbtiles";
  makembtiles(path, MbtBuild({{2, 1, 0, tilebytes(1, 20)},
                              {2, 2, 0, tilebytes(2, 20)},
                              {2, 3, 0, tilebytes(3, 20)}},
                             MbtLayout::TABLE, false));
  int64_t root = 0;
  {
    TestDb db(path);
    sqlite3_stmt* st = db.prepare("select rootpage from sqlite_master where name = 'tiles'");
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    root = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  // The table's one leaf page: header (type 13, freeblock, cell count, ...), then the cell
  // pointers; each cell begins with its payload size and its rowid, one byte each here.
  Bytes bytes = readfile(path);
  size_t pagesize = size_t{bytes[16]} << 8 | bytes[17];
  size_t page = static_cast<size_t>(root - 1) * pagesize;
  ASSERT_EQ(bytes[page], 13);
  ASSERT_EQ(bytes[page + 4], 3);
  int changed = 0;
  for (size_t k = 0; k < 3; k++) {
    size_t cell = page + (size_t{bytes[page + 8 + 2 * k]} << 8 | bytes[page + 9 + 2 * k]);
    if (bytes[cell + 1] == 3) {
      bytes[cell + 1] = 2;
      changed++;
    }
  }
  ASSERT_EQ(changed, 1);
  writefile(path, bytes);

  Converted c = convert(path);
  EXPECT_EQ(c.result, 3);
  EXPECT_NE(c.log.find(" is not found again\n"), std::string::npos) << c.log;
  EXPECT_FALSE(fs::exists(dir / "dup.gemf"));  // no partial map
}

TEST_F(Mbtiles, MissingFilesAndNamesAsForEveryDatabase) {
  Converted c = convert(dir / "none.mbtiles");
  EXPECT_EQ(c.result, 1);
  EXPECT_EQ(c.out, "Map " + dir / "none.mbtiles" + " does not exist\n");
  EXPECT_TRUE(filesin(dir.path).empty());
  std::string path = dir / "m.mbtiles";
  makembtiles(path, MbtBuild({{1, 0, 0, tilebytes(1)}}));
  std::string longname = path + std::string(NAME_SIZE, 'x');
  testing::internal::CaptureStdout();
  ConvertOutcome made = mbtconvert(run.options, run.log, longname, ConvertHooks{});
  EXPECT_EQ(resultnumber(made.result()), 1);
  EXPECT_FALSE(made.fault());
  testing::internal::GetCapturedStdout();
}

// ---- Written by GDAL --------------------------------------------------------------------------

// A picture of w x h pixels (PPM) that differs from tile to tile, for GDAL to cut into tiles.
void writepicture(const std::string& file, int w, int h) {
  std::string head = "P6 " + std::to_string(w) + " " + std::to_string(h) + " 255\n";
  Bytes data(head.begin(), head.end());
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      data.push_back(static_cast<uint8_t>(x * 7 + y * 3));
      data.push_back(static_cast<uint8_t>(x * y / 5));
      data.push_back(static_cast<uint8_t>((x / 9) ^ (y / 5)));
    }
  }
  writefile(file, data);
}

// Runs a GDAL program; fails the test when it cannot be run.
void gdal(const std::vector<std::string>& args) {
  RunResult r = runprogram("/usr/bin/" + args[0], args);
  ASSERT_EQ(r.status, 0) << args[0]
                         << " (from Debian's gdal-bin, installed by tools/deps.sh): " << r.out
                         << r.err;
}

TEST_F(Mbtiles, GdalWrittenDatabasesConvertTileForTile) {
  std::string picture = dir / "picture.ppm";
  writepicture(picture, 700, 600);
  struct Case {
    const char* base;
    const char* format;
  } cases[] = {{"gdalpng", "PNG"}, {"gdaljpeg", "JPEG"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.base);
    std::string db = dir / (std::string(k.base) + ".mbtiles");
    ASSERT_NO_FATAL_FAILURE(
        gdal({"gdal_translate", "-q", "-of", "MBTILES", "-a_srs", "EPSG:3857", "-a_ullr",
              "-2000000", "7000000", "1500000", "4000000", "-co",
              std::string("TILE_FORMAT=") + k.format, "-co", "NAME=Gdal relief", picture, db}));
    ASSERT_NO_FATAL_FAILURE(gdal({"gdaladdo", "-q", db, "2", "4", "8"}));
    TileMap want = mbtilesof(db);
    std::set<uint32_t> levels;
    for (const auto& [key, bytes] : want) levels.insert(std::get<0>(key));
    ASSERT_GE(levels.size(), 3u);
    ASSERT_TRUE(ismbtiles(db.c_str()));
    Converted c = convert(db);
    ASSERT_EQ(c.result, 0) << c.log;
    ParsedMap m = parsegemf(dir / k.base);
    checklayout(m);
    EXPECT_EQ(m.sources, std::vector<std::string>{"Gdal relief"});
    EXPECT_EQ(m.firsttile, want);
  }

  // Combined by the program with a deduplicated database whose whole rectangles overlap GDAL's
  // tiles on every level: the later input supplies the overlap, GDAL's tiles the rest.
  TileMap gdaltiles = mbtilesof(dir / "gdalpng.mbtiles");
  MbtBuild later({}, MbtLayout::DEDUPLICATED, true, "Later");
  TileMap want = gdaltiles;
  std::set<uint32_t> levels;
  for (const auto& [key, bytes] : gdaltiles) levels.insert(std::get<0>(key));
  for (uint32_t z : levels) {
    uint32_t x0 = UINT32_MAX, y0 = UINT32_MAX;
    for (const auto& [key, bytes] : gdaltiles) {
      if (std::get<0>(key) != z) continue;
      x0 = std::min(x0, std::get<1>(key));
      y0 = std::min(y0, std::get<2>(key));
    }
    for (uint32_t x = x0; x < x0 + 2; x++) {
      for (uint32_t y = y0; y < y0 + 2; y++) {
        Bytes t = tilebytes(z * 1000 + (x + y) % 2);  // two images per level, each stored once
        later.rows.push_back(mbtrow({z, x, y}, t));
        want[{z, x, y}] = t;
      }
    }
  }
  makembtiles(dir / "later.mbtiles", later);
  RunResult r = runprogram(
      MAPMELD_PATH, {MAPMELD_PATH, "gdalpng.mbtiles", "later.mbtiles", "-p", "-l-", "-ocombined"},
      "", dir.path);
  ASSERT_EQ(r.status, 0) << r.out;
  ParsedMap o = parsegemf(dir / "combined");
  EXPECT_EQ(o.sources, std::vector<std::string>{"Gdal relief"});
  EXPECT_EQ(o.firsttile, want);
}

}  // namespace
