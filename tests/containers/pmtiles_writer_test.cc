#include "containers/pmtiles/pmtiles_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>

#include "containers/pmtiles/pmtiles_reader.h"
#include "containers/pmtiles/pmtiles_tileid.h"
#include "tests/containers/pmtiles_js.h"
#include "tests/support/memory_tileset.h"

using namespace gemftools;

namespace {

using Tiles = std::vector<std::pair<TileKey, Bytes>>;

const TileSetMetadata META{"Coast charts", "(c) Coast survey", "Charts of the coast"};

// Several zooms with empty positions between tiles, a tile repeated at positions far apart, a
// level of one tile repeated over consecutive tile ids (a run), zoom 0 and the corners of zoom 22.
Tiles mixedtiles() {
  Tiles t;
  t.push_back({{0, 0, 0}, pngtile(1, 90)});
  for (uint32_t x = 0; x < 4; x++) {
    for (uint32_t y = 0; y < 4; y++) t.push_back({{2, x, y}, pngtile(2, 70)});  // one run
  }
  for (uint32_t x = 0; x < 8; x++) {
    for (uint32_t y = 0; y < 8; y++) {
      if ((x + 2 * y) % 3 == 0) continue;  // empty positions
      t.push_back({{3, x, y}, pngtile(100 + x * 8 + y, 40 + x + y)});
    }
  }
  t.push_back({{5, 3, 30}, pngtile(7, 55)});  // the same bytes at positions far apart
  t.push_back({{5, 29, 2}, pngtile(7, 55)});
  t.push_back({{9, 511, 0}, jpegtile(8, 33)});
  uint32_t last = (1u << 22) - 1;
  for (auto [x, y] : {std::pair{0u, 0u}, {last, 0u}, {0u, last}, {last, last}}) {
    t.push_back({{22, x, y}, pngtile(x ^ (y << 1), 44)});
  }
  return t;
}

std::map<TileKey, Bytes> bykey(const Tiles& t) { return {t.begin(), t.end()}; }

// The entries and distinct contents a deduplicating, run-length encoding writer must produce:
// tiles in tile id order, a run wherever the next id shows the same bytes.
struct Expected {
  uint64_t entries = 0;
  uint64_t contents = 0;
  uint64_t databytes = 0;
};

Expected expect(const Tiles& t) {
  std::vector<std::pair<uint64_t, const Bytes*>> ids;
  for (const auto& [k, b] : t)
    ids.push_back({pmtilesid({std::get<0>(k), std::get<1>(k), std::get<2>(k)}), &b});
  std::sort(ids.begin(), ids.end());
  Expected e;
  std::set<Bytes> distinct;
  for (size_t i = 0; i < ids.size(); i++) {
    if (i == 0 || ids[i].first != ids[i - 1].first + 1 || *ids[i].second != *ids[i - 1].second) {
      e.entries++;
    }
    if (distinct.insert(*ids[i].second).second) e.databytes += ids[i].second->size();
  }
  e.contents = distinct.size();
  return e;
}

struct CountingProgress final : Progress {
  void begin(std::string_view, uint64_t i, uint64_t b) override {
    planneditems = i;
    plannedbytes = b;
  }
  void advance(uint64_t i, uint64_t b) override {
    items += i;
    bytes += b;
  }
  void end() override { ended = true; }
  uint64_t planneditems = 0, plannedbytes = 0;
  std::atomic<uint64_t> items = 0, bytes = 0;
  bool ended = false;
};

// Writes the tiles, then checks them read back by our reader and by the reference decoder:
// every tile's bytes, every empty position asked for, the header's counts and fields.
void roundtrip(const Tiles& tiles, const std::vector<TileKey>& empty, PmtilesWriteReport& report,
               nlohmann::json& js, uint32_t threads = 1) {
  TempDir dir;
  std::string out = dir / "coast.pmtiles";
  MemoryTileSource source(bykey(tiles), META);
  CountingProgress progress;
  auto st =
      writepmtiles(source, out, {.progress = &progress, .report = &report, .threads = threads});
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(progress.items, tiles.size());
  EXPECT_EQ(progress.planneditems, tiles.size());
  EXPECT_EQ(progress.bytes, progress.plannedbytes);
  EXPECT_TRUE(progress.ended);

  auto back = openpmtiles(out);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(readtiles(*back.value()), bykey(tiles));
  EXPECT_EQ(back.value()->metadata().name, META.name);
  EXPECT_EQ(back.value()->metadata().attribution, META.attribution);
  EXPECT_EQ(back.value()->metadata().description, META.description);

  std::vector<TileKey> asked;
  for (const auto& [k, b] : tiles) asked.push_back(k);
  asked.insert(asked.end(), empty.begin(), empty.end());
  js = runpmtilesjs(out, asked);
  ASSERT_TRUE(js.is_object());
  for (size_t i = 0; i < asked.size(); i++) {
    auto [z, x, y] = asked[i];
    if (i < tiles.size()) {
      EXPECT_EQ(js["tiles"][i], sha256hex(tiles[i].second)) << z << "/" << x << "/" << y;
    } else {
      EXPECT_TRUE(js["tiles"][i].is_null()) << "a tile at empty " << z << "/" << x << "/" << y;
    }
  }
  const auto& h = js["header"];
  Expected e = expect(tiles);
  EXPECT_EQ(h["numAddressedTiles"], tiles.size());
  EXPECT_EQ(h["numTileEntries"], e.entries);
  EXPECT_EQ(h["numTileContents"], e.contents);
  EXPECT_EQ(h["tileDataLength"], e.databytes);
  EXPECT_EQ(report.addressedtiles, tiles.size());
  EXPECT_EQ(report.tileentries, e.entries);
  EXPECT_EQ(report.tilecontents, e.contents);
  EXPECT_EQ(report.databytes, e.databytes);
  EXPECT_EQ(h["clustered"], true);
  EXPECT_EQ(h["internalCompression"], 2);  // gzip
  EXPECT_EQ(h["specVersion"], 3);
  EXPECT_LE(h["rootDirectoryOffset"].get<uint64_t>() + h["rootDirectoryLength"].get<uint64_t>(),
            16384u);
  EXPECT_EQ(js["metadata"]["name"], META.name);
  EXPECT_EQ(js["metadata"]["attribution"], META.attribution);
  EXPECT_EQ(js["metadata"]["description"], META.description);
}

TEST(PmtilesWriter, RoundTripOfSeveralZooms) {
  Tiles tiles = mixedtiles();
  std::vector<TileKey> empty = {
      {1, 0, 0}, {3, 0, 0}, {3, 3, 3}, {5, 3, 29}, {22, 1, 0}, {22, 4194303, 4194302}, {9, 0, 511}};
  PmtilesWriteReport report;
  nlohmann::json js;
  roundtrip(tiles, empty, report, js);
  if (HasFailure()) return;
  EXPECT_EQ(report.leafdirectories, 0u);
  const auto& h = js["header"];
  EXPECT_EQ(h["minZoom"], 0);
  EXPECT_EQ(h["maxZoom"], 22);
  EXPECT_EQ(h["tileType"], 0);  // PNG and JPEG tiles: no one type
  EXPECT_EQ(h["tileCompression"], 1);
  // The corners of zoom 22 reach the edges of the map.
  EXPECT_NEAR(h["minLon"].get<double>(), -180, 1e-6);
  EXPECT_NEAR(h["maxLon"].get<double>(), 180, 1e-6);
  EXPECT_NEAR(h["minLat"].get<double>(), -85.0511288, 1e-6);
  EXPECT_NEAR(h["maxLat"].get<double>(), 85.0511288, 1e-6);
  EXPECT_EQ(h["centerZoom"], 0);
}

// Bounds and center follow the tiles: a block of zoom 10 tiles around Hamburg.
TEST(PmtilesWriter, BoundsAndZoomsFromTheTiles) {
  Tiles tiles;
  for (uint32_t x = 539; x <= 541; x++) {
    for (uint32_t y = 328; y <= 329; y++) tiles.push_back({{10, x, y}, pngtile(x * 1000 + y, 60)});
  }
  tiles.push_back({{12, 2160, 1318}, pngtile(1, 60)});
  PmtilesWriteReport report;
  nlohmann::json js;
  roundtrip(tiles, {{10, 538, 328}, {11, 1080, 657}}, report, js);
  if (HasFailure()) return;
  const auto& h = js["header"];
  EXPECT_EQ(h["minZoom"], 10);
  EXPECT_EQ(h["maxZoom"], 12);
  EXPECT_EQ(h["tileType"], 2);  // PNG
  // Columns 539..541 of zoom 10: 9.492..10.547 E; rows 328..329: 53.749..54.162 N (the zoom 12
  // tile lies inside).
  EXPECT_NEAR(h["minLon"].get<double>(), 539.0 / 1024 * 360 - 180, 1e-6);
  EXPECT_NEAR(h["maxLon"].get<double>(), 542.0 / 1024 * 360 - 180, 1e-6);
  EXPECT_NEAR(h["maxLat"].get<double>(), 54.1624340, 1e-6);
  EXPECT_NEAR(h["minLat"].get<double>(), 53.7487108, 1e-6);
  EXPECT_NEAR(h["centerLat"].get<double>(), (54.1624340 + 53.7487108) / 2, 1e-6);
  EXPECT_NEAR(h["centerLon"].get<double>(), (539.0 + 542.0) / 2 / 1024 * 360 - 180, 1e-6);
  EXPECT_EQ(h["centerZoom"], 10);
}

// More entries than a root of 16 KB holds: tiles scattered with lengths that do not repeat, so
// that their entries do not compress away. Every fifth tile repeats one of three, at positions far
// apart in the tile ids, so that repeats meet stored tiles written long before them; the writer
// reads on several threads.
TEST(PmtilesWriter, LeafDirectoriesWhenTheRootIsFull) {
  Tiles tiles;
  std::mt19937 rng(7);
  std::set<TileKey> seen;
  const Bytes repeated[] = {pngtile(900001, 120), pngtile(900002, 130), pngtile(900003, 140)};
  while (tiles.size() < 30000) {
    TileKey k{14, rng() % 16384, rng() % 16384};
    if (!seen.insert(k).second) continue;
    tiles.push_back({k, tiles.size() % 5 == 0
                            ? repeated[rng() % 3]
                            : pngtile(static_cast<uint32_t>(tiles.size()), 20 + rng() % 400)});
  }
  PmtilesWriteReport report;
  nlohmann::json js;
  roundtrip(tiles, {{14, 0, 0}, {13, 5, 5}}, report, js, 4);
  if (HasFailure()) return;
  EXPECT_GT(report.leafdirectories, 1u);
  EXPECT_GT(js["header"]["leafDirectoryLength"].get<uint64_t>(), 0u);
}

// A sea of one tile with islands: the sea is stored once, and its positions in a row of tile ids
// are single entries with run lengths.
TEST(PmtilesWriter, RepeatedTilesAreStoredOnceWithRunLengths) {
  Tiles tiles;
  Bytes sea = pngtile(0, 300);
  Bytes coast = pngtile(1, 250);
  for (uint32_t x = 0; x < 64; x++) {
    for (uint32_t y = 0; y < 64; y++) {
      Bytes b = sea;
      if (x >= 20 && x < 24 && y >= 30 && y < 34) b = pngtile(1000 + x * 64 + y, 200);  // island
      if (x == 19 || x == 24) b = coast;
      tiles.push_back({{10, 400 + x, 300 + y}, b});
    }
  }
  PmtilesWriteReport report;
  nlohmann::json js;
  roundtrip(tiles, {{10, 399, 300}, {10, 464, 300}}, report, js);
  if (HasFailure()) return;
  EXPECT_EQ(report.tilecontents, 2u + 16u);
  EXPECT_LT(report.tileentries, tiles.size() / 4);
  // Saved: every sea and coast tile after the first of each.
  EXPECT_EQ(report.tilebytes - report.databytes,
            (64u * 64u - 16u - 128u - 1u) * sea.size() + (128u - 1u) * coast.size());
}

TEST(PmtilesWriter, TileTypeAndCompressionFromTheTiles) {
  Bytes webp = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' '};
  Bytes text = {'h', 'e', 'l', 'l', 'o', ' ', 'm', 'a', 'p'};
  uLongf n = compressBound(static_cast<uLong>(text.size())) + 32;
  Bytes gz(n);
  // A gzip member (windowBits 16 + 15), as vector tiles are often stored.
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  z.next_in = text.data();
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = gz.data();
  z.avail_out = static_cast<uInt>(gz.size());
  deflate(&z, Z_FINISH);
  gz.resize(z.total_out);
  deflateEnd(&z);
  struct Case {
    const char* what;
    Tiles tiles;
    int type, compression;
    Bytes jsfirst;  // what the decoder gives for the first tile (it undoes the tile compression)
  } cases[] = {
      {"png", {{{1, 0, 0}, pngtile(1)}, {{1, 1, 0}, pngtile(2)}}, 2, 1, pngtile(1)},
      {"jpeg", {{{1, 0, 0}, jpegtile(1)}, {{1, 1, 0}, exiftile(2)}}, 3, 1, jpegtile(1)},
      {"webp", {{{1, 0, 0}, webp}}, 4, 1, webp},
      {"mixed", {{{1, 0, 0}, pngtile(1)}, {{1, 1, 0}, webp}}, 0, 1, pngtile(1)},
      {"gzip", {{{1, 0, 0}, gz}}, 0, 2, text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    MemoryTileSource source(bykey(c.tiles), META);
    auto st = writepmtiles(source, dir / "t.pmtiles", {});
    ASSERT_TRUE(st) << st.error().message;
    auto back = openpmtiles(dir / "t.pmtiles");
    ASSERT_TRUE(back);
    EXPECT_EQ(readtiles(*back.value()), bykey(c.tiles));  // stored as given
    auto js = runpmtilesjs(dir / "t.pmtiles", {c.tiles[0].first});
    ASSERT_TRUE(js.is_object());
    EXPECT_EQ(js["header"]["tileType"], c.type);
    EXPECT_EQ(js["header"]["tileCompression"], c.compression);
    EXPECT_EQ(js["tiles"][0], sha256hex(c.jsfirst));
  }
}

// A source whose reads fail after some tiles.
class FailingSource final : public TileSource {
 public:
  FailingSource(TileSource& inner, int okreads) : inner_(inner), okreads_(okreads) {}
  const std::string& name() const override { return inner_.name(); }
  const TileSetMetadata& metadata() const override { return inner_.metadata(); }
  TileSetStatus list(const std::function<void(const ListedTile&)>& visit) override {
    return inner_.list(visit);
  }
  TileSetResult<std::unique_ptr<TileReader>> reader() override {
    auto r = inner_.reader();
    if (!r) return r;
    return std::unique_ptr<TileReader>(std::make_unique<Reader>(std::move(r.value()), okreads_));
  }

