// Mapview serving MBTiles and sqlitedb databases and PMTiles archives from the file itself, over
// HTTP in process: every position around the tiles (each tile byte for byte, every other position
// 404), alone and with a different GEMF map of the same base name beside it; the descriptions and
// TileJSON against the tiles that were written; names that are not their content; and a database
// changed under the server (through its write-ahead log, and replaced).
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "containers/pmtiles/pmtiles_writer.h"
#include "tests/mapview/liveserver.h"
#include "tests/support/mbtilesdb.h"
#include "tests/support/memory_tileset.h"
#include "tests/support/sqlitedb.h"
#include "tests/support/testsupport.h"

using namespace gemftools;

namespace {

using Tiles = std::map<TileKey, Bytes>;

// Three levels, PNG and JPEG tiles, gaps inside each level's box.
Tiles coasttiles(uint32_t seed) {
  Tiles t;
  t[TileKey(3, 2, 3)] = pngtile(seed + 1, 120);
  t[TileKey(3, 4, 2)] = jpegtile(seed + 2, 90);
  t[TileKey(5, 10, 12)] = pngtile(seed + 3, 200);
  t[TileKey(5, 12, 12)] = pngtile(seed + 4, 80);
  t[TileKey(5, 11, 14)] = jpegtile(seed + 5, 150);
  t[TileKey(7, 40, 50)] = pngtile(seed + 6, 64);
  return t;
}

void writembtiles(const std::string& file, const Tiles& tiles, const std::string& journal) {
  std::vector<MbtRow> rows;
  for (const auto& [k, b] : tiles) rows.push_back(mbtrow(k, b));
  makembtiles(file, MbtBuild(rows, MbtLayout::TABLE, true, "Coast MBTiles", journal));
}

void writepm(const std::string& file, const Tiles& tiles) {
  MemoryTileSource src(tiles, TileSetMetadata{"Coast PMTiles", "", ""});
  TileSetStatus st = writepmtiles(src, file, PmtilesWriteOptions{true, nullptr, nullptr});
  ASSERT_TRUE(st) << st.error().message;
}

struct Container {
  const char* ext;
  const char* provider;  // the name the file gives its tile set
  void (*write)(const std::string& file, const Tiles& tiles);
};

const Container CONTAINERS[] = {
    {"mbtiles", "Coast MBTiles",
     [](const std::string& f, const Tiles& t) { writembtiles(f, t, "delete"); }},
    // A Locus database's map is named as Mapmeld's conversion names it.
    {"sqlitedb", "<Locus;Coast>coast",
     [](const std::string& f, const Tiles& t) { makelocusdb(f, t, "Coast"); }},
    {"pmtiles", "Coast PMTiles", writepm},
};

std::string tilepath(size_t n, uint32_t z, uint32_t x, uint32_t y) {
  return "/maps/" + std::to_string(n) + "/" + std::to_string(z) + "/" + std::to_string(x) + "/" +
         std::to_string(y);
}

struct Box {
  uint32_t min_x = UINT32_MAX, max_x = 0, min_y = UINT32_MAX, max_y = 0;
  uint64_t tiles = 0, bytes = 0;
};

std::map<uint32_t, Box> boxesof(const Tiles& tiles) {
  std::map<uint32_t, Box> boxes;
  for (const auto& [k, b] : tiles) {
    const auto [z, x, y] = k;
    Box& box = boxes[z];
    box.min_x = std::min(box.min_x, x);
    box.max_x = std::max(box.max_x, x);
    box.min_y = std::min(box.min_y, y);
    box.max_y = std::max(box.max_y, y);
    box.tiles++;
    box.bytes += b.size();
  }
  return boxes;
}

// Every position of each level's box and one around it: the tiles byte for byte with their type,
// 404 everywhere else; and a tile's ETag answers a conditional request with 304.
void expecttilesserved(httplib::Client& client, int port, size_t n, const Tiles& tiles) {
  for (const auto& [z, box] : boxesof(tiles)) {
    for (uint32_t x = box.min_x - 1; x <= box.max_x + 1; x++) {
      for (uint32_t y = box.min_y - 1; y <= box.max_y + 1; y++) {
        std::string path = tilepath(n, z, x, y);
        auto res = client.Get(path);
        ASSERT_TRUE(res) << path;
        auto it = tiles.find(TileKey(z, x, y));
        if (it == tiles.end()) {
          EXPECT_EQ(res->status, 404) << path;
          continue;
        }
        ASSERT_EQ(res->status, 200) << path;
        EXPECT_EQ(Bytes(res->body.begin(), res->body.end()), it->second) << path;
        EXPECT_EQ(res->get_header_value("Content-Type"),
                  it->second[0] == 0x89 ? "image/png" : "image/jpeg")
            << path;
      }
    }
  }
  const auto& [key, bytes] = *tiles.begin();
  const auto [z, x, y] = key;
  auto first = client.Get(tilepath(n, z, x, y));
  ASSERT_TRUE(first && first->has_header("ETag"));
  // (On a connection of its own: the client reads a 304 without a length until the connection
  // ends.)
  httplib::Client once("127.0.0.1", port);
  auto again = once.Get(tilepath(n, z, x, y), {{"If-None-Match", first->get_header_value("ETag")}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
  // Another tile of the same length has another tag (a sqlitedb's tiles have no address).
  auto other = client.Get(tilepath(n, 5, 12, 12));
  ASSERT_TRUE(other);
  EXPECT_NE(other->get_header_value("ETag"), first->get_header_value("ETag"));
}

// The description of map n: the file, the container, the levels and their boxes as written.
void expectdescribed(httplib::Client& client, size_t n, const Container& c, const Tiles& tiles) {
  auto res = client.Get("/maps/" + std::to_string(n) + ".json");
  ASSERT_TRUE(res && res->status == 200);
  nlohmann::json d = nlohmann::json::parse(res->body);
  SCOPED_TRACE(res->body);
  EXPECT_EQ(d["name"], std::string("coast.") + c.ext);
  EXPECT_EQ(d["container"], c.ext);
  EXPECT_EQ(d["ranges_are"], "level_boxes");
  EXPECT_EQ(d["provider"], c.provider);
  ASSERT_EQ(d["files"].size(), 1u);
  EXPECT_EQ(d["files"][0]["name"], std::string("coast.") + c.ext);
  EXPECT_EQ(d["tiles"], tiles.size());
  std::map<uint32_t, Box> boxes = boxesof(tiles);
  ASSERT_EQ(d["zooms"].size(), boxes.size());
  ASSERT_EQ(d["ranges"].size(), boxes.size());
  size_t i = 0;
  for (const auto& [z, box] : boxes) {
    const nlohmann::json& zoom = d["zooms"][i];
    const nlohmann::json& r = d["ranges"][i];
    EXPECT_EQ(zoom["zoom"], z);
    EXPECT_EQ(zoom["tiles"], box.tiles);
    EXPECT_EQ(zoom["bytes"], box.bytes);
    EXPECT_EQ(r["zoom"], z);
    EXPECT_EQ(r["min_x"], box.min_x);
    EXPECT_EQ(r["max_x"], box.max_x);
    EXPECT_EQ(r["min_y"], box.min_y);
    EXPECT_EQ(r["max_y"], box.max_y);
    EXPECT_EQ(r["positions"], uint64_t{box.max_x - box.min_x + 1} * (box.max_y - box.min_y + 1));
    EXPECT_EQ(r["tiles"], box.tiles);
    i++;
  }
  // A position's description: a tile's length and kind in its level's box; a gap has none.
  auto tile = client.Get(tilepath(n, 5, 11, 14) + ".json");
  ASSERT_TRUE(tile && tile->status == 200);
  nlohmann::json t = nlohmann::json::parse(tile->body);
  EXPECT_EQ(t["length"], tiles.at(TileKey(5, 11, 14)).size());
  EXPECT_EQ(t["kind"], "JPEG");
  EXPECT_EQ(t["range"], 1);
  auto gap = client.Get(tilepath(n, 5, 11, 12) + ".json");
  ASSERT_TRUE(gap && gap->status == 200);
  nlohmann::json g = nlohmann::json::parse(gap->body);
  EXPECT_EQ(g["length"], 0);
  EXPECT_EQ(g["range"], 1);
}

class MapviewContainers : public ::testing::Test {
 protected:
  TempDir dir;
};

// Each container served from its own file, alone and with a GEMF map of other tiles (and of a
// position the container lacks) under the same base name beside it.
TEST_F(MapviewContainers, ServedFromTheFileItselfNeverFromAGemfMapBesideIt) {
  const Tiles tiles = coasttiles(0);
  GemfBuild beside;
  beside.sources = {"Beside"};
  beside.ranges = {{3, 0, 7, 0, 7}, {5, 8, 15, 8, 15}};
  for (const auto& [k, b] : coasttiles(500)) beside.tiles[k] = b;
  beside.tiles[TileKey(3, 3, 3)] = pngtile(999);
  for (const Container& c : CONTAINERS) {
    for (bool gemf : {false, true}) {
      SCOPED_TRACE(std::string(c.ext) + (gemf ? " with coast.gemf beside it" : " alone"));
      std::string sub = dir / (std::string(c.ext) + (gemf ? "-beside" : "-alone"));
      std::filesystem::create_directory(sub);
      std::string file = sub + "/coast." + c.ext;
      c.write(file, tiles);
      if (gemf) writefile(sub + "/coast.gemf", buildgemf(beside));
      LiveServer live({file});
      httplib::Client client("127.0.0.1", live.port);
      client.set_keep_alive(true);
      expecttilesserved(client, live.port, 0, tiles);
      expectdescribed(client, 0, c, tiles);
    }
  }
}

// A name is read as what the file holds: a database that is missing is not replaced by the GEMF map
// of its base name, and a GEMF map under another name is served as the one file it is.
TEST_F(MapviewContainers, NamesAreReadAsTheirContent) {
  GemfBuild b;
  b.sources = {"Beside"};
  b.ranges = {{3, 2, 4, 2, 3}};
  b.tiles = coasttiles(0);
  b.tiles.erase(b.tiles.upper_bound(TileKey(3, 99, 99)), b.tiles.end());
  writefile(dir / "coast.gemf", buildgemf(b));
  LoadResult missing = loadsnapshot(dir / "coast.mbtiles");
  EXPECT_EQ(missing.map, nullptr);
  EXPECT_NE(missing.error.find("coast.mbtiles"), std::string::npos) << missing.error;
  std::filesystem::copy_file(dir / "coast.gemf", dir / "other.mbtiles");
  LoadResult renamed = loadsnapshot(dir / "other.mbtiles");
  ASSERT_NE(renamed.map, nullptr) << renamed.error;
  EXPECT_EQ(renamed.map->kind, ContainerKind::gemf);
  EXPECT_EQ(renamed.map->provider, "Beside");
  ASSERT_EQ(renamed.map->files.size(), 1u);
  for (const auto& [key, bytes] : b.tiles) {
    auto [z, x, y] = key;
    std::string got;
    ASSERT_EQ(readsnapshottile(*renamed.map, z, x, y, got).status, TileStatus::Ok);
    EXPECT_EQ(got, std::string(bytes.begin(), bytes.end())) << z << "/" << x << "/" << y;
  }
  // An MBTiles database named .gemf is served as the database it is.
  writembtiles(dir / "db.gemf", coasttiles(0), "delete");
  LoadResult db = loadsnapshot(dir / "db.gemf");
  ASSERT_NE(db.map, nullptr) << db.error;
  EXPECT_EQ(db.map->kind, ContainerKind::mbtiles);
}

TEST_F(MapviewContainers, TileJsonOfEachContainerAgreesWithItsTiles) {
  const Tiles tiles = coasttiles(0);
  std::vector<std::string> files;
  for (const Container& c : CONTAINERS) {
    files.push_back(dir / (std::string("coast.") + c.ext));
    c.write(files.back(), tiles);
  }
  LiveServer live(files);
  httplib::Client client("127.0.0.1", live.port);
  std::map<uint32_t, Box> boxes = boxesof(tiles);
  double west = 180, south = 90, east = -180, north = -90;
  for (const auto& [z, b] : boxes) {
    double n = std::ldexp(1.0, static_cast<int>(z));
    auto lat = [n](double y) { return std::atan(std::sinh(M_PI * (1 - 2 * y / n))) * 180 / M_PI; };
    west = std::min(west, b.min_x / n * 360 - 180);
    east = std::max(east, (b.max_x + 1) / n * 360 - 180);
    north = std::max(north, lat(b.min_y));
    south = std::min(south, lat(b.max_y + 1));
  }
  for (size_t n = 0; n < files.size(); n++) {
    auto d = client.Get("/maps/" + std::to_string(n) + ".json");
    auto t = client.Get("/maps/" + std::to_string(n) + ".tilejson");
    ASSERT_TRUE(d && t && t->status == 200);
    nlohmann::json desc = nlohmann::json::parse(d->body), tj = nlohmann::json::parse(t->body);
    SCOPED_TRACE(t->body);
    EXPECT_EQ(tj["name"], desc["name"]);
    EXPECT_EQ(tj["description"], CONTAINERS[n].provider);
    EXPECT_EQ(tj["minzoom"], boxes.begin()->first);
    EXPECT_EQ(tj["maxzoom"], boxes.rbegin()->first);
    const double expected[4] = {west, south, east, north};
    ASSERT_EQ(tj["bounds"].size(), 4u);
    for (size_t i = 0; i < 4; i++) EXPECT_NEAR(tj["bounds"][i].get<double>(), expected[i], 1e-6);
    EXPECT_NEAR(tj["center"][0].get<double>(), (west + east) / 2, 1e-6);
    EXPECT_NEAR(tj["center"][1].get<double>(), (south + north) / 2, 1e-6);
    ASSERT_EQ(tj["tiles"].size(), 1u);
    std::string url = tj["tiles"][0];
    EXPECT_EQ(url, live.url("/maps/" + std::to_string(n) + "/{z}/{x}/{y}"));
    url = url.substr(url.find("/maps/"));
    url.replace(url.find("{z}"), 3, "7");
    url.replace(url.find("{x}"), 3, "40");
    url.replace(url.find("{y}"), 3, "50");
    auto tile = client.Get(url);
    ASSERT_TRUE(tile && tile->status == 200);
    EXPECT_EQ(Bytes(tile->body.begin(), tile->body.end()), tiles.at(TileKey(7, 40, 50)));
  }
}

// Asks for the tile until it holds want (or two seconds pass); returns the last body.
Bytes awaittile(httplib::Client& client, const std::string& path, const Bytes& want) {
  Bytes got;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    auto res = client.Get(path);
    if (res && res->status == 200) got.assign(res->body.begin(), res->body.end());
    if (got == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return got;
}

// A database in WAL mode changed by a writer that stays open (its commits stay in the -wal file,
// the database file is not written), and one in rollback mode replaced by a new file: the new tiles
// are served. (A database in WAL mode is never replaced under its readers: SQLite would read the
// old log over the new file.)
TEST_F(MapviewContainers, DatabaseChangedThroughItsLogOrReplacedIsServedAnew) {
  std::string file = dir / "coast.mbtiles";
  const Tiles tiles = coasttiles(0);
  writembtiles(file, tiles, "wal");
  std::string replaced = dir / "replaced.mbtiles";
  writembtiles(replaced, tiles, "delete");
  LiveServer live({file, replaced});
  httplib::Client client("127.0.0.1", live.port);
  const std::string path = tilepath(0, 5, 10, 12);
  auto before = client.Get(path);
  ASSERT_TRUE(before && before->status == 200);
  ASSERT_EQ(Bytes(before->body.begin(), before->body.end()), tiles.at(TileKey(5, 10, 12)));

  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &writer), SQLITE_OK);
  const Bytes changed = pngtile(4242, 200);  // the same length: only the content tells
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(writer,
                               "update tiles set tile_data = ?1 where zoom_level = 5 and "
                               "tile_column = 10 and tile_row = 19",
                               -1, &st, nullptr),
            SQLITE_OK);
  sqlite3_bind_blob(st, 1, changed.data(), static_cast<int>(changed.size()), SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  ASSERT_EQ(sqlite3_changes(writer), 1);
  EXPECT_EQ(awaittile(client, path, changed), changed);
  sqlite3_close(writer);

  Tiles next = coasttiles(700);
  next.erase(TileKey(7, 40, 50));
  writembtiles(dir / "next.mbtiles", next, "delete");
  std::filesystem::rename(dir / "next.mbtiles", replaced);
  const Bytes& want = next.at(TileKey(5, 10, 12));
  EXPECT_EQ(awaittile(client, tilepath(1, 5, 10, 12), want), want);
  auto gone = client.Get(tilepath(1, 7, 40, 50));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
}

}  // namespace
