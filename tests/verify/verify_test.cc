// gemf verify's library: a table of maps damaged on purpose, each fault or reader's warning found
// with its place and the outcome it gives; sound maps of other writers, of the engine and of
// Mapmeld verified clean (Mapmeld's split output warns for osmdroid); databases and PMTiles.
#include "verify/verify.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "combiner/driver.h"
#include "containers/pmtiles/pmtiles_writer.h"
#include "engine/convert.h"
#include "imaging/image.h"
#include "tests/support/mbtilesdb.h"
#include "tests/support/memory_tileset.h"
#include "tests/support/sqlitedb.h"
#include "tests/support/testsupport.h"

using namespace gemftools;

namespace {

// A real image tile of a few hundred bytes, distinct per n.
Bytes imagetile(uint32_t n, ImageFormat format = ImageFormat::png) {
  Image img;
  img.width = 16;
  img.height = 16;
  img.rgba.assign(16 * 16 * 4, 255);
  for (uint32_t i = 0; i < 16 * 16; i++) {
    // Red is n * 37 + i modulo 256 and green is bits 8 to 15 of n. Since 37 is odd, two n that
    // differ in their low 16 bits never give the same pixels: n 1000 starts with red 136 and green
    // 3.
    img.rgba[i * 4] = static_cast<uint8_t>(n * 37 + i);
    img.rgba[i * 4 + 1] = static_cast<uint8_t>(n >> 8);
  }
  EncodeSettings s;
  s.format = format;
  auto r = encodeimage(img, s);
  // std::get throws when the result holds something other than the encoded bytes, so a failed
  // encode ends the test here and no empty tile slips into a map.
  return std::get<std::vector<uint8_t>>(r);
}

// Both ends of x and y are included. Within one area the images differ as long as y spans at most
// 31 values, and tag keeps areas apart: 2/1/0 with tag 1 gets n 1031, 3/2/4 with tag 2 gets 2066.
std::map<TileKey, Bytes> imagearea(uint32_t zoom, uint32_t x0, uint32_t x1, uint32_t y0,
                                   uint32_t y1, uint32_t tag) {
  std::map<TileKey, Bytes> t;
  for (uint32_t x = x0; x <= x1; x++)
    for (uint32_t y = y0; y <= y1; y++) t[{zoom, x, y}] = imagetile(tag * 1000 + x * 31 + y);
  return t;
}

// The sound base map: two ranges, one position empty.
GemfBuild basebuild() {
  GemfBuild b;
  b.ranges = {{2, 0, 1, 0, 1}, {3, 2, 3, 4, 5}};
  b.tiles = imagearea(2, 0, 1, 0, 1, 1);
  auto more = imagearea(3, 2, 3, 4, 5, 2);
  b.tiles.insert(more.begin(), more.end());
  // Eight positions less this one leave seven images. It is slot 3 of range 1, the last slot of
  // the index, so no damaged case that edits slots 0 to 2 touches it.
  b.tiles.erase({3, 3, 5});
  return b;
}

// Byte positions in a map of the test builder's layout.
uint64_t recordat(const GemfBuild& b, uint32_t i) {
  // The version, the tile size and the source count take four bytes each. Every source then adds
  // its number and its name's length, four bytes each, before the name itself.
  uint64_t p = 12;
  for (const auto& s : b.sources) p += 8 + s.size();
  // The 4 is the range count and a record is 32 bytes. With a single source of four letters the
  // records begin at 12 + 12 + 4 = 28, and record 1 lies at 60.
  return p + 4 + 32 * uint64_t{i};
}
uint64_t entryat(const GemfBuild& b, uint32_t range, uint64_t slot) {
  // Asking for the record one past the last gives the end of the records, which is where the index
  // begins.
  uint64_t p = recordat(b, static_cast<uint32_t>(b.ranges.size()));
  for (uint32_t i = 0; i < range; i++) {
    const BuildRange& r = b.ranges[i];
    // An entry is an eight-byte offset and a four-byte length. Slots run down one column before
    // the next, so slot 2 of range 1 in the base map is 3/3/4, at 4 * 12 + 24 = 72 bytes into the
    // index.
    p += 12 * (uint64_t{r.max_x} - r.min_x + 1) * (r.max_y - r.min_y + 1);
  }
  return p + 12 * slot;
}
// Numbers in a GEMF header and in a PNG chunk are both big-endian, so this serves for either. The
// position must have four bytes left in m, as nothing here checks it.
void put32(Bytes& m, uint64_t at, uint32_t v) {
  for (int k = 0; k < 4; k++)
    m[at + static_cast<uint64_t>(k)] = static_cast<uint8_t>(v >> (24 - 8 * k));
}
void put64(Bytes& m, uint64_t at, uint64_t v) {
  put32(m, at, static_cast<uint32_t>(v >> 32));
  put32(m, at + 4, static_cast<uint32_t>(v));
}

// A PNG whose IDAT data is spoilt but whose CRCs are right: only a decode finds it.
Bytes undecodablepng() {
  Bytes p = imagetile(7);
  // Chunks start after the eight-byte PNG signature.
  size_t at = 8;
  while (at + 12 <= p.size()) {
    uint32_t len = rd32(p, at);
    if (std::memcmp(p.data() + at + 4, "IDAT", 4) == 0) {
      // The first two data bytes are the zlib header and stay as they are, so the damage is in the
      // compressed stream behind it.
      for (uint32_t k = 2; k < len; k++) p[at + 8 + k] = 0xA5;
      // A chunk's CRC covers its four-byte type and its data but not its length field, hence the
      // start at + 4 and the len + 4 bytes.
      uLong crc = crc32(0L, p.data() + at + 4, len + 4);
      put32(p, at + 8 + len, static_cast<uint32_t>(crc));
      break;
    }
    // A chunk is its data plus 12 bytes: length, type and CRC. Without IDAT the loop runs to the
    // end and the image comes back unchanged.
    at += 12 + len;
  }
  return p;
}

// One row of the table. Only the finding of the given kind has to be present; damage often causes
// others as well, and those count only through the outcome.
struct Case {
  const char* name;
  // Makes the map in dir and returns its name.
  std::function<std::string(const std::string& dir)> make;
  VerifySettings settings;
  const char* kind;                           // the finding that must be there
  VerifyOutcome outcome;                      // the outcome of the whole check
  std::function<void(const Finding&)> place;  // checks the finding's place
};

std::string writemap(const std::string& dir, const Bytes& map) {
  writefile(dir + "/m.gemf", map);
  return dir + "/m.gemf";
}

// Where the first tile of range r lies in the base map as built.
uint64_t tileoffs(const Bytes& map, const GemfBuild& b, uint32_t range, uint64_t slot) {
  // An entry begins with its tile's offset, counted from the start of the whole map, so in an
  // unsplit map it can be used directly as an index into the bytes.
  return rd64(map, entryat(b, range, slot));
}

// Looks only through the findings the report shows, in their order, and gives the first of the
// kind. The report must outlive the pointer.
const Finding* findkind(const VerifyReport& r, const std::string& kind) {
  for (const Finding& f : r.shown())
    if (f.kind == kind) return &f;
  return nullptr;
}

std::string dumped(const VerifyReport& r) { return r.text(); }

TEST(Verify, DamagedMapsTable) {
  // Cases that change ranges, sources or whole images build a new map; cases that break single
  // bytes patch a copy of sound, at positions worked out from base. The two must describe the same
  // map or the patches land elsewhere.
  const GemfBuild base = basebuild();
  const Bytes sound = buildgemf(base);
  std::vector<Case> cases = {
      {"range outside its level's grid",
       [](const std::string& d) {
         GemfBuild b = basebuild();
         b.ranges[0].max_x = 4;  // zoom 2 has columns 0..3
         return writemap(d, buildgemf(b));
       },
       {},
       "range-outside-grid",
       VerifyOutcome::faults,
       [](const Finding& f) { EXPECT_EQ(f.place.range, 0u); }},
      {"range inverted (the header is refused, the rest still checked)",
       [&](const std::string& d) {
         Bytes m = sound;
         // A record holds zoom, min_x, max_x, min_y, max_y and the source, four bytes each, so + 4
         // is min_x.
         put32(m, recordat(base, 1) + 4, 9);  // min_x 9 > max_x 3
         return writemap(d, m);
       },
       {},
       "range-inverted",
       VerifyOutcome::faults,
       [](const Finding& f) { EXPECT_EQ(f.place.range, 1u); }},
      {"ranges of one source overlap",
       [](const std::string& d) {
         GemfBuild b = basebuild();
         // Column 1, rows 1 to 3 of zoom 2 meets range 0 only at 2/1/1. The later of the two
         // ranges is the one reported, so the place is range 2.
         b.ranges.push_back({2, 1, 1, 1, 3});
         return writemap(d, buildgemf(b));
       },
       {},
       "ranges-overlap",
       VerifyOutcome::faults,
       [](const Finding& f) { EXPECT_EQ(f.place.range, 2u); }},
      {"index entry past the end of the tile bytes",
       [&](const std::string& d) {
         Bytes m = sound;
         // Only the offset changes and the length stays. A tile of more than ten bytes that starts
         // ten before the end must run past it. Slot 2 with two rows to a column is 3/3/4.
         put64(m, entryat(base, 1, 2), m.size() - 10);
         return writemap(d, m);
       },
       {},
       "entry-outside-data",
       VerifyOutcome::faults,
       [](const Finding& f) {
         EXPECT_EQ(f.place.range, 1u);
         EXPECT_EQ(f.place.zoom, 3u);
         EXPECT_EQ(f.place.x, 3u);
         EXPECT_EQ(f.place.y, 4u);
       }},
      {"index entry inside the header",
       [&](const std::string& d) {
         Bytes m = sound;
         // Byte 4 is the tile size field, well before the first byte a tile may use. Slot 1 is the
         // second row of the first column, 2/0/1.
         put64(m, entryat(base, 0, 1), 4);
         return writemap(d, m);
       },
       {},
       "entry-outside-data",
       VerifyOutcome::faults,
       [](const Finding& f) {
         EXPECT_EQ(f.place.range, 0u);
         EXPECT_EQ(f.place.x, 0u);
         EXPECT_EQ(f.place.y, 1u);
       }},
      {"entries that overlap another tile's bytes",
       [&](const std::string& d) {
         Bytes m = sound;
         // 2/1/0 now starts five bytes into the image of 2/0/1.
         put64(m, entryat(base, 0, 2), tileoffs(sound, base, 0, 1) + 5);
         return writemap(d, m);
       },
       {},
       "entries-overlap",
       VerifyOutcome::faults,
       [](const Finding& f) { EXPECT_EQ(f.place.range, 0u); }},
      {"a stray split file after a gap",
       [&](const std::string& d) {
         // Each number in the list is the size of one file and the rest of the map goes into a
         // last one, so this makes m.gemf and m.gemf-1. The file numbered 3 then follows a gap at
         // 2.
         writesplit(d + "/m", sound, {tileoffs(sound, base, 1, 1)});
         writefile(d + "/m.gemf-3", {1, 2, 3});
         return d + "/m.gemf";
       },
       {},
       "stray-split-file",
       VerifyOutcome::faults,
       [](const Finding& f) { EXPECT_NE(f.place.file.find("m.gemf-3"), std::string::npos); }},
      {"a tile across two split files",
       [&](const std::string& d) {
         // The cut falls three bytes into 3/2/5: its first three bytes end m.gemf and the others
         // open m.gemf-1.
         writesplit(d + "/m", sound, {tileoffs(sound, base, 1, 1) + 3});
         return d + "/m.gemf";
       },
       {},
       "tile-across-files",
       VerifyOutcome::faults,
       [](const Finding& f) {
         EXPECT_EQ(f.place.range, 1u);
         EXPECT_EQ(f.place.y, 5u);
       }},
      {"PNG chunk CRC",
       [&](const std::string& d) {
         Bytes m = sound;
         // Signature, length and type take 16 bytes and the width four more, so byte 20 is the
         // first of the image height. The stored CRC no longer matches the chunk.
         m[tileoffs(sound, base, 1, 0) + 20] ^= 0x40;  // inside IHDR
         return writemap(d, m);
       },
       {},
       "png-crc",
       VerifyOutcome::faults,
       [&](const Finding& f) {
         EXPECT_EQ(f.place.zoom, 3u);
         EXPECT_EQ(f.place.x, 2u);
         EXPECT_EQ(f.place.y, 4u);
         EXPECT_EQ(f.place.offset, tileoffs(sound, base, 1, 0));
       }},
      {"PNG without IEND",
       [](const std::string& d) {
         GemfBuild b = basebuild();
         Bytes& t = b.tiles[{2, 1, 0}];
         // IEND has no data, so the whole chunk is 12 bytes and the cut removes exactly that.
         t.resize(t.size() - 12);
         return writemap(d, buildgemf(b));
       },
       {},
       "png-no-iend",
       VerifyOutcome::faults,
       [](const Finding& f) {
         EXPECT_EQ(f.place.x, 1u);
         EXPECT_EQ(f.place.y, 0u);
       }},
      {"JPEG without its end marker",
       [](const std::string& d) {
         GemfBuild b = basebuild();
         Bytes j = imagetile(3, ImageFormat::jpeg);
         // The end marker is the last two bytes of a JPEG, FF D9.
         j.resize(j.size() - 2);
         b.tiles[{2, 0, 0}] = j;
         return writemap(d, buildgemf(b));
       },
       {},
       "jpeg-no-eoi",
       VerifyOutcome::faults,
       [](const Finding& f) { EXPECT_EQ(f.place.zoom, 2u); }},
      {"an image that does not decode (--decode)",
       [](const std::string& d) {
         GemfBuild b = basebuild();
         // Its chunks and CRCs pass the structural checks, so this case needs the first setting,
         // decode, to be on.
         b.tiles[{3, 3, 4}] = undecodablepng();
         return writemap(d, buildgemf(b));
       },
       {true, false, 10, 0},
       "decode-failed",
       VerifyOutcome::faults,
       [](const Finding& f) {
         EXPECT_EQ(f.place.x, 3u);
         EXPECT_EQ(f.place.y, 4u);
       }},
      {"osmdroid: a tile at a split file's first byte",
       [&](const std::string& d) {
         // The cut lies exactly on the start of 3/2/4, so no tile is torn and the map itself has
         // no fault. The offset in the finding counts from the start of m.gemf-1, which is why it
         // is 0.
         writesplit(d + "/m", sound, {tileoffs(sound, base, 1, 0)});
         return d + "/m.gemf";
       },
       {},
       "osmdroid-split-start",
       VerifyOutcome::warnings,
       [](const Finding& f) {
         EXPECT_EQ(f.reader, "osmdroid");
         EXPECT_NE(f.place.file.find("m.gemf-1"), std::string::npos);
         EXPECT_EQ(f.place.offset, 0u);
       }},
      {"osmdroid: a range record's index position",
       [&](const std::string& d) {
         Bytes m = sound;
         // The index position is a 64-bit field after the six 32-bit ones, hence + 24. The tiles
         // must still be found with a wrong value there, as the outcome is only a warning.
         put64(m, recordat(base, 1) + 24, 77);
         return writemap(d, m);
       },
       {},
       "osmdroid-index-position",
       VerifyOutcome::warnings,
       [](const Finding& f) { EXPECT_EQ(f.place.range, 1u); }},
      {"avnav: more than 100 sources",
       [](const std::string& d) {
         GemfBuild b = basebuild();
         // 101 names are added to whatever sources the build starts with, so the count is above
         // 100 either way.
         for (int k = 0; k < 101; k++) b.sources.push_back("s" + std::to_string(k));
         return writemap(d, buildgemf(b));
       },
       {},
       "avnav-sources",
       VerifyOutcome::warnings,
       [](const Finding& f) { EXPECT_EQ(f.reader, "avnav"); }},
      {"avnav: a non-ASCII source name",
       [](const std::string& d) {
         GemfBuild b = basebuild();
         // The literal is split because a hex escape takes every hex digit that follows: without
         // the break, the e would be read as part of \x9f.
         b.sources = {
             "Stra\xc3\x9f"
             "e"};
         return writemap(d, buildgemf(b));
       },
       {},
       "avnav-source-name",
       VerifyOutcome::warnings,
       [](const Finding& f) { EXPECT_EQ(f.reader, "avnav"); }},
      {"avnav: more than 99 split files",
       [](const std::string& d) {
         GemfBuild b;
         // 11 columns of 10 rows give 110 tiles, enough to pass 99 files with one tile in each.
         b.ranges = {{4, 0, 10, 0, 9}};
         b.tiles = imagearea(4, 0, 10, 0, 9, 5);
         Bytes m = buildgemf(b);
         // A file for every tile (the cuts fall between tiles, so osmdroid is warned too).
         std::vector<size_t> cuts;
         uint64_t prev = 0;
         for (uint64_t s = 0; s < 110; s++) {
           uint64_t o = rd64(m, entryat(b, 0, s));
           // The list wants file sizes, so each is the distance from the previous tile's start.
           // The first equals the header's size, which leaves m.gemf without tiles; the 110 tiles
           // fill m.gemf-1 to m.gemf-110. Tiles must lie in index order, or a distance would wrap
           // below zero.
           cuts.push_back(o - prev);
           prev = o;
         }
         writesplit(d + "/m", m, cuts);
         return d + "/m.gemf";
       },
       {},
       "avnav-split-files",
       VerifyOutcome::warnings,
       [](const Finding& f) { EXPECT_EQ(f.reader, "avnav"); }},
      {"version other than 4 (refused; both readers warned; the rest checked)",
       [&](const std::string& d) {
         Bytes m = sound;
         // The version is the first field of the map.
         put32(m, 0, 5);
         // Slot 3 of range 0 is 2/1/1. Finding its CRC fault shows that the check goes on after
         // refusing the header.
         m[tileoffs(sound, base, 0, 3) + 20] ^= 1;  // a damaged tile found all the same
         return writemap(d, m);
       },
       {},
       "png-crc",
       VerifyOutcome::faults,
       [](const Finding& f) { EXPECT_EQ(f.place.x, 1u); }},
      {"tile size other than 256",
       [&](const std::string& d) {
         Bytes m = sound;
         put32(m, 4, 512);
         return writemap(d, m);
       },
       {},
       "reader-tile-size",
       VerifyOutcome::faults,
       [](const Finding& f) { EXPECT_FALSE(f.reader.empty()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that split files left by one case cannot count as stray files
    // in the next.
    TempDir dir;
    std::string map = c.make(dir.path);
    VerifyReport r = verifytileset(map, c.settings);
    const Finding* f = findkind(r, c.kind);
    // An assertion that ends the test, since the next line dereferences f.
    ASSERT_NE(f, nullptr) << dumped(r);
    c.place(*f);
    EXPECT_EQ(r.outcome(), c.outcome) << dumped(r);
  }
}

TEST(Verify, SoundMapsAreClean) {
  TempDir dir;
  writefile(dir / "m.gemf", buildgemf(basebuild()));
  VerifyReport r = verifytileset(dir / "m.gemf", {true, false, 10, 0});
  EXPECT_EQ(r.outcome(), VerifyOutcome::clean) << r.text();
  EXPECT_EQ(r.tiles().png, 7u);
  EXPECT_EQ(r.tiles().empty, 1u);
  EXPECT_EQ(r.tiles().decoded, 7u);
  for (const char* real : {"testzoom4.gemf", "fr_mapnik_12.gemf", "avnav_failed.gemf"}) {
    VerifyReport v = verifytileset(std::string(REAL_FIXTURES) + "/" + real, {true, false, 10, 0});
    EXPECT_EQ(v.outcome(), VerifyOutcome::clean) << v.text();
    EXPECT_GT(v.tiles().tiles(), 0u);
    // With decoding on, every image found must also have decoded, whatever its format.
    EXPECT_EQ(v.tiles().decoded, v.tiles().png + v.tiles().jpeg + v.tiles().webp) << real;
  }
}

// The databases and archives that gemf convert writes verify clean, tile for tile.
TEST(Verify, ConvertedContainersAreClean) {
  TempDir dir;
  writefile(dir / "m.gemf", buildgemf(basebuild()));
  for (const char* out : {"m.mbtiles", "m.sqlitedb", "m.pmtiles"}) {
    SCOPED_TRACE(out);
    ConvertSettings c;
    c.input = dir / "m.gemf";
    c.output = dir / out;
    NoProgress quiet;
    auto done = converttileset(c, quiet);
    ASSERT_TRUE(done) << done.error().message;
    // The same seven images must come out of each container, all of them decodable.
    VerifyReport r = verifytileset(dir / out, {true, true, 10, 0});
    EXPECT_EQ(r.outcome(), VerifyOutcome::clean) << r.text();
    EXPECT_EQ(r.tiles().png, 7u);
    EXPECT_EQ(r.tiles().decoded, 7u);
  }
}

// The engine's split output has a byte no tile uses at the start of every later file: clean.
// Mapmeld's has a tile there: osmdroid is warned of, and nothing else.
TEST(Verify, SplitOutputsOfTheEngineAndOfMapmeld) {
  TempDir dir;
  auto tiles = imagearea(6, 0, 15, 0, 15, 9);
  GemfBuild b;
  b.ranges = {{6, 0, 15, 0, 15}};
  b.tiles = tiles;
  writefile(dir / "in.gemf", buildgemf(b));
  ConvertSettings c;
  c.input = dir / "in.gemf";
  c.output = dir / "e.gemf";
  // 256 tiles of a few hundred bytes exceed this limit. The assertion on e.gemf-1 below makes sure
  // that the output was really split, without which a clean result would prove nothing.
  c.splitsize = 20000;
  NoProgress quiet;
  auto done = converttileset(c, quiet);
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_TRUE(exists(dir / "e.gemf-1"));
  VerifyReport e = verifytileset(dir / "e.gemf", {});
  EXPECT_EQ(e.outcome(), VerifyOutcome::clean) << e.text();
  EXPECT_EQ(e.tiles().png, tiles.size());

  // The program runs with the temporary folder as its working directory, so its relative names
  // refer to the files made here.
  RunResult run = runhere(
      [&] {
        const char* argv[] = {"Mapmeld", "in.gemf", "-p", "-oout"};
        MapmeldHooks hooks;
        hooks.splitlimit = 20000;
        return runmapmeld(4, argv, hooks);
      },
      "", dir.path);
  ASSERT_EQ(run.status, 0) << run.out;
  ASSERT_TRUE(exists(dir / "out.gemf-1"));
  VerifyReport m = verifytileset(dir / "out.gemf", {});
  EXPECT_EQ(m.outcome(), VerifyOutcome::warnings) << m.text();
  EXPECT_EQ(m.faults(), 0u) << m.text();
  EXPECT_GT(m.count("osmdroid-split-start"), 0u);
  // Equal counts mean that no warning of another kind was given.
  EXPECT_EQ(m.warnings(), m.count("osmdroid-split-start"));
  VerifyReport t = verifytileset(dir / "in@.gemf", {});
  EXPECT_NE(t.outcome(), VerifyOutcome::faults) << t.text();
}

// A damaged range does not hide the rest; a limit shows some of each kind and counts the others.
TEST(Verify, GoesOnPastFaultsAndLimitsEachKind) {
  GemfBuild b;
  b.ranges = {{4, 0, 3, 0, 4}, {5, 0, 3, 0, 3}};
  b.tiles = imagearea(4, 0, 3, 0, 4, 1);
  auto more = imagearea(5, 0, 3, 0, 3, 2);
  b.tiles.insert(more.begin(), more.end());
  Bytes m = buildgemf(b);
  for (uint64_t s = 0; s < 20; s++) put64(m, entryat(b, 0, s), m.size() + 100);  // range 0 lost
  // Offsets are read from the index of range 1, which the loop above leaves intact, so every one
  // of its 16 tiles is really hit.
  for (uint64_t s = 0; s < 16; s++) m[rd64(m, entryat(b, 1, s)) + 20] ^= 2;      // every CRC
  TempDir dir;
  writefile(dir / "m.gemf", m);
  VerifySettings settings;
  settings.limit = 3;
  VerifyReport r = verifytileset(dir / "m.gemf", settings);
  EXPECT_EQ(r.count("entry-outside-data"), 20u);
  EXPECT_EQ(r.count("png-crc"), 16u);
  // Three findings of each of the two kinds are shown. The counts still cover all of them, so the
  // text speaks of 20 - 3 = 17 and 16 - 3 = 13 more.
  EXPECT_EQ(r.shown().size(), 6u);
  EXPECT_NE(r.text().find("17 more faults of kind entry-outside-data"), std::string::npos)
      << r.text();
  EXPECT_NE(r.text().find("13 more faults of kind png-crc"), std::string::npos);
  EXPECT_EQ(r.outcome(), VerifyOutcome::faults);
  nlohmann::json j = nlohmann::json::parse(r.json());
  EXPECT_EQ(j["status"], "faults");
  // The total is 20 + 16, not limited to the findings shown.
  EXPECT_EQ(j["faults"], 36);
  EXPECT_EQ(j["findings"].size(), 6u);
  // Without this flag the loop would pass when the list of kinds lacked png-crc.
  bool seen = false;
  for (const auto& k : j["kinds"]) {
    if (k["kind"] == "png-crc") {
      EXPECT_EQ(k["count"], 16);
      EXPECT_EQ(k["shown"], 3);
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
}

// Unreadable is kept apart from faults: a missing file or one that SQLite cannot open gives no
// findings to judge, while a file named as a GEMF map is checked as one however bad its content.
TEST(Verify, CannotBeRead) {
  TempDir dir;
  EXPECT_EQ(verifytileset(dir / "none.gemf", {}).outcome(), VerifyOutcome::unreadable);
  writetext(dir / "text.mbtiles", "hello, not a database");
  EXPECT_EQ(verifytileset(dir / "text.mbtiles", {}).outcome(), VerifyOutcome::unreadable);
  // A file named as a GEMF map with no GEMF header: its header is the fault.
  writetext(dir / "bad.gemf", "hello, not a map at all");
  VerifyReport r = verifytileset(dir / "bad.gemf", {});
  EXPECT_EQ(r.outcome(), VerifyOutcome::faults) << r.text();
  EXPECT_GT(r.count("header-refused"), 0u);
}

TEST(Verify, Databases) {
  TempDir dir;
  auto tiles = imagearea(3, 0, 3, 0, 3, 4);
  std::vector<MbtRow> rows;
  for (const auto& [k, v] : tiles) rows.push_back(mbtrow(k, v));
  makembtiles(dir / "sound.mbtiles", MbtBuild(rows));
  VerifyReport s = verifytileset(dir / "sound.mbtiles", {true, true, 10, 0});
  EXPECT_EQ(s.outcome(), VerifyOutcome::clean) << s.text();
  EXPECT_EQ(s.tiles().png, 16u);
  EXPECT_EQ(s.tiles().decoded, 16u);

  std::vector<MbtRow> bad = rows;
  bad.push_back({3, 9, 1, imagetile(1)});  // column 9 outside zoom 3's 8
  bad.push_back({3, 1, 1, Bytes{}});       // an empty image
  bad.push_back({3, 2, 2, std::nullopt});  // a NULL image
  // The copy is of row 5 and the spoilt image goes into row 6, so each fault sits at a position of
  // its own and the counts below stay exact.
  bad.push_back(rows[5]);                  // a second row at a position
  Bytes broken = rows[6].data.value();
  broken[20] ^= 1;
  bad[6].data = broken;
  makembtiles(dir / "bad.mbtiles", MbtBuild(bad));
  {
    // The block closes this connection before the file is verified.
    TestDb db(dir / "bad.mbtiles");
    db.exec("insert into tiles values (2.5, 1, 1, x'00')");
  }
  VerifyReport r = verifytileset(dir / "bad.mbtiles", {});
  EXPECT_EQ(r.outcome(), VerifyOutcome::faults);
  EXPECT_EQ(r.count("row-outside-grid"), 1u) << r.text();
  // Both the zero-length image and the NULL one count as empty.
  EXPECT_EQ(r.count("row-empty"), 2u) << r.text();
  EXPECT_EQ(r.count("row-duplicate"), 1u) << r.text();
  EXPECT_EQ(r.count("row-not-whole"), 1u) << r.text();
  ASSERT_EQ(r.count("png-crc"), 1u) << r.text();
  const Finding* crc = findkind(r, "png-crc");
  EXPECT_EQ(crc->place.zoom, 3u);

  // A Locus database: z = 17 - zoom. A row at z 30 has no level.
  std::map<TileKey, Bytes> locus = imagearea(2, 0, 1, 0, 1, 6);
  makelocusdb(dir / "l.sqlitedb", locus, "Locus");
  EXPECT_EQ(verifytileset(dir / "l.sqlitedb", {}).outcome(), VerifyOutcome::clean);
  {
    TestDb db(dir / "l.sqlitedb");
    // z 30 would be zoom 17 - 30 = -13.
    db.tile(0, 0, 30, imagetile(2));
  }
  VerifyReport l = verifytileset(dir / "l.sqlitedb", {});
  EXPECT_EQ(l.count("row-outside-grid"), 1u) << l.text();

  // Pages damaged as a failing disk damages them: SQLite's own check finds it, so does the scan.
  std::map<TileKey, Bytes> big;
  // At 20000 bytes an image is larger than SQLite's default page of 4096, so it spills into a
  // chain of overflow pages, whose links are what gets broken.
  for (uint32_t k = 0; k < 8; k++) big[{4, k, 0}] = Bytes(20000, static_cast<uint8_t>(0x5a));
  makelocusdb(dir / "d.sqlitedb", big, "Damaged");
  Bytes file = readfile(dir / "d.sqlitedb");
  // Fails when no link was changed, as the file would then be undamaged.
  ASSERT_GT(breakoverflowlinks(file, 0x5a), 0);
  writefile(dir / "d.sqlitedb", file);
  VerifyReport d = verifytileset(dir / "d.sqlitedb", {});
  EXPECT_EQ(d.outcome(), VerifyOutcome::faults) << d.text();
  // The damage may surface in SQLite's check or while rows are read; either one is enough.
  EXPECT_GT(d.count("sqlite-check") + d.count("sqlite-read"), 0u) << d.text();
}

TEST(Verify, PmtilesArchives) {
  TempDir dir;
  auto tiles = imagearea(3, 0, 3, 0, 3, 8);
  MemoryTileSource src(tiles, {"P", "", ""});
  ASSERT_TRUE(writepmtiles(src, dir / "p.pmtiles", {}));
  VerifyReport s = verifytileset(dir / "p.pmtiles", {});
  EXPECT_EQ(s.outcome(), VerifyOutcome::clean) << s.text();
  EXPECT_EQ(s.tiles().png, 16u);
  Bytes file = readfile(dir / "p.pmtiles");
  Bytes cut(file.begin(), file.begin() + 127);  // a header without its last byte
  writefile(dir / "cut.pmtiles", cut);
  VerifyReport c = verifytileset(dir / "cut.pmtiles", {});
  EXPECT_EQ(c.outcome(), VerifyOutcome::faults) << c.text();
  EXPECT_EQ(c.count("pmtiles-header"), 1u);
  // The last tile's bytes spoilt: found at its position.
  file[file.size() - 30] ^= 0x10;
  writefile(dir / "spoilt.pmtiles", file);
  VerifyReport t = verifytileset(dir / "spoilt.pmtiles", {});
  EXPECT_EQ(t.outcome(), VerifyOutcome::faults) << t.text();
  // One bit is changed in one tile, so exactly one finding is expected among the three kinds of
  // PNG damage.
  EXPECT_EQ(t.count("png-crc") + t.count("png-no-iend") + t.count("png-truncated"), 1u) << t.text();
}

}  // namespace
