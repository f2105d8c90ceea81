#include "containers/pmtiles/pmtiles_reader.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <thread>

#include "containers/pmtiles/pmtiles_compression.h"
#include "containers/pmtiles/pmtiles_directory.h"
#include "containers/pmtiles/pmtiles_header.h"
#include "containers/pmtiles/pmtiles_tileid.h"
#include "containers/pmtiles/pmtiles_writer.h"
#include "tests/containers/pmtiles_js.h"
#include "tests/support/memory_tileset.h"

using namespace gemftools;

namespace {

using Dir = std::vector<PmtilesEntry>;

Bytes compressed(uint8_t compression, const Bytes& raw) {
  if (compression == 2) return gzipbytes(raw);
  if (compression == 4) {
    Bytes out(ZSTD_compressBound(raw.size()));
    out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3));
    return out;
  }
  return raw;
}

// An entry that points to leaf directory i of a HandArchive (resolved when the bytes are made).
PmtilesEntry leafref(uint64_t tileid, uint64_t i) { return {tileid, i, 0, 0}; }

// An archive laid out as most writers do: header, root directory, metadata, leaf directories,
// tile data. Entries made by leafref() point to a leaf directory by its index; a leaf refers only
// to leaves before it, which lie before it in the leaf section.
struct HandArchive {
  uint8_t compression = 1;
  Dir root;
  std::vector<Dir> leaves;
  Bytes data;
  std::string metadata = R"({"name":"Hand made","attribution":"me"})";
  PmtilesHeader header;  // sections and compression are set by bytes()

  Bytes bytes() {
    std::vector<std::pair<uint64_t, uint32_t>> spans;  // each leaf's offset and length
    Bytes l;
    auto resolve = [&](Dir d) {
      for (auto& e : d) {
        if (e.runlength == 0 && e.length == 0) {
          auto [at, n] = spans.at(e.offset);
          e.offset = at;
          e.length = n;
        }
      }
      return compressed(compression, encodepmtilesdirectory(d));
    };
    for (const auto& leaf : leaves) {
      Bytes b = resolve(leaf);
      spans.push_back({l.size(), static_cast<uint32_t>(b.size())});
      l.insert(l.end(), b.begin(), b.end());
    }
    Bytes r = resolve(root);
    Bytes m = compressed(compression, Bytes(metadata.begin(), metadata.end()));
    PmtilesHeader& h = header;
    h.internalcompression = compression;
    h.root = {PMTILES_HEADER_SIZE, r.size()};
    h.metadata = {h.root.offset + r.size(), m.size()};
    h.leaves = {h.metadata.offset + m.size(), l.size()};
    h.data = {h.leaves.offset + l.size(), data.size()};
    auto head = encodepmtilesheader(h);
    Bytes out(head.begin(), head.end());
    for (const Bytes* part : {&r, &m, &l, &data}) out.insert(out.end(), part->begin(), part->end());
    return out;
  }
};

Bytes tileof(uint32_t n) { return pngtile(n, 10); }

// Tiles at ids 0, 1..4 (a run), 5 and 21 (zoom 3) behind a leaf directory, 22 and 23 behind a
// leaf of that leaf, with tile data out of id order and one content shared by two entries.
HandArchive sample(uint8_t compression) {
  HandArchive a;
  a.compression = compression;
  for (uint32_t n = 0; n < 5; n++) {
    Bytes t = tileof(n);
    a.data.insert(a.data.end(), t.begin(), t.end());
  }
  // data: tile n at 10 * n
  a.leaves.push_back({{22, 0, 10, 1}, {23, 10, 10, 1}});  // tile 0 again, tile 1 (follows)
  a.leaves.push_back({{5, 20, 10, 1}, {21, 0, 10, 1}, leafref(22, 0)});
  a.root = {{0, 40, 10, 1}, {1, 30, 10, 4}, leafref(5, 1)};
  return a;
}

std::map<TileKey, Bytes> sampletiles() {
  auto key = [](uint64_t id) {
    TileId p = *pmtilesposition(id);
    return TileKey{p.zoom, p.x, p.y};
  };
  std::map<TileKey, Bytes> m;
  m[key(0)] = tileof(4);
  for (uint64_t id = 1; id <= 4; id++) m[key(id)] = tileof(3);
  m[key(5)] = tileof(2);
  m[key(21)] = tileof(0);
  m[key(22)] = tileof(1);
  m[key(23)] = tileof(1);
  return m;
}

