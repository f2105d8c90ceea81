// The writer's protocol: a map written through the header image and copytiles(), with split files,
// read back by the independent parser, by the header reader, and inspected by Mapsift.
#include "core/files/map_writer.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "core/format/codec.h"
#include "core/format/header_reader.h"
#include "core/run/options.h"
#include "tests/support/settings.h"
#include "tests/support/testsupport.h"

using namespace gemftools;

namespace {

// The settings and the log of the runs in this file, as a program owns them.
TestRun run;

// The image takes 24 fixed bytes, the source name, 32 bytes for each range and 12 for each index
// entry, so (5, 2, 3) gives 24 + 5 + 64 + 36 = 129. The second call uses the largest 32-bit
// counts; their total passes 2^37 and must be computed in 64 bits.
TEST(MapWriter, ImageLayout) {
  EXPECT_EQ(headerimagesize(5, 2, 3), 24u + 5 + 64 + 36);
  EXPECT_EQ(headerimagesize(0xFFFFFFFFull, 0xFFFFFFFFull, 0xFFFFFFFFull),
            24 + 0xFFFFFFFFull * (1 + 32 + 12));
  // The fill byte 0xEE shows where the written part ends: the name stops before offset 24, the
  // range count takes 24 to 27, and the fill begins at 28, which is rangepos.
  HeaderImage img;
  ASSERT_TRUE(allocheaderimage(img, "Prov", 2, 3, 0xEE));
  EXPECT_EQ(img.size, 24u + 4 + 64 + 36);
  EXPECT_EQ(img.rangepos, 28u);
  EXPECT_EQ(img.indexpos, 92u);
  Bytes head(img.bytes.get(), img.bytes.get() + 32);
  EXPECT_EQ(head, (Bytes{0, 0, 0, 4, 0,   0,   1,   0,   0, 0, 0, 1, 0,    0,    0,    0,
                         0, 0, 0, 4, 'P', 'r', 'o', 'v', 0, 0, 0, 2, 0xEE, 0xEE, 0xEE, 0xEE}));
}

TEST(MapWriter, WrittenMapReadsBackEverywhere) {
  const char* argv[] = {"prog", "-l-"};
  run.parse(2, argv);
  const std::vector<TileRange> ranges = {{3, 1, 2, 0, 2, 0, 0}, {4, 5, 5, 5, 6, 0, 0}};
  std::map<TileKey, Bytes> tiles;
  tiles[{3, 1, 0}] = pngtile(1, 300);
  tiles[{3, 1, 2}] = jpegtile(2, 500);
  tiles[{3, 2, 1}] = pngtile(3, 400);
  tiles[{4, 5, 6}] = pngtile(4, 650);

  TempDir dir;
  SplitWriter out;
  ASSERT_TRUE(out.create(dir / "w.gemf", run.log, 1000));
  HeaderImage img;
  ASSERT_TRUE(allocheaderimage(img, "Writer", 2, 8, 0));
  // A range record holds the position of its first index entry. The index starts at 24 + 6 + 64 =
  // 94 and the first range has 2 x 3 positions, so the second range's entries start at 94 + 6 * 12
  // = 166.
  uint64_t index = img.indexpos;
  for (uint32_t i = 0; i < ranges.size(); i++) {
    const TileRange& r = ranges[i];
    putimagerange(img, i, filerecord(r.zoom, r.min_x, r.max_x, r.min_y, r.max_y, index));
    index += ENTRY_SIZE * rangepositions(r);
  }
  ASSERT_FALSE(writeplaceholder(out, img));
  uint64_t running = img.size;
  Fault fault;
  // A return of 0 marks a position without a tile and leaves data unset. Of the 8 positions 4 have
  // no tile, hence empty == 4. The index entries are known after this copy, so finishmap() has to
  // follow it.
  uint32_t empty = copytiles(run.console, out, ranges, img, running, fault,
                             [&](const TileRange& r, uint32_t x, uint32_t y, FetchedBytes& data) {
                               auto it = tiles.find({r.zoom, x, y});
                               if (it == tiles.end()) return uint32_t{0};
                               data = it->second.data();
                               return static_cast<uint32_t>(it->second.size());
                             });
  EXPECT_FALSE(fault);
  EXPECT_EQ(empty, 4u);
  ASSERT_FALSE(finishmap(out, img));
  const uint64_t header = 24 + 6 + 64 + 96;
  EXPECT_EQ(running, header + 300 + 500 + 400 + 650);

  // Header and first tile, then one tile per file: each file stays below 1000 bytes.
  EXPECT_EQ(readfile(dir / "w.gemf").size(), header + 300 + 500);
  // The first file holds 190 + 300 + 500 = 990 bytes, so 400 more would pass the limit of 1000. In
  // the second file 400 + 650 would pass it again.
  EXPECT_EQ(readfile(dir / "w.gemf-1").size(), 400u);
  EXPECT_EQ(readfile(dir / "w.gemf-2").size(), 650u);

  ParsedMap m = parsegemf(dir / "w");
  EXPECT_EQ(m.sources, std::vector<std::string>{"Writer"});
  ASSERT_EQ(m.ranges.size(), 2u);
  EXPECT_EQ(m.ranges[0].source, 0u);
  EXPECT_EQ(m.rangeoffs[0], 24u + 6 + 64);
  EXPECT_EQ(m.rangeoffs[1], 24u + 6 + 64 + 6 * 12);
  EXPECT_EQ(m.firsttile, tiles);
  // Entries in x-major order; an empty one carries the offset the next tile gets.
  std::vector<std::pair<uint64_t, uint32_t>> first = {{header, 300},       {header + 300, 0},
                                                      {header + 300, 500}, {header + 800, 0},
                                                      {header + 800, 400}, {header + 1200, 0}};
  // Offsets run on across the split files: the 400-byte tile has offset 990, the size of the first
  // file, and is the first byte of w.gemf-1.
  EXPECT_EQ(m.entries[0], first);

  SplitReader in;
  ASSERT_EQ(in.open(dir / "w.gemf", run.log), 3);
  HeaderRead read = readheader(in, run.options.apptext);
  ASSERT_TRUE(read);
  const MapHeader& hdr = read.header;
  EXPECT_EQ(read.provider, "Writer");
  EXPECT_EQ(hdr.ntiles(), 8u);

  RunResult r = runprogram(MAPSIFT_PATH, {MAPSIFT_PATH, "w.gemf", "-p"}, "", dir.path);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Total: 8 tiles: png 3, jpg 1, empty 4, unknown 0\n"), std::string::npos)
      << r.out;
  // An argument count of 1 hides "-l-", which puts the shared run back to its defaults for later
  // tests.
  run.parse(1, argv);
}

}  // namespace
