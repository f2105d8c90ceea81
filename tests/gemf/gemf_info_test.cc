// `gemf info` end to end: its JSON against Mapsift's report of the same GEMF maps, and against SQL
// on the same databases; the text form; damaged and unknown inputs.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/mbtilesdb.h"
#include "tests/support/sqlitedb.h"
#include "tests/support/testsupport.h"

namespace {

using nlohmann::json;

const std::string GEMF = GEMF_PATH;
const std::string MAPSIFT = MAPSIFT_PATH;

json infojson(const std::string& dir, const std::string& map) {
  RunResult r = runin(dir, GEMF, {"info", "--json", map}, "", 60000);
  EXPECT_EQ(r.status, 0) << map << ": " << r.err;
  EXPECT_EQ(r.err, "") << map;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "one object on one line";
  return json::parse(r.out);
}

struct SiftTotals {
  uint64_t ranges = 0, slots = 0, filesize = 0, png = 0, jpg = 0, empty = 0, unknown = 0;
};

// Mapsift's header line and total line, read from its report (standard input closed).
SiftTotals mapsift(const std::string& dir, const std::string& map) {
  RunResult r = runin(dir, MAPSIFT, {map, "-p"}, "", 60000);
  EXPECT_EQ(r.status, 0) << map << ": " << r.out;
  SiftTotals t;
  std::smatch m;
  std::regex head(R"((\d+) ranges, (\d+) tiletbls, filesize (\d+))");
  std::regex total(R"(Total: (\d+) tiles: png (\d+), jpg (\d+), empty (\d+), unknown (\d+))");
  EXPECT_TRUE(std::regex_search(r.out, m, head)) << r.out;
  if (!m.empty()) {
    t.ranges = std::stoull(m[1]);
    t.filesize = std::stoull(m[3]);
  }
  EXPECT_TRUE(std::regex_search(r.out, m, total)) << r.out;
  if (!m.empty()) {
    t.slots = std::stoull(m[1]);
    t.png = std::stoull(m[2]);
    t.jpg = std::stoull(m[3]);
    t.empty = std::stoull(m[4]);
    t.unknown = std::stoull(m[5]);
  }
  return t;
}

// Ranges that overlap (zoom 4: the unknown tile at (1, 1) is in both, so both list it), empty
// positions, PNG, JFIF JPEG, WebP and unknown tiles.
Bytes mixedmap() {
  GemfBuild b;
  b.sources = {"Mixed", "Second"};
  b.ranges = {{3, 1, 2, 4, 4}, {4, 0, 1, 0, 1}, {4, 1, 2, 1, 2, 1}, {5, 7, 7, 9, 9}};
  b.tiles[{3, 1, 4}] = pngtile(1, 40);
  b.tiles[{3, 2, 4}] = jpegtile(2, 50);
  b.tiles[{4, 1, 0}] = pngtile(4, 20);
  b.tiles[{4, 1, 1}] = Bytes{1, 2, 3, 4};
  b.tiles[{4, 2, 2}] = Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P'};
  return buildgemf(b);
}

TEST(GemfInfo, GemfMapsAgreeWithMapsift) {
  TempDir dir;
  writefile(dir / "mixed.gemf", mixedmap());
  // A map in three split files.
  GemfBuild big;
  big.ranges = {{6, 10, 13, 20, 23}};
  big.tiles = tilearea(6, 10, 13, 20, 23, 5, 300);
  big.tiles.erase({6, 11, 21});
  Bytes bytes = buildgemf(big);
  writesplit(dir / "split", bytes, {bytes.size() - 2400, 1200});
  std::vector<std::string> maps = {dir / "mixed.gemf", dir / "split.gemf"};
  for (const char* real : {"fr_mapnik_12.gemf", "testzoom4.gemf", "avnav_failed.gemf"}) {
    maps.push_back(std::string(REAL_FIXTURES) + "/" + real);
  }
  for (const std::string& map : maps) {
    json j = infojson(dir.path, map);
    SiftTotals t = mapsift(dir.path, map);
    EXPECT_EQ(j["container"], "gemf") << map;
    EXPECT_EQ(j["gemf"]["ranges"].size(), t.ranges) << map;
    EXPECT_EQ(j["gemf"]["positions"], t.slots) << map;
    EXPECT_EQ(j["gemf"]["empty"], t.empty) << map;
    EXPECT_EQ(j["gemf"]["filebytes"], t.filesize) << map;
    EXPECT_EQ(j["tiles"], t.png + t.jpg + t.unknown) << map;
    EXPECT_EQ(j["kinds"]["png"], t.png) << map;
    EXPECT_EQ(j["kinds"]["jpeg"], t.jpg) << map;
    EXPECT_EQ(j["kinds"]["webp"].get<uint64_t>() + j["kinds"]["other"].get<uint64_t>(), t.unknown)
        << map;
    // The levels add up to the totals.
    uint64_t tiles = 0, bytesum = 0, positions = 0;
    for (const json& z : j["zooms"]) {
      tiles += z["tiles"].get<uint64_t>();
      bytesum += z["bytes"].get<uint64_t>();
      positions += z["positions"].get<uint64_t>();
    }
    EXPECT_EQ(tiles, j["tiles"]) << map;
    EXPECT_EQ(bytesum, j["bytes"]) << map;
    EXPECT_EQ(positions, t.slots) << map;
  }

  json mixed = infojson(dir.path, "mixed.gemf");
  EXPECT_EQ(mixed["name"], "Mixed");
  EXPECT_EQ(mixed["gemf"]["sources"], 2);
  EXPECT_EQ(mixed["kinds"], json({{"png", 2}, {"jpeg", 1}, {"webp", 1}, {"other", 2}}));
  EXPECT_EQ(mixed["zooms"].size(), 3u);
  const json& z4 = mixed["zooms"][1];
  EXPECT_EQ(z4["zoom"], 4);
  EXPECT_EQ(z4["ranges"], 2);
  EXPECT_EQ(z4["positions"], 8);
  EXPECT_EQ(z4["empty"], 4);
  EXPECT_EQ(z4["tiles"], 4);
  EXPECT_EQ(z4["columns"], json({1, 2}));
  EXPECT_EQ(z4["rows"], json({0, 2}));
  // Zoom 5 has a range but no tile.
  EXPECT_EQ(mixed["zooms"][2]["tiles"], 0);
  EXPECT_TRUE(mixed["zooms"][2]["bounds"].is_null());

  json split = infojson(dir.path, "split.gemf");
  EXPECT_EQ(split["gemf"]["files"], json({"split.gemf", "split.gemf-1", "split.gemf-2"}));
  EXPECT_EQ(split["tiles"], 15);
  EXPECT_EQ(split["bytes"], 15 * 300);
}

// Web Mercator tile bounds computed here from the formulas.
double lon(int z, int x) { return x / std::pow(2.0, z) * 360.0 - 180.0; }
double lat(int z, int y) {
  return std::atan(std::sinh(M_PI * (1 - 2.0 * y / std::pow(2.0, z)))) * 180.0 / M_PI;
}

TEST(GemfInfo, BoundsInDegrees) {
  TempDir dir;
  GemfBuild b;
  b.ranges = {{1, 0, 0, 0, 0}, {7, 70, 71, 40, 42}};
  b.tiles[{1, 0, 0}] = pngtile(1);
  b.tiles[{7, 71, 42}] = pngtile(2);
  b.tiles[{7, 70, 41}] = pngtile(3);
  writefile(dir / "b.gemf", buildgemf(b));
  json j = infojson(dir.path, "b.gemf");
  // Zoom 1's tile covers the north-west quarter; zoom 7's reach further east.
  const std::vector<double> whole = {-180.0, 0.0, lon(7, 72), lat(1, 0)};
  const std::vector<double> z7 = {lon(7, 70), lat(7, 43), lon(7, 72), lat(7, 41)};
  for (size_t k = 0; k < 4; k++) {
    EXPECT_NEAR(j["bounds"][k].get<double>(), whole[k], 1e-9) << k;
    EXPECT_NEAR(j["zooms"][1]["bounds"][k].get<double>(), z7[k], 1e-9) << k;
  }
  EXPECT_EQ(j["zooms"][1]["rows"], json({41, 42}));
}

int64_t sqlvalue(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
  int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return v;
}

// Per zoom level: tiles and bytes of the info, and the same counted by SQL with the level rule of
// the container (where is the SQL condition of a kept row at that level).
void checkagainstsql(const json& j, const std::string& file, const std::string& table,
                     const std::string& data, const std::string& levelof, const std::string& kept) {
  std::string from = " from " + table + " where " + kept + " and length(" + data + ") > 0";
  EXPECT_EQ(j["tiles"], sqlvalue(file, "select count(*)" + from));
  EXPECT_EQ(j["bytes"], sqlvalue(file, "select sum(length(" + data + "))" + from));
  EXPECT_EQ(j["kinds"]["png"],
            sqlvalue(file, "select count(*)" + from + " and substr(" + data + ",1,4)=x'89504e47'"));
  EXPECT_EQ(j["kinds"]["jpeg"],
            sqlvalue(file, "select count(*)" + from + " and substr(" + data + ",1,3)=x'ffd8ff'"));
  for (const json& z : j["zooms"]) {
    std::string at = " and " + levelof + " = " + std::to_string(z["zoom"].get<int>());
    EXPECT_EQ(z["tiles"], sqlvalue(file, "select count(*)" + from + at)) << z;
    EXPECT_EQ(z["bytes"], sqlvalue(file, "select sum(length(" + data + "))" + from + at)) << z;
  }
  EXPECT_EQ(j["zooms"].size(), sqlvalue(file, "select count(distinct " + levelof + ")" + from));
  EXPECT_FALSE(j.contains("gemf"));
}

TEST(GemfInfo, DatabasesAgreeWithSql) {
  TempDir dir;
  std::map<TileKey, Bytes> tiles = tilearea(5, 3, 6, 7, 9, 1);
  for (auto& [k, v] : tilearea(8, 100, 101, 50, 50, 2)) tiles[k] = jpegtile(std::get<1>(k), 70);
  makelocusdb(dir / "city.sqlitedb", tiles, "City");
  {
    TestDb db(dir / "city.sqlitedb");
    db.tile(0, 0, 17 - 2, Bytes{});      // an empty image: no tile
    db.tile(1, 1, 17 - 3, Bytes{1, 2});  // an unknown kind
  }
  json s = infojson(dir.path, "city.sqlitedb");
  EXPECT_EQ(s["container"], "sqlitedb");
  EXPECT_NE(s["name"].get<std::string>().find("City"), std::string::npos) << s["name"];
  checkagainstsql(s, dir / "city.sqlitedb", "tiles", "image", "(17 - z)", "1");
  EXPECT_EQ(s["kinds"]["other"], 1);
  EXPECT_EQ(s["zooms"][0]["zoom"], 3);

  std::vector<MbtRow> rows;
  for (const auto& [k, v] : tilearea(4, 2, 5, 1, 3, 3)) rows.push_back(mbtrow(k, v));
  rows.push_back(mbtrow({10, 500, 300}, jpegtile(5, 90)));
  rows.push_back({3, 20, 1, pngtile(6)});   // outside the grid
  rows.push_back({6, 1, 1, std::nullopt});  // no data
  makembtiles(dir / "coast.mbtiles", MbtBuild(rows, MbtLayout::TABLE, true, "Coast"));
  json m = infojson(dir.path, "coast.mbtiles");
  EXPECT_EQ(m["container"], "mbtiles");
  EXPECT_EQ(m["name"], "Coast");
  checkagainstsql(m, dir / "coast.mbtiles", "tiles", "tile_data", "zoom_level",
                  "tile_column >= 0 and tile_row >= 0 and tile_column < (1 << zoom_level) and "
                  "tile_row < (1 << zoom_level)");
  // Rows counted from the south in the database, from the north here.
  const json& z10 = m["zooms"][1];
  EXPECT_EQ(z10["zoom"], 10);
  EXPECT_EQ(z10["rows"], json({300, 300}));
  EXPECT_EQ(z10["columns"], json({500, 500}));
}

TEST(GemfInfo, TextForAPersonAndFailures) {
  TempDir dir;
  writefile(dir / "mixed.gemf", mixedmap());
  RunResult r = runin(dir.path, GEMF, {"info", "mixed.gemf"}, "", 60000);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  for (const char* line :
       {"mixed.gemf: gemf\n", "name:    Mixed\n", "sources: 2\n",
        "tiles:   6 (132 bytes) in 11 positions, 5 empty\n",
        "kinds:   PNG 2, JPEG 1, WebP 1, other 2\n",
        "zoom 4: 4 tiles, 42 bytes, columns 1-2, rows 0-2; 2 ranges, 8 positions, 4 empty\n",
        "  range columns 1-2, rows 1-2: 4 positions, 2 tiles, 18 bytes\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\nin\n" << r.out;
  }

  // A GEMF map under another name is recognised by its header and read as that one file.
  writefile(dir / "mixed.bin", mixedmap());
  RunResult bin = runin(dir.path, GEMF, {"info", "mixed.bin"}, "", 60000);
  ASSERT_EQ(bin.status, 0) << bin.err;
  EXPECT_NE(bin.out.find("files:   mixed.bin (435 bytes)\n"), std::string::npos) << bin.out;
  EXPECT_NE(bin.out.find("tiles:   6 (132 bytes) in 11 positions, 5 empty\n"), std::string::npos);

  // A map whose index points past its end, a file of no known kind, a damaged database: each
  // named, status 3, nothing on standard output.
  Bytes cut = mixedmap();
  cut.resize(cut.size() - 30);
  writefile(dir / "cut.gemf", cut);
  writetext(dir / "notes.gemf", "not a map at all");
  writetext(dir / "broken.sqlitedb", std::string("SQLite format 3") + '\0' + std::string(200, 'x'));
  for (const char* bad : {"cut.gemf", "notes.gemf", "broken.sqlitedb"}) {
    for (bool asjson : {false, true}) {
      std::vector<std::string> args = {"info", bad};
      if (asjson) args.push_back("--json");
      RunResult f = runin(dir.path, GEMF, args, "", 60000);
      EXPECT_EQ(f.status, 3) << bad << ": " << f.err;
      EXPECT_EQ(f.out, "") << bad;
      EXPECT_EQ(f.err.find(std::string("gemf info: ") + bad + ": "), 0u) << f.err;
    }
  }
}

}  // namespace