// Directories and metadata uncompressed, gzip'd and zstd'd, leaves two levels deep, tile data out
// of order: every position's tile; the reference decoder agrees where it reads the compression.
TEST(PmtilesReader, ReadsEveryDirectoryCompression) {
  for (uint8_t c : {uint8_t{1}, uint8_t{2}, uint8_t{4}}) {
    SCOPED_TRACE(pmtilescompressionname(c));
    TempDir dir;
    std::string path = dir / "hand.pmtiles";
    HandArchive a = sample(c);
    a.header.maxzoom = 3;
    writefile(path, a.bytes());
    auto src = openpmtiles(path);
    ASSERT_TRUE(src) << src.error().message;
    auto expected = sampletiles();
    EXPECT_EQ(readtiles(*src.value()), expected);
    EXPECT_EQ(src.value()->metadata().name, "Hand made");
    EXPECT_EQ(src.value()->metadata().attribution, "me");
    if (c == 4) continue;  // the decoder reads no zstd without a decompressor of its own
    std::vector<TileKey> keys;
    for (const auto& [k, b] : expected) keys.push_back(k);
    auto js = runpmtilesjs(path, keys);
    ASSERT_TRUE(js.is_object());
    size_t i = 0;
    for (const auto& [k, b] : expected) EXPECT_EQ(js["tiles"][i++], sha256hex(b));
  }
}

// A listed tile's address is its offset in the tile data: a run's positions share it.
TEST(PmtilesReader, AddressesAreDataOffsets) {
  TempDir dir;
  HandArchive a = sample(2);
  writefile(dir / "a.pmtiles", a.bytes());
  auto src = openpmtiles(dir / "a.pmtiles");
  ASSERT_TRUE(src);
  std::map<uint64_t, uint64_t> addresses;  // tile id -> address
  ASSERT_TRUE(src.value()->list(
      [&](const ListedTile& t) { addresses[pmtilesid(t.id)] = t.address.value; }));
  EXPECT_EQ(addresses,
            (std::map<uint64_t, uint64_t>{
                {0, 40}, {1, 30}, {2, 30}, {3, 30}, {4, 30}, {5, 20}, {21, 0}, {22, 0}, {23, 10}}));
}