 private:
  struct Reader final : TileReader {
    Reader(std::unique_ptr<TileReader> in, int ok) : inner(std::move(in)), left(ok) {}
    TileSetStatus read(const ListedTile& t, std::vector<uint8_t>& out) override {
      if (left-- <= 0) return TileSetError{TileSetFailure::input_unreadable, "memory: read failed"};
      return inner->read(t, out);
    }
    std::unique_ptr<TileReader> inner;
    int left;
  };
  TileSource& inner_;
  int okreads_;
};

// An existing file is kept unless replacing was asked for; a failing run leaves nothing new.
TEST(PmtilesWriter, ExistingFilesAndFailedRuns) {
  TempDir dir;
  std::string out = dir / "out.pmtiles";
  writetext(out, "earlier");
  MemoryTileSource source(bykey(mixedtiles()), META);

  auto st = writepmtiles(source, out, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, TileSetFailure::output_exists);
  EXPECT_NE(st.error().message.find(out), std::string::npos);
  EXPECT_EQ(readtext(out), "earlier");

  FailingSource failing(source, 10);
  st = writepmtiles(failing, out, {.replace = true});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, TileSetFailure::input_unreadable);
  EXPECT_EQ(readtext(out), "earlier");
  EXPECT_EQ(filesin(dir.path), std::set<std::string>{"out.pmtiles"});

