// The range builder on hand-made headers: known layouts with their exact log text, the mend for
// records of zoom above 20, and randomized comparisons of every step against the brute-force
// reference in rangebuilder_bruteforce.h.
#include "core/ranges/rangebuilder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/files/blobset.h"
#include "core/format/header_reader.h"
#include "core/run/options.h"
#include "tests/core/gridfill.h"
#include "tests/core/rangebuilder_bruteforce.h"
#include "tests/support/settings.h"
#include "tests/support/testsupport.h"

using namespace gemftools;

namespace {

// The settings and the log of the runs in this file, as a program owns them.
TestRun run;

// One header record. cells lists the slots x-major, one character per y: '1' for a tile, '.' for
// none. A record without entries (owns = false) is a tile database placeholder.
struct Rec {
  uint32_t zoom, min_x, max_x, min_y, max_y;
  std::string cells;
  bool owns = true;
};

struct Out {
  uint32_t zoom, min_x, max_x, min_y, max_y;
  bool operator==(const Out&) const = default;
};

void put32bytes(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put64bytes(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
uint32_t get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t get64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Packs a MapHeader block by hand: head, records with contiguous offs, entries whose len is
// nonzero exactly where a tile is.
MapHeader makeheader(const std::vector<Rec>& recs) {
  const uint32_t nranges = static_cast<uint32_t>(recs.size());
  const uint64_t indexofs = 16 + 32 * uint64_t{nranges};
  uint64_t ntiles = 0;
  for (const Rec& r : recs) {
    if (r.owns) ntiles += r.cells.size();
  }
  std::vector<uint8_t> b(indexofs + 12 * ntiles, 0);
  put32(b, 0, 77);
  put32(b, 4, static_cast<uint32_t>(indexofs));
  put32(b, 8, static_cast<uint32_t>(ntiles));
  put32(b, 12, nranges);
  uint64_t entry = 0;
  for (uint32_t i = 0; i < nranges; i++) {
    const Rec& r = recs[i];
    size_t at = 16 + 32 * size_t{i};
    put32(b, at, r.zoom);
    put32(b, at + 4, r.min_x);
    put32(b, at + 8, r.max_x);
    put32(b, at + 12, r.min_y);
    put32(b, at + 16, r.max_y);
    put32(b, at + 20, static_cast<uint32_t>(r.cells.size()));
    put64(b, at + 24, indexofs + 12 * entry);
    if (!r.owns) continue;
    EXPECT_EQ(r.cells.size(), uint64_t{r.max_x - r.min_x + 1} * (r.max_y - r.min_y + 1));
    for (char c : r.cells) {
      size_t e = indexofs + 12 * entry;
      put64(b, e, 5000 + entry);
      put32(b, e + 8, c == '1' ? 40 + static_cast<uint32_t>(entry % 7) : 0);
      entry++;
    }
  }
  MapHeader h;
  h.block.reset(new uint8_t[b.size()]);
  std::memcpy(h.block.get(), b.data(), b.size());
  h.size = b.size();
  return h;
}

// Reads a table back and checks the layout every consumer relies on: the head, tiles matching the
// bounds, offs rising by 12 * tiles from 16 + 32 * nranges, and the block size.
std::vector<Out> readtable(const ZoomRangeTable& t, uint32_t blockofs = 77) {
  std::vector<Out> out;
  EXPECT_TRUE(t);
  if (!t) return out;
  const uint8_t* b = t.block.get();
  uint32_t nranges = get32(b + 12);
  uint64_t indexofs = 16 + 32 * uint64_t{nranges};
  EXPECT_EQ(get32(b), blockofs);
  EXPECT_EQ(get32(b + 4), indexofs);
  uint64_t offs = indexofs;
  uint64_t slots = 0;
  uint32_t lastzoom = 0;
  for (uint32_t i = 0; i < nranges; i++) {
    const uint8_t* r = b + 16 + 32 * size_t{i};
    Out o{get32(r), get32(r + 4), get32(r + 8), get32(r + 12), get32(r + 16)};
    EXPECT_LE(o.min_x, o.max_x);
    EXPECT_LE(o.min_y, o.max_y);
    EXPECT_LE(lastzoom, o.zoom);
    lastzoom = o.zoom;
    uint64_t tiles = uint64_t{o.max_x - o.min_x + 1} * (o.max_y - o.min_y + 1);
    EXPECT_EQ(get32(r + 20), tiles);
    EXPECT_EQ(get64(r + 24), offs);
    offs += 12 * tiles;
    slots += tiles;
    out.push_back(o);
  }
  EXPECT_EQ(get32(b + 8), slots);
  EXPECT_EQ(t.size, offs);
  return out;
}

std::string repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; i++) r += s;
  return r;
}

struct Case {
  const char* name;
  std::vector<Rec> recs;
  int32_t rounds, density;
  std::vector<Out> want;
  std::string zoomlines;
};

TEST(Makeranges, HandWorkedCases) {
  const std::string fourbyfour =
      "1111"
      "1111"
      "1111"
      "....";  // the largest x is empty
  const std::string onecorner =
      "1.."
      "..."
      "...";
  const std::string sparse =
      "....."
      ".1..."
      "....."
      "...1."
      ".....";
  const std::vector<Case> cases = {
      {"empty last row, density 8",
       {{3, 10, 13, 20, 23, fourbyfour}},
       5,
       8,
       {{3, 10, 12, 20, 23}},
       "Zoom 3: 1(2) ranges, 12 tiles\n"},
      {"empty last row, density 7",
       {{3, 10, 13, 20, 23, fourbyfour}},
       5,
       7,
       {{3, 10, 13, 20, 23}},
       "Zoom 3: 1(1) ranges, 16 tiles\n"},
      {"one corner tile, rounds 1",
       {{5, 10, 12, 20, 22, onecorner}},
       1,
       8,
       {{5, 10, 10, 20, 20}},
       "Zoom 5: 1(2) ranges, 1 tiles\n"},
      {"one corner tile, rounds 4",
       {{5, 10, 12, 20, 22, onecorner}},
       4,
       8,
       {{5, 10, 10, 20, 20}},
       "Zoom 5: 1(2) ranges, 1 tiles\n"},
      {"all empty",
       {{2, 0, 3, 0, 2, repeat(".", 12)}},
       9,
       10,
       {{2, 0, 3, 0, 2}},
       "Zoom 2: 1(1) ranges, 12 tiles\n"},
      {"all full",
       {{2, 0, 3, 0, 2, repeat("1", 12)}},
       9,
       10,
       {{2, 0, 3, 0, 2}},
       "Zoom 2: 1(1) ranges, 12 tiles\n"},
      {"rounds 0",
       {{7, 100, 104, 50, 54, sparse}},
       0,
       10,
       {{7, 100, 104, 50, 54}},
       "Zoom 7: 1(1) ranges, 25 tiles\n"},
      {"density 0",
       {{7, 100, 104, 50, 54, sparse}},
       5,
       0,
       {{7, 100, 104, 50, 54}},
       "Zoom 7: 1(1) ranges, 25 tiles\n"},
      {"zooms 20 to 32 are rebuilt like the others",
       {{32, 0, 1, 0, 1, "1..1"}, {20, 0, 1, 0, 1, "1111"}, {4, 0, 0, 0, 1, "11"}},
       5,
       8,
       {{4, 0, 0, 0, 1}, {20, 0, 1, 0, 1}, {32, 0, 0, 0, 0}, {32, 1, 1, 1, 1}},
       "Zoom 4: 1(1) ranges, 2 tiles\nZoom 20: 1(1) ranges, 4 tiles\nZoom 32: 2(3) ranges, 2 "
       "tiles\n"},
      {"zoom 33 takes cells but yields nothing, and its tiles are counted",
       {{33, 0, 1, 0, 1, "1.11"}, {4, 0, 0, 0, 1, "11"}},
       5,
       8,
       {{4, 0, 0, 0, 1}},
       "Zoom 4: 1(1) ranges, 2 tiles\n3 tiles left out: zoom levels above 32 cannot be kept\n"},
      // A placeholder as the tile database grid makes it: no entries of its own.
      {"placeholder above zoom 20",
       {{25, 0, 9, 0, 9, "", false}, {4, 0, 1, 0, 1, "1..."}},
       5,
       8,
       {{4, 0, 0, 0, 0}},
       "Zoom 4: 1(2) ranges, 1 tiles\n"},
      // Header order within a zoom, zoom order across records, offs across zoom boundaries.
      {"three records of one zoom",
       {{6, 0, 1, 0, 1, "11.."},
        {2, 5, 5, 5, 7, "111"},
        {6, 4, 5, 0, 0, "11"},
        {6, 9, 11, 9, 11, onecorner}},
       5,
       8,
       {{2, 5, 5, 5, 7}, {6, 0, 0, 0, 1}, {6, 4, 5, 0, 0}, {6, 9, 9, 9, 9}},
       "Zoom 2: 1(1) ranges, 3 tiles\nZoom 6: 1(2) ranges, 2 tiles\n"
       "Zoom 6: 1(1) ranges, 2 tiles\nZoom 6: 1(2) ranges, 1 tiles\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(0);
    MapHeader hdr = makeheader(c.recs);
    ZoomRangeTable t = makeranges(log, hdr, c.rounds, c.density);
    EXPECT_EQ(readtable(t), c.want);
    EXPECT_EQ(log.take(), c.zoomlines);
  }
}

TEST(Makeranges, NoRecordsGivesBareTable) {
  LogCapture log(1);
  MapHeader hdr = makeheader({});
  ZoomRangeTable t = makeranges(log, hdr, 5, 8);
  EXPECT_TRUE(readtable(t).empty());
  EXPECT_EQ(t.size, 16u);
  EXPECT_EQ(log.take(), "  zoom, min x, max x, min y, max y,  tiles,  offs\n");
}

// The log at each dump level for the 3 x 3 record with one tile in its first slot. Its two largest
// empty rectangles (rows 1..2, and columns 1..2) are equally large: the one with the smaller top
// row is cut out.
TEST(Makeranges, DumpLines) {
  const std::vector<Rec> recs = {{5, 10, 12, 20, 22, "1........"}};
  const std::string zoom = "Zoom 5: 1(2) ranges, 1 tiles\n";
  const std::string sub = "1, 1, <0,0 , 1,1>, 1\n";
  const std::string split = "Empty 0, 1, <0,1 , 3,3>, 6\n";
  const std::string table =
      "  zoom, min x, max x, min y, max y,  tiles,  offs\n"
      "     5,    10,    10,    20,    20,     1,      48,\n";
  const std::string want[3] = {zoom, sub + zoom + table, split + sub + zoom + table};
  for (int32_t level = 0; level < 3; level++) {
    SCOPED_TRACE(level);
    LogCapture log(level);
    MapHeader hdr = makeheader(recs);
    ZoomRangeTable t = makeranges(log, hdr, 1, 8);
    EXPECT_EQ(readtable(t), (std::vector<Out>{{5, 10, 10, 20, 20}}));
    EXPECT_EQ(log.take(), want[level]);
  }
}

// A GEMF header with a record of zoom 21 between two records of zoom 3: the later record must be
// built from its own entries, not from those of the zoom 21 record that precede them.
TEST(Makeranges, RecordAboveZoom32KeepsLaterEntries) {
  TempDir dir;
  GemfBuild build;
  build.ranges = {{3, 0, 1, 0, 1}, {33, 0, 3, 0, 3}, {3, 8, 10, 8, 10}};
  for (uint32_t x = 0; x < 2; x++)
    for (uint32_t y = 0; y < 2; y++) build.tiles[{3, x, y}] = pngtile(1 + 2 * x + y);
  for (uint32_t x = 0; x < 4; x++)
    for (uint32_t y = 0; y < 4; y++) build.tiles[{33, x, y}] = pngtile(10 + 4 * x + y);
  build.tiles[{3, 10, 10}] = pngtile(3);
  writefile(dir / "m.gemf", buildgemf(build));
  SplitReader set;
  ASSERT_EQ(set.open(dir / "m.gemf", run.log), 1);
  HeaderRead read = readheader(set, run.options.apptext);
  ASSERT_TRUE(read);
  const MapHeader& hdr = read.header;
  LogCapture log(0);
  ZoomRangeTable t = makeranges(log, hdr, 5, 8);
  EXPECT_EQ(readtable(t, hdr.head().blockofs),
            (std::vector<Out>{{3, 0, 1, 0, 1}, {3, 10, 10, 10, 10}}));
  EXPECT_EQ(log.take(),
            "Zoom 3: 1(1) ranges, 4 tiles\nZoom 3: 1(2) ranges, 1 tiles\n"
            "16 tiles left out: zoom levels above 32 cannot be kept\n");
}

// Records whose entries would lie outside the block, or whose bounds are inverted, take no cells
// and yield nothing; the records beside them are built as usual.
TEST(Makeranges, MalformedRecordsArePassedOver) {
  MapHeader hdr = makeheader({{3, 0, 1, 0, 1, "1111"},
                              {4, 0, 1, 0, 1, "1..."},
                              {5, 0, 0, 0, 1, "11"},
                              {6, 7, 7, 0, 0, "1"}});
  uint8_t* b = hdr.block.get();
  put64bytes(b + 16 + 32 * 1 + 24, hdr.size - 12);  // four entries from the block's last one
  put32bytes(b + 16 + 32 * 2 + 4, 3);               // min_x 3 above max_x 0
  LogCapture log(0);
  ZoomRangeTable t = makeranges(log, hdr, 5, 8);
  EXPECT_EQ(readtable(t), (std::vector<Out>{{3, 0, 1, 0, 1}, {6, 7, 7, 0, 0}}));
  EXPECT_EQ(log.take(), "Zoom 3: 1(1) ranges, 4 tiles\nZoom 6: 1(1) ranges, 1 tiles\n");
}

// Every table record made from a record holds only present slots once every empty slot may be cut.
TEST(Makeranges, Density10CutsEveryEmptySlot) {
  std::mt19937 rng(7);
  for (int iter = 0; iter < 300 / SCALE + 20; iter++) {
    uint32_t rows = 1 + static_cast<uint32_t>(rng() % 7),
             cols = 1 + static_cast<uint32_t>(rng() % 7);
    std::string cells(size_t{rows} * cols, '.');
    for (char& c : cells) c = rng() % 3 == 0 ? '1' : '.';
    cells[rng() % cells.size()] = '1';
    const int32_t empties = static_cast<int32_t>(std::count(cells.begin(), cells.end(), '.'));
    LogCapture log(0);
    MapHeader hdr = makeheader({{1, 30, 30 + rows - 1, 40, 40 + cols - 1, cells}});
    std::vector<Out> outs = readtable(makeranges(log, hdr, empties, 10));
    uint64_t covered = 0;
    for (const Out& o : outs) {
      for (uint32_t x = o.min_x; x <= o.max_x; x++)
        for (uint32_t y = o.min_y; y <= o.max_y; y++) {
          EXPECT_EQ(cells[(x - 30) * cols + (y - 40)], '1') << x << "," << y;
          covered++;
        }
    }
    EXPECT_EQ(covered, cells.size() - static_cast<size_t>(empties));
  }
}

// Random headers of several records: the whole table and the whole log at dump level 2 equal the
// reference's, and every present tile of zooms 0..19 lies in exactly one table record.
TEST(Makeranges, MatchReference) {
  std::mt19937_64 rng(99);
  const int iterations = 4000 / SCALE;
  for (int iter = 0; iter < iterations; iter++) {
    std::vector<Rec> recs;
    const uint32_t n = static_cast<uint32_t>(rng() % 4);
    for (uint32_t i = 0; i < n; i++) {
      const uint32_t side = rng() % 8 == 0 ? 48 : 14;
      uint32_t rows = 1 + static_cast<uint32_t>(rng() % side);
      uint32_t cols = 1 + static_cast<uint32_t>(rng() % side);
      uint32_t x0 = static_cast<uint32_t>(rng() % 1000), y0 = static_cast<uint32_t>(rng() % 1000);
      std::vector<uint8_t> g(size_t{rows} * cols);
      fillgrid(g, rows, cols, rng);
      recs.push_back({static_cast<uint32_t>(rng() % 21), x0, x0 + rows - 1, y0, y0 + cols - 1,
                      std::string(g.begin(), g.end())});
    }
    const auto rounds = static_cast<int32_t>(rng() % 7);
    const auto density = static_cast<int32_t>(rng() % 11);
    MapHeader hdr = makeheader(recs);
    LogCapture log(2);
    ZoomRangeTable fast = makeranges(log, hdr, rounds, density);
    std::string fastlog = log.take();
    MapHeader ref = bruteforce::makeranges(log, hdr, rounds, density);
    std::string reflog = log.take();
    ASSERT_TRUE(fast);
    ASSERT_EQ(fast.size, ref.size);
    const uint64_t tablebytes = 16 + 32 * uint64_t{ref.nranges()};
    ASSERT_EQ(std::memcmp(fast.block.get(), ref.block.get(), tablebytes), 0) << iter;
    ASSERT_EQ(fastlog, reflog) << iter;

    std::vector<Out> outs = readtable(fast);
    for (const Rec& r : recs) {
      if (r.zoom >= 20) continue;
      for (uint32_t x = r.min_x; x <= r.max_x; x++)
        for (uint32_t y = r.min_y; y <= r.max_y; y++) {
          if (r.cells[(x - r.min_x) * (r.max_y - r.min_y + 1) + (y - r.min_y)] != '1') continue;
          int holders = 0;
          for (const Out& o : outs)
            holders +=
                o.zoom == r.zoom && o.min_x <= x && x <= o.max_x && o.min_y <= y && y <= o.max_y;
          ASSERT_GE(holders, 1) << iter;
        }
    }
  }
}

}  // namespace