// Readers on several threads at once each read every tile whole.
TEST(PmtilesReader, ReadersOnSeveralThreads) {
  TempDir dir;
  std::vector<std::pair<TileKey, Bytes>> tiles;
  for (uint32_t x = 0; x < 32; x++) {
    for (uint32_t y = 0; y < 32; y++) tiles.push_back({{5, x, y}, pngtile(x * 32 + y, 100 + x)});
  }
  MemoryTileSource mem(std::map<TileKey, Bytes>(tiles.begin(), tiles.end()), {"t", "", ""});
  ASSERT_TRUE(writepmtiles(mem, dir / "t.pmtiles", {}));
  auto src = openpmtiles(dir / "t.pmtiles");
  ASSERT_TRUE(src);
  std::vector<ListedTile> listed;
  ASSERT_TRUE(src.value()->list([&](const ListedTile& t) { listed.push_back(t); }));
  std::map<TileKey, Bytes> want(tiles.begin(), tiles.end());
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (size_t n = 0; n < 4; n++) {
    threads.emplace_back([&, n] {
      auto r = src.value()->reader();
      if (!r) return void(wrong[n]++);
      Bytes b;
      for (int round = 0; round < 5; round++) {
        for (const auto& t : listed) {
          if (!r.value()->read(t, b) || b != want.at({t.id.zoom, t.id.x, t.id.y})) wrong[n]++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// Damaged or unreadable archives: the failure kind, and a message naming the file and the place.
TEST(PmtilesReader, DamagedArchives) {
  struct Case {
    const char* what;
    std::function<Bytes()> make;
    TileSetFailure kind;
    const char* says;
  };
  auto edit = [](std::function<void(HandArchive&)> f) {
    return [f] {
      HandArchive a = sample(1);
      f(a);
      return a.bytes();
    };
  };
  auto bytes = [](std::function<void(Bytes&)> f) {
    return [f] {
      Bytes b = sample(1).bytes();
      f(b);
      return b;
    };
  };
  auto put64 = [](Bytes& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; i++) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  };
  const TileSetFailure damaged = TileSetFailure::input_damaged;
  std::vector<Case> cases = {
      {"wrong magic", bytes([](Bytes& b) { b[1] = 'X'; }), damaged, "not a PMTiles archive"},
      {"cut in the header", bytes([](Bytes& b) { b.resize(100); }), damaged,
       "within the 127-byte header"},
      {"cut in the tile data", bytes([](Bytes& b) { b.resize(b.size() - 5); }), damaged,
       "the tile data section (offset"},
      {"root past the end", bytes([&](Bytes& b) { put64(b, 8, b.size() - 2); }), damaged,
       "the root directory (offset"},
      {"empty root", bytes([&](Bytes& b) { put64(b, 16, 0); }), damaged,
       "root directory has a length of 0"},
      {"version 2", bytes([](Bytes& b) { b = {'P', 'M', 2, 0, 0, 0, 0, 0}; }),
       TileSetFailure::unsupported, "version 2"},
      {"brotli", bytes([](Bytes& b) { b[97] = 3; }), TileSetFailure::unsupported, "brotli"},
      {"compression 9", bytes([](Bytes& b) { b[97] = 9; }), TileSetFailure::unsupported,
       "unknown (9)"},
      {"length 0 in the root", edit([](HandArchive& a) { a.root[0].length = 0; }), damaged,
       "entry 0 has a length of 0"},
      {"length 0 in a leaf", edit([](HandArchive& a) { a.leaves[0][1].length = 0; }), damaged,
       "entry 1 has a length of 0"},
      {"leaf past its section", edit([](HandArchive& a) {
         a.root[2] = {5, 0, 1000, 0};
       }),
       damaged, "past the end of the leaf section"},
      {"tile past the data", edit([](HandArchive& a) { a.root[0].offset = 45; }), damaged,
       "past the end of the tile data section"},
      {"leaf listing itself", edit([](HandArchive& a) {
         // Five bytes: the count, the id, run length 0, length 5, offset 0 + 1.
         a.leaves = {{{22, 0, 5, 0}}};
         a.root = {leafref(22, 0)};
       }),
       damaged, "listed twice or overlaps"},
      {"leaves too deep", edit([](HandArchive& a) {
         // Leaf i lists only leaf i - 1; leaf 0 a tile.
         a.leaves.assign(7, Dir{{22, 0, 10, 1}});
         for (size_t i = 1; i < 7; i++) a.leaves[i] = {leafref(22, i - 1)};
         a.root = {leafref(22, 6)};
       }),
       damaged, "nests deeper than 4 levels"},
      {"ids out of order", edit([](HandArchive& a) { a.leaves[1][0].tileid = 3; }), damaged,
       "comes after tile id 4"},
      {"run past the header's count", edit([](HandArchive& a) {
         a.root[1].runlength = 4000000000u;
         a.header.addressedtiles = 9;
       }),
       damaged, "more positions than the header's 9"},
      {"beyond zoom 31", edit([](HandArchive& a) {
         a.root = {{pmtileszoomstart(32) - 2, 0, 10, 5}};
       }),
       damaged, "reaches past zoom level 31"},
      {"metadata not JSON", edit([](HandArchive& a) { a.metadata = "{name"; }), damaged,
       "the metadata is not a JSON object"},
      {"root claims more entries than it has",
       bytes([](Bytes& b) { b[PMTILES_HEADER_SIZE] = 0x7f; }), damaged, "claims 127 entries"},
      {"gzip root damaged",
       [] {
         HandArchive a = sample(2);
         Bytes b = a.bytes();
         b[PMTILES_HEADER_SIZE + 12] ^= 0x55;
         return b;
       },
       damaged, "the root directory: the gzip stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = dir / "bad.pmtiles";
    writefile(path, c.make());
    auto src = openpmtiles(path);
    TileSetError e{};
    if (src) {
      // Damage in a leaf directory shows when the listing reaches it.
      auto st = src.value()->list([](const ListedTile&) {});
      ASSERT_FALSE(st);
      e = st.error();
    } else {
      e = src.error();
    }
    EXPECT_EQ(e.kind, c.kind) << e.message;
    EXPECT_EQ(e.message.rfind(path + ": ", 0), 0u) << e.message;
    EXPECT_NE(e.message.find(c.says), std::string::npos) << e.message;
  }
}

TEST(PmtilesReader, MissingAndUnreadableFiles) {
  TempDir dir;
  auto src = openpmtiles(dir / "none.pmtiles");
  ASSERT_FALSE(src);
  EXPECT_EQ(src.error().kind, TileSetFailure::input_missing);
  EXPECT_NE(src.error().message.find("none.pmtiles"), std::string::npos);
  src = openpmtiles(dir.path);
  ASSERT_FALSE(src);
  EXPECT_EQ(src.error().kind, TileSetFailure::input_damaged);
}

}  // namespace
