// Mapview over HTTP, in process: every tile of test maps and real maps byte for byte, the statuses
// of absent, malformed and hostile requests, HEAD and conditional requests, the descriptions and
// TileJSON, and maps that change under the server (replaced, rewritten in place, deleted, damaged).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "tests/mapview/liveserver.h"
#include "tests/support/testsupport.h"

using namespace gemftools;

namespace {

Bytes webptile(uint32_t n) {
  Bytes b = {'R', 'I', 'F', 'F', 30, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' '};
  be32(b, n);
  return b;
}

Bytes unknowntile(uint32_t n) {
  Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
  be32(b, n);
  return b;
}

// Several ranges, empty slots, every kind of tile, and an empty entry in an earlier range that a
// later range at the same zoom level fills.
GemfBuild mixedbuild(uint32_t seed) {
  GemfBuild b;
  b.sources = {"Mixed \"test\" <map>"};
  b.ranges = {{1, 0, 1, 0, 1}, {3, 2, 4, 1, 2}, {3, 4, 5, 2, 3}, {5, 30, 31, 7, 7}};
  b.tiles[TileKey(1, 0, 0)] = pngtile(seed + 1, 200);
  b.tiles[TileKey(1, 1, 0)] = jpegtile(seed + 2, 150);
  b.tiles[TileKey(1, 1, 1)] = webptile(seed + 3);
  b.tiles[TileKey(3, 2, 1)] = unknowntile(seed + 4);
  b.tiles[TileKey(3, 3, 2)] = exiftile(seed + 5, 90);
  b.tiles[TileKey(3, 4, 1)] = pngtile(seed + 6, 300);
  b.tiles[TileKey(3, 5, 3)] = pngtile(seed + 7, 120);
  b.tiles[TileKey(5, 31, 7)] = pngtile(seed + 8, 64);
  return b;
}

// Writes the map as split files cut after the header and then after every few tiles, so that tiles
// lie in three files.
void writemixed(const std::string& base, const GemfBuild& build) {
  Bytes map = buildgemf(build);
  writefile(base + ".gemf", map);
  ParsedMap parsed = parsegemf(base);
  std::set<uint64_t> starts;
  for (const auto& entries : parsed.entries) {
    for (auto [offs, len] : entries) {
      if (len != 0) starts.insert(offs);
    }
  }
  std::vector<uint64_t> order(starts.begin(), starts.end());
  ASSERT_GE(order.size(), 6u);
  std::filesystem::remove(base + ".gemf");
  size_t first = static_cast<size_t>(order[3]);
  size_t second = static_cast<size_t>(order[6] - order[3]);
  writesplit(base, map, {first, second});
}

std::string expectedtype(const Bytes& b) {
  if (b.size() >= 8 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G')
    return "image/png";
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return "image/jpeg";
  if (b.size() >= 12 && std::string(b.begin(), b.begin() + 4) == "RIFF" &&
      std::string(b.begin() + 8, b.begin() + 12) == "WEBP") {
    return "image/webp";
  }
  return "application/octet-stream";
}

// Requests every position of every range of the map (and a ring of positions around each range)
// and compares the answers with an independent reading of the files.
void expectallserved(httplib::Client& client, size_t n, const std::string& base) {
  ParsedMap parsed = parsegemf(base);
  size_t served = 0;
  for (const BuildRange& r : parsed.ranges) {
    for (uint32_t x = r.min_x - (r.min_x > 0 ? 1 : 0); x <= r.max_x + 1; x++) {
      for (uint32_t y = r.min_y - (r.min_y > 0 ? 1 : 0); y <= r.max_y + 1; y++) {
        std::string path = "/maps/" + std::to_string(n) + "/" + std::to_string(r.zoom) + "/" +
                           std::to_string(x) + "/" + std::to_string(y);
        auto res = client.Get(path);
        ASSERT_TRUE(res) << path;
        auto it = parsed.firsttile.find({r.zoom, x, y});
        if (it == parsed.firsttile.end()) {
          EXPECT_EQ(res->status, 404) << base << " " << path;
          continue;
        }
        ASSERT_EQ(res->status, 200) << base << " " << path;
        EXPECT_EQ(Bytes(res->body.begin(), res->body.end()), it->second) << base << " " << path;
        EXPECT_EQ(res->get_header_value("Content-Type"), expectedtype(it->second)) << path;
        served++;
      }
    }
  }
  EXPECT_GT(served, 0u) << base;
}

class MapviewHttp : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(MapviewHttp, ServesEveryTileOfTestAndRealMapsByteForByte) {
  std::string mixed = dir / "mixed";
  writemixed(mixed, mixedbuild(0));
  ASSERT_TRUE(exists(mixed + ".gemf-2"));
  GemfBuild other = mixedbuild(100);
  other.reversedata = true;
  other.emptyoffszero = true;
  std::string reversed = dir / "reversed";
  writefile(reversed + ".gemf", buildgemf(other));
  std::vector<std::string> bases = {mixed, reversed};
  for (const char* real : {"testzoom4", "fr_mapnik_12", "avnav_failed"}) {
    bases.push_back(std::string(REAL_FIXTURES) + "/" + real);
  }
  std::vector<std::string> names;
  for (const std::string& b : bases) names.push_back(b + ".gemf");
  LiveServer live(names);
  httplib::Client client("127.0.0.1", live.port);
  client.set_keep_alive(true);
  for (size_t n = 0; n < bases.size(); n++) expectallserved(client, n, bases[n]);
}

// A map of more than eight split files (one tile a file after the header) is served whole and
// described with every file; the same map under capitals (X.GEMF, X.GEMF-1, ...) is read as
// spelled.
TEST_F(MapviewHttp, EverySplitFileIsReadAndNamesAreReadAsSpelled) {
  GemfBuild b;
  b.sources = {"Many"};
  b.ranges = {{6, 10, 14, 20, 22}};
  for (uint32_t x = 10; x <= 14; x++)
    for (uint32_t y = 20; y <= 22; y++)
      if ((x + y) % 4 != 0) b.tiles[TileKey(6, x, y)] = pngtile(x * 3 + y, 100 + x);
  const Bytes map = buildgemf(b);
  std::string many = dir / "many";
  writefile(many + ".gemf", map);
  std::set<uint64_t> starts;
  for (const auto& entries : parsegemf(many).entries)
    for (auto [offs, len] : entries)
      if (len != 0) starts.insert(offs);
  std::vector<size_t> cuts;
  uint64_t at = 0;
  for (uint64_t start : starts) {
    cuts.push_back(static_cast<size_t>(start - at));
    at = start;
  }
  writesplit(many, map, cuts);
  const size_t files = cuts.size() + 1;
  ASSERT_GT(files, 9u);
  for (size_t n = 0; n < files; n++) {
    std::string suffix = n == 0 ? "" : "-" + std::to_string(n);
    std::filesystem::copy_file(splitname(many, static_cast<int>(n)), dir / ("UP.GEMF" + suffix));
  }
  ASSERT_FALSE(exists(dir / "UP.gemf"));

  LiveServer live({many + ".gemf", dir / "UP.GEMF"});
  httplib::Client client("127.0.0.1", live.port);
  client.set_keep_alive(true);
  expectallserved(client, 0, many);
  expectallserved(client, 1, many);  // the same bytes
  for (int n = 0; n < 2; n++) {
    auto res = client.Get("/maps/" + std::to_string(n) + ".json");
    ASSERT_TRUE(res && res->status == 200);
    size_t listed = 0;
    for (size_t p = res->body.find("{\"name\":"); p != std::string::npos;
         p = res->body.find("{\"name\":", p + 1))
      listed++;
    EXPECT_EQ(listed, files) << res->body;
    EXPECT_NE(res->body.find(n == 0 ? "many.gemf-" + std::to_string(files - 1)
                                    : "UP.GEMF-" + std::to_string(files - 1)),
              std::string::npos)
        << res->body;
  }
}

TEST_F(MapviewHttp, AbsentMalformedAndHostileRequests) {
  std::string base = dir / "mixed";
  writefile(base + ".gemf", buildgemf(mixedbuild(0)));
  LiveServer live({base + ".gemf"});
  httplib::Client client("127.0.0.1", live.port);
  struct Case {
    const char* path;
    int status;
  };
  const Case cases[] = {
      {"/maps/0/1/0/0", 200},
      {"/maps/0/1/0/1", 404},  // an empty slot
      {"/maps/0/2/0/0", 404},  // a zoom level the map lacks
      {"/maps/0/3/9/9", 404},  // outside every range
      {"/maps/1/1/0/0", 404},  // no such map
      {"/maps/0/1/0", 404},
      {"/maps/0/1/0/0/0", 404},
      {"/maps/0", 404},
      {"/maps/", 404},
      {"/nothing", 404},
      {"/index.html", 404},
      {"/../../etc/passwd", 404},
      {"/leaflet/../../../etc/passwd", 404},
      {"/maps/0/../1/0/0", 404},
      {"/maps/0/1/../0", 400},
      {"/maps/%2e%2e/1/0/0", 400},
      {"/maps/0/1/-1/0", 400},
      {"/maps/0/1/+1/0", 400},
      {"/maps/0/1/01/0", 400},
      {"/maps/0/1/0x1/0", 400},
      {"/maps/0/1/1e0/0", 400},
      {"/maps/0/1//0", 400},
      {"/maps/0/4294967296/0/0", 400},
      {"/maps/0/1/99999999999999999999/0", 400},
      {"/maps/18446744073709551616.json", 400},
      {"/maps/0/4294967295/4294967295/4294967295", 404},
  };
  for (const Case& c : cases) {
    auto res = client.Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
  }

  struct Raw {
    std::string request;
    int status;
  };
  const std::string longline = "GET /maps/0/1/0/" + std::string(20000, '0') + " HTTP/1.1\r\n\r\n";
  const Raw raws[] = {
      {"GET /maps.json HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 200},
      {"HEAD /maps/0/1/0/0 HTTP/1.1\r\nConnection: close\r\n\r\n", 200},
      {"HELLO\r\n\r\n", 400},
      {"GET\r\n\r\n", 400},
      {"GET /maps.json HTTP/1.1 extra\r\n\r\n", 400},
      {"BREW /maps.json HTTP/1.1\r\n\r\n", 400},
      {"POST /maps.json HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"DELETE /maps/0/1/0/0 HTTP/1.1\r\n\r\n", 400},
      {"GET /maps.json HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"GET /maps.json HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n", 400},
      {"GET /maps.json HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400},
      {"GET /maps.json HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", 400},
      {longline, 414},
  };
  for (const Raw& r : raws) {
    std::string answer = rawrequest(live.port, r.request);
    EXPECT_EQ(statusof(answer), r.status) << r.request.substr(0, 60);
  }
  // The server is still there after all of that.
  auto res = client.Get("/maps/0/1/0/0");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(MapviewHttp, HeadAndConditionalRequests) {
  std::string base = dir / "mixed";
  GemfBuild build = mixedbuild(0);
  writefile(base + ".gemf", buildgemf(build));
  LiveServer live({base + ".gemf"});
  httplib::Client client("127.0.0.1", live.port);
  auto get = client.Get("/maps/0/1/0/0");
  ASSERT_TRUE(get);
  ASSERT_EQ(get->status, 200);
  std::string tag = get->get_header_value("ETag");
  ASSERT_FALSE(tag.empty());
  EXPECT_EQ(tag.front(), '"');
  EXPECT_NE(get->get_header_value("Cache-Control").find("max-age="), std::string::npos);

  auto head = client.Head("/maps/0/1/0/0");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  EXPECT_EQ(head->get_header_value("Content-Length"),
            std::to_string(build.tiles[TileKey(1, 0, 0)].size()));
  EXPECT_EQ(head->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(head->get_header_value("ETag"), tag);
  auto headmissing = client.Head("/maps/0/1/0/1");
  ASSERT_TRUE(headmissing);
  EXPECT_EQ(headmissing->status, 404);

  // Another tile has another tag.
  auto other = client.Get("/maps/0/1/1/0");
  ASSERT_TRUE(other);
  EXPECT_NE(other->get_header_value("ETag"), tag);

  struct Case {
    std::string ifnonematch;
    int status;
  };
  const Case cases[] = {
      {tag, 304}, {"W/" + tag, 304},  {"\"other\", " + tag, 304},
      {"*", 304}, {"\"other\"", 200}, {other->get_header_value("ETag"), 200},
  };
  for (const Case& c : cases) {
    auto res = client.Get("/maps/0/1/0/0", {{"If-None-Match", c.ifnonematch}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.ifnonematch;
    if (c.status == 304) {
      EXPECT_TRUE(res->body.empty());
      EXPECT_EQ(res->get_header_value("ETag"), tag);
    } else {
      EXPECT_EQ(Bytes(res->body.begin(), res->body.end()), build.tiles[TileKey(1, 0, 0)]);
    }
  }
}

TEST_F(MapviewHttp, DescriptionsOfMapsAndPositions) {
  std::string base = dir / "mixed";
  writemixed(base, mixedbuild(0));
  LiveServer live({base + ".gemf", std::string(REAL_FIXTURES) + "/testzoom4.gemf"});
  httplib::Client client("127.0.0.1", live.port);
  auto res = client.Get("/maps/0.json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  const std::string& j = res->body;
  std::vector<std::string> expected = {
      "\"provider\":\"Mixed \\\"test\\\" \\u003cmap\\u003e\"",
      // zoom 1: 4 positions, 3 tiles of 200 + 150 + 28 bytes; the whole world
      "{\"zoom\":1,\"min_x\":0,\"max_x\":1,\"min_y\":0,\"max_y\":1,\"positions\":4,\"tiles\":3,"
      "\"bytes\":370,\"west\":-180.0000000,\"east\":180.0000000,\"north\":85.0511288,"
      "\"south\":-85.0511288}",
      // zoom 3, x 2..4 (west -90, east 45), y 1..2 (north 79.17, south 40.98)
      "\"west\":-90.0000000,\"east\":45.0000000,\"north\":79.1713346,\"south\":40.9798981",
      "{\"zoom\":3,\"ranges\":2,\"positions\":10,\"tiles\":4,\"bytes\":520}",
      "{\"zoom\":5,\"ranges\":1,\"positions\":2,\"tiles\":1,\"bytes\":64}",
  };
  for (int i = 0; i < 3; i++) {
    std::string file = "mixed.gemf" + std::string(i == 0 ? "" : "-" + std::to_string(i));
    expected.push_back("{\"name\":\"" + file + "\",\"size\":" +
                       std::to_string(std::filesystem::file_size(dir / file)) + "}");
  }
  for (const std::string& e : expected) EXPECT_NE(j.find(e), std::string::npos) << e << "\n" << j;

  auto all = client.Get("/maps.json");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->body.front(), '[');
  EXPECT_NE(all->body.find("\"provider\":\"cb-enrl\""), std::string::npos);
  EXPECT_NE(all->body.find(j), std::string::npos);

  struct Case {
    const char* path;
    const char* json;
  };
  const Case cases[] = {
      {"/maps/0/1/0/0.json",
       "{\"map\":0,\"zoom\":1,\"x\":0,\"y\":0,\"length\":200,\"kind\":\"PNG\",\"range\":0}"},
      {"/maps/0/1/1/0.json",
       "{\"map\":0,\"zoom\":1,\"x\":1,\"y\":0,\"length\":150,\"kind\":\"JPEG\",\"range\":0}"},
      {"/maps/0/1/1/1.json",
       "{\"map\":0,\"zoom\":1,\"x\":1,\"y\":1,\"length\":20,\"kind\":\"WebP\",\"range\":0}"},
      {"/maps/0/3/2/1.json",
       "{\"map\":0,\"zoom\":3,\"x\":2,\"y\":1,\"length\":10,\"kind\":\"unknown\",\"range\":1}"},
      {"/maps/0/3/3/2.json",
       "{\"map\":0,\"zoom\":3,\"x\":3,\"y\":2,\"length\":90,\"kind\":\"JPEG\",\"range\":1}"},
      {"/maps/0/1/0/1.json",
       "{\"map\":0,\"zoom\":1,\"x\":0,\"y\":1,\"length\":0,\"kind\":\"empty\",\"range\":0}"},
      // range 1 holds (4, 2) with an empty entry; range 2 supplies the tile
      {"/maps/0/3/4/2.json",
       "{\"map\":0,\"zoom\":3,\"x\":4,\"y\":2,\"length\":0,\"kind\":\"empty\",\"range\":1}"},
      {"/maps/0/3/5/3.json",
       "{\"map\":0,\"zoom\":3,\"x\":5,\"y\":3,\"length\":120,\"kind\":\"PNG\",\"range\":2}"},
      {"/maps/0/7/0/0.json",
       "{\"map\":0,\"zoom\":7,\"x\":0,\"y\":0,\"length\":0,\"kind\":\"empty\",\"range\":null}"},
  };
  for (const Case& c : cases) {
    auto r = client.Get(c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << c.path;
    EXPECT_EQ(r->body, c.json);
  }
}

TEST_F(MapviewHttp, TileJsonAgreesWithTheMapsDescription) {
  std::string base = dir / "mixed";
  GemfBuild build = mixedbuild(0);
  writefile(base + ".gemf", buildgemf(build));
  LiveServer live({base + ".gemf", std::string(REAL_FIXTURES) + "/fr_mapnik_12.gemf"});
  httplib::Client client("127.0.0.1", live.port);
  for (size_t n = 0; n < 2; n++) {
    std::string prefix = "/maps/" + std::to_string(n);
    auto d = client.Get(prefix + ".json");
    auto t = client.Get(prefix + ".tilejson");
    ASSERT_TRUE(d && t);
    ASSERT_EQ(t->status, 200);
    EXPECT_EQ(t->get_header_value("Content-Type"), "application/json");
    EXPECT_FALSE(t->has_header("Access-Control-Allow-Origin"));  // only when the switch asks
    nlohmann::json desc = nlohmann::json::parse(d->body), tj = nlohmann::json::parse(t->body);
    SCOPED_TRACE(t->body);
    EXPECT_EQ(tj["tilejson"], "3.0.0");
    EXPECT_EQ(tj["name"], desc["name"]);
    EXPECT_EQ(tj["description"], desc["provider"]);
    std::string url = live.url(prefix + "/{z}/{x}/{y}");
    ASSERT_EQ(tj["tiles"], nlohmann::json::array({url}));
    int lo = 99, hi = -1;
    for (const auto& z : desc["zooms"]) {
      lo = std::min(lo, z["zoom"].get<int>());
      hi = std::max(hi, z["zoom"].get<int>());
    }
    EXPECT_EQ(tj["minzoom"], lo);
    EXPECT_EQ(tj["maxzoom"], hi);
    double west = 180, south = 90, east = -180, north = -90;
    for (const auto& r : desc["ranges"]) {
      west = std::min(west, r["west"].get<double>());
      south = std::min(south, r["south"].get<double>());
      east = std::max(east, r["east"].get<double>());
      north = std::max(north, r["north"].get<double>());
    }
    const double expected[4] = {west, south, east, north};
    ASSERT_EQ(tj["bounds"].size(), 4u);
    for (size_t i = 0; i < 4; i++) EXPECT_NEAR(tj["bounds"][i].get<double>(), expected[i], 1e-6);
    ASSERT_EQ(tj["center"].size(), 3u);
    EXPECT_NEAR(tj["center"][0].get<double>(), (west + east) / 2, 1e-6);
    EXPECT_NEAR(tj["center"][1].get<double>(), (south + north) / 2, 1e-6);
    EXPECT_EQ(tj["center"][2], lo);
    // The template gives the map's tiles: the first range's first stored tile.
    const auto& r = desc["ranges"][0];
    ParsedMap parsed = parsegemf(n == 0 ? base : std::string(REAL_FIXTURES) + "/fr_mapnik_12");
    bool fetched = false;
    for (uint32_t x = r["min_x"]; x <= r["max_x"] && !fetched; x++) {
      for (uint32_t y = r["min_y"]; y <= r["max_y"] && !fetched; y++) {
        auto it = parsed.firsttile.find({r["zoom"].get<uint32_t>(), x, y});
        if (it == parsed.firsttile.end()) continue;
        std::string path = url.substr(url.find("/maps/"));
        path.replace(path.find("{z}"), 3, std::to_string(r["zoom"].get<uint32_t>()));
        path.replace(path.find("{x}"), 3, std::to_string(x));
        path.replace(path.find("{y}"), 3, std::to_string(y));
        auto tile = client.Get(path);
        ASSERT_TRUE(tile);
        EXPECT_EQ(Bytes(tile->body.begin(), tile->body.end()), it->second) << path;
        fetched = true;
      }
    }
    EXPECT_TRUE(fetched);
  }
  for (const char* path : {"/maps/2.tilejson", "/maps/x.tilejson", "/maps/0/1.tilejson"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, std::string(path) == "/maps/x.tilejson" ? 400 : 404) << path;
  }
  // Without a Host header to name the server by, the template is relative to it.
  std::string answer =
      rawrequest(live.port, "GET /maps/0.tilejson HTTP/1.0\r\nConnection: close\r\n\r\n");
  EXPECT_NE(answer.find("\"tiles\":[\"/maps/0/{z}/{x}/{y}\"]"), std::string::npos) << answer;
}

// Replaces the map under the server: in place (the same file emptied and written again, as a
// program that rewrites its output does) or as a new file renamed over the old one.
void rewrite(const std::string& base, const Bytes& map, bool inplace) {
  if (inplace) {
    writefile(base + ".gemf", map);
  } else {
    writefile(base + ".new", map);
    std::filesystem::rename(base + ".new", base + ".gemf");
  }
}

TEST_F(MapviewHttp, MapTruncatedOrReplacedWhileServed) {
  std::string base = dir / "mixed";
  GemfBuild a = mixedbuild(0);
  writemixed(base, a);
  LiveServer live({base + ".gemf"});
  httplib::Client client("127.0.0.1", live.port);
  auto status = [&](const std::string& path) {
    auto r = client.Get(path);
    return r ? r->status : -1;
  };
  ASSERT_EQ(status("/maps/0/5/31/7"), 200);  // the last tile, in the third file

  // The third file loses its end: its tiles are an error, the others are still served.
  std::filesystem::resize_file(dir / "mixed.gemf-2", 10);
  EXPECT_GE(status("/maps/0/5/31/7"), 500);
  auto first = client.Get("/maps/0/1/0/0");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(Bytes(first->body.begin(), first->body.end()), a.tiles[TileKey(1, 0, 0)]);

  // The first file cut inside its header: every request is answered, with 503.
  std::filesystem::resize_file(dir / "mixed.gemf", 30);
  EXPECT_EQ(status("/maps/0/1/0/0"), 503);
  EXPECT_EQ(status("/maps/0.json"), 503);
  EXPECT_EQ(status("/maps/0/1/0/0.json"), 503);

  // Another map written over it, in place and then by rename: its bytes are served, not the old
  // map's, and under another tag.
  std::string oldtag = first->get_header_value("ETag");
  for (bool inplace : {true, false}) {
    GemfBuild b = mixedbuild(inplace ? 500 : 900);
    b.tiles[TileKey(1, 0, 0)] = pngtile(inplace ? 77 : 78, 333);
    std::filesystem::remove(dir / "mixed.gemf-1");
    std::filesystem::remove(dir / "mixed.gemf-2");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rewrite(base, buildgemf(b), inplace);
    // The map failed to load a moment ago; now that it has changed it is tried again at once.
    // (A file renamed over the map is noticed within VERIFY_INTERVAL_NS.)
    std::this_thread::sleep_for(std::chrono::nanoseconds(VERIFY_INTERVAL_NS + 10'000'000));
    auto r = client.Get("/maps/0/1/0/0", {{"If-None-Match", oldtag}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << inplace;
    EXPECT_EQ(Bytes(r->body.begin(), r->body.end()), b.tiles[TileKey(1, 0, 0)]);
    EXPECT_NE(r->get_header_value("ETag"), oldtag);
    oldtag = r->get_header_value("ETag");
    auto d = client.Get("/maps/0.json");
    ASSERT_TRUE(d);
    EXPECT_NE(d->body.find("\"bytes\":503,"), std::string::npos) << d->body;  // 333 + 150 + 20
  }
}

TEST_F(MapviewHttp, ConcurrentClientsNeverGetAnotherVersionsBytes) {
  // Two versions of one map whose tiles all differ, with other lengths so that every offset moves.
  std::string base = dir / "map";
  GemfBuild va, vb;
  va.ranges = vb.ranges = {{4, 0, 7, 0, 7}};
  for (uint32_t x = 0; x < 8; x++) {
    for (uint32_t y = 0; y < 8; y++) {
      va.tiles[{4, x, y}] = pngtile(x * 8 + y, 100 + 7 * (x * 8 + y));
      vb.tiles[{4, x, y}] = jpegtile(1000 + x * 8 + y, 2000 - 11 * (x * 8 + y));
    }
  }
  Bytes a = buildgemf(va), b = buildgemf(vb);
  writefile(base + ".gemf", a);
  LiveServer live({base + ".gemf"});

  std::atomic<bool> writing{true};
  std::atomic<int> ok{0}, busy{0}, wrong{0}, failed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; t++) {
    clients.emplace_back([&, t] {
      httplib::Client c("127.0.0.1", live.port);
      c.set_keep_alive(true);
      // Bounded: a fixed number of requests, or until the writer is done.
      for (int i = 0; i < 3000 && writing; i++) {
        uint32_t x = static_cast<uint32_t>((i + t) % 8), y = static_cast<uint32_t>((i / 8 + t) % 8);
        auto r = c.Get("/maps/0/4/" + std::to_string(x) + "/" + std::to_string(y));
        if (!r) {
          failed++;
          continue;
        }
        if (r->status == 503 || r->status == 500) {
          busy++;
          continue;
        }
        Bytes body(r->body.begin(), r->body.end());
        if (r->status == 200 && (body == va.tiles[{4, x, y}] || body == vb.tiles[{4, x, y}])) {
          ok++;
        } else {
          wrong++;
        }
      }
    });
  }
  for (int round = 0; round < 30; round++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rewrite(base, round % 2 == 0 ? b : a, round % 3 == 0);
  }
  writing = false;
  for (std::thread& c : clients) c.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_GT(ok, 0);
  std::printf("served %d tiles, %d answered as busy, while the map was rewritten 30 times\n",
              ok.load(), busy.load());
}

// Writes the bytes over the file in place, as `dd conv=notrunc` or `rsync --inplace` do (the same
// inode, a few blocks at a time), and sets the modification time back to mtime as rsync does.
void overwriteinplace(const std::string& file, const Bytes& bytes, const timespec& mtime) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (size_t at = 0; at < bytes.size(); at += 4096) {
    size_t n = std::min<size_t>(4096, bytes.size() - at);
    ASSERT_EQ(::pwrite(fd, bytes.data() + at, n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
  }
  const timespec times[2] = {{0, UTIME_OMIT}, mtime};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

TEST_F(MapviewHttp, SameSizeRewriteInPlaceNeverSendsMixedTiles) {
  // Two versions of one size whose tiles all differ and lie at other offsets: the lengths of one
  // are those of the other in reverse order.
  std::string base = dir / "map";
  GemfBuild va, vb;
  va.ranges = vb.ranges = {{4, 0, 7, 0, 7}};
  for (uint32_t k = 0; k < 64; k++) {
    va.tiles[{4, k / 8, k % 8}] = pngtile(k, 100 + 7 * k);
    vb.tiles[{4, k / 8, k % 8}] = jpegtile(1000 + k, 100 + 7 * (63 - k));
  }
  Bytes a = buildgemf(va), b = buildgemf(vb);
  ASSERT_EQ(a.size(), b.size());
  std::string file = base + ".gemf";
  writefile(file, a);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  LiveServer live({file});

  std::atomic<bool> writing{true};
  std::atomic<int> ok{0}, busy{0}, wrong{0}, failed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; t++) {
    clients.emplace_back([&, t] {
      httplib::Client c("127.0.0.1", live.port);
      c.set_keep_alive(true);
      for (int i = 0; i < 4000 && writing; i++) {  // bounded in count as well as by the writer
        uint32_t k = static_cast<uint32_t>((i * 5 + t * 17) % 64);
        auto r = c.Get("/maps/0/4/" + std::to_string(k / 8) + "/" + std::to_string(k % 8));
        if (!r) {
          failed++;
        } else if (r->status == 503) {
          busy++;
        } else if (r->status == 200 &&
                   (Bytes(r->body.begin(), r->body.end()) == va.tiles[{4, k / 8, k % 8}] ||
                    Bytes(r->body.begin(), r->body.end()) == vb.tiles[{4, k / 8, k % 8}])) {
          ok++;
        } else {
          wrong++;
        }
      }
    });
  }
  constexpr int ROUNDS = 41;  // odd: the map ends as version b
  for (int round = 0; round < ROUNDS; round++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 4 == 0 ? 40 : 3));
    overwriteinplace(file, round % 2 == 0 ? b : a, st.st_mtim);
  }
  writing = false;
  for (std::thread& c : clients) c.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_GT(ok, 0);
  std::printf(
      "served %d tiles, %d answered as busy, while the map was rewritten in place %d times\n",
      ok.load(), busy.load(), ROUNDS);

  // The same size, inode and modification time as the first version: only the change time tells
  // that every tile is now version b's.
  std::this_thread::sleep_for(std::chrono::nanoseconds(VERIFY_INTERVAL_NS + SETTLE_NS));
  httplib::Client client("127.0.0.1", live.port);
  for (uint32_t k = 0; k < 64; k++) {
    auto r = client.Get("/maps/0/4/" + std::to_string(k / 8) + "/" + std::to_string(k % 8));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << k;
    EXPECT_EQ(Bytes(r->body.begin(), r->body.end()), (vb.tiles[{4, k / 8, k % 8}])) << k;
  }
}

TEST_F(MapviewHttp, DeletedOrDamagedMapIsReportedAfterAWhile) {
  // Three maps: one is deleted, one gets a header that is refused, the third stays readable.
  GemfBuild build = mixedbuild(0);
  std::vector<std::string> names;
  for (const char* n : {"gone", "damaged", "kept"}) {
    names.push_back(dir / (std::string(n) + ".gemf"));
    writefile(names.back(), buildgemf(build));
  }
  LiveServer live(names);
  httplib::Client client("127.0.0.1", live.port);
  std::filesystem::remove(names[0]);
  Bytes bad = buildgemf(build);
  bad[3] = 9;  // version 9
  writefile(names[1], bad);

  struct Case {
    int status;
    std::string message;
  };
  const Case cases[] = {
      {404, "The map is gone: " + names[0] + "\n"},
      {500, "The map cannot be read: Bad Gemf header: " + names[1] + "\n"},
  };
  auto start = std::chrono::steady_clock::now();
  auto tile = [](size_t n) { return "/maps/" + std::to_string(n) + "/1/0/0"; };
  for (size_t n = 0; n < 2; n++) {
    auto first = client.Get(tile(n));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 503) << n;  // at first it may be a map being rewritten
  }
  for (size_t n = 0; n < 2; n++) {
    // Bounded: the answer changes within GIVE_UP_AFTER (and a little more).
    int status = 503;
    std::string body;
    for (int i = 0; i < 100 && status == 503; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto got = client.Get(tile(n));
      ASSERT_TRUE(got);
      status = got->status;
      body = got->body;
    }
    EXPECT_EQ(status, cases[n].status) << n;
    EXPECT_EQ(body, cases[n].message);
    auto d = client.Get("/maps/" + std::to_string(n) + ".json");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, cases[n].status);
    EXPECT_EQ(d->body, cases[n].message);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, GIVE_UP_AFTER + std::chrono::seconds(2));

  // The list answers for the readable map and says what the others get.
  auto all = client.Get("/maps.json");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->status, 200);
  nlohmann::json list = nlohmann::json::parse(all->body);
  ASSERT_EQ(list.size(), 3u);
  for (size_t n = 0; n < 2; n++) {
    EXPECT_EQ(list[n]["index"], n);
    EXPECT_EQ(list[n]["status"], cases[n].status);
    EXPECT_EQ(list[n]["unavailable"].get<std::string>() + "\n", cases[n].message);
    EXPECT_FALSE(list[n].contains("zooms"));
  }
  EXPECT_EQ(list[2]["name"], "kept.gemf");
  EXPECT_EQ(list[2]["tiles"], build.tiles.size());
  auto kept = client.Get("/maps/2/1/0/0");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 200);

  // Put back, the map is served again at once.
  writefile(names[0], buildgemf(build));
  std::this_thread::sleep_for(std::chrono::nanoseconds(SETTLE_NS));
  auto back = client.Get("/maps/0/1/0/0");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200);
  EXPECT_EQ(Bytes(back->body.begin(), back->body.end()), build.tiles[TileKey(1, 0, 0)]);
}

}  // namespace