  st = writepmtiles(source, out, {.replace = true});
  ASSERT_TRUE(st) << st.error().message;
  auto back = openpmtiles(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(readtiles(*back.value()), bykey(mixedtiles()));
  EXPECT_EQ(filesin(dir.path), std::set<std::string>{"out.pmtiles"});
}

// A source that lists each of its tiles twice.
class ListedTwice final : public TileSource {
 public:
  explicit ListedTwice(TileSource& inner) : inner_(inner) {}
  const std::string& name() const override { return inner_.name(); }
  const TileSetMetadata& metadata() const override { return inner_.metadata(); }
  TileSetStatus list(const std::function<void(const ListedTile&)>& visit) override {
    if (auto st = inner_.list(visit); !st) return st;
    return inner_.list(visit);
  }
  TileSetResult<std::unique_ptr<TileReader>> reader() override { return inner_.reader(); }

 private:
  TileSource& inner_;
};

// What no archive can hold is refused before anything is written.
TEST(PmtilesWriter, RefusesWhatAnArchiveCannotHold) {
  struct Case {
    const char* what;
    Tiles tiles;
    bool twice;
    TileSetFailure kind;
  } cases[] = {
      {"no tiles", {}, false, TileSetFailure::unsupported},
      {"zoom 32", {{{32, 1, 1}, pngtile(1)}}, false, TileSetFailure::unsupported},
      {"outside its level", {{{3, 8, 0}, pngtile(1)}}, false, TileSetFailure::input_damaged},
      {"listed twice", {{{3, 1, 1}, pngtile(1)}}, true, TileSetFailure::input_damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    MemoryTileSource memory(bykey(c.tiles), META);
    ListedTwice twice(memory);
    TileSource& source = c.twice ? static_cast<TileSource&>(twice) : memory;
    auto st = writepmtiles(source, dir / "t.pmtiles", {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, c.kind);
    EXPECT_NE(st.error().message.find("memory"), std::string::npos) << st.error().message;
    EXPECT_TRUE(filesin(dir.path).empty());
  }
}

}  // namespace
