// Tile lookup through a header: the first range with data supplies the tile, checked against the
// files read back independently and against a plain scan of the ranges.
#include "core/format/readtile.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/format/header_reader.h"
#include "core/run/options.h"
#include "tests/support/settings.h"
#include "tests/support/testsupport.h"

using namespace gemftools;

namespace {

// The settings and the log of the runs in this file, as a program owns them.
TestRun run;

TEST(ReadTile, FirstRangeWithDataSuppliesTheTile) {
  run.parse(1, std::vector<const char*>{"prog"}.data());
  GemfBuild b;
  b.ranges = {{5, 10, 12, 20, 21}, {5, 11, 11, 19, 25}, {6, 0, 1, 0, 1}, {5, 11, 11, 20, 20}};
  b.tiles[{5, 10, 20}] = pngtile(1, 30);
  b.tiles[{5, 12, 21}] = pngtile(2, 31);
  b.tiles[{6, 1, 1}] = jpegtile(3, 32);
  // (5, 11, 20) is empty in every range that holds it. The builder stores one tile per position,
  // so range 1's entry for it is patched to point at the bytes of (5, 10, 20), as another writer
  // might have stored it: ranges 0 and 3 stay empty there.
  TempDir dir;
  Bytes map = buildgemf(b);
  writefile(dir / "m.gemf", map);
  ParsedMap m = parsegemf(dir / "m");
  const auto& e = m.entries[0][0];
  ASSERT_EQ(e.second, 30u);
  size_t entry1 = 12 + 8 + 12 + 4 + 4 * 32 + 12 * (6 + 1);  // range 1, y = 20
  Bytes patch;
  be64(patch, e.first);
  be32(patch, e.second);
  std::copy(patch.begin(), patch.end(), map.begin() + static_cast<long>(entry1));
  writefile(dir / "m.gemf", map);
  m = parsegemf(dir / "m");

  SplitReader set;
  ASSERT_EQ(set.open(dir / "m.gemf", run.log), 1);
  HeaderRead read = readheader(set, run.options.apptext);
  ASSERT_TRUE(read);
  const MapHeader& hdr = read.header;
  Fault fault;
  Blob out;
  for (uint32_t z = 4; z <= 7; z++)
    for (uint32_t x = 0; x <= 14; x++)
      for (uint32_t y = 0; y <= 27; y++) {
        uint32_t len = readtile(set, hdr, z, x, y, out, fault);
        auto it = m.firsttile.find({z, x, y});
        if (it == m.firsttile.end()) {
          EXPECT_EQ(len, 0u) << z << "/" << x << "/" << y;
        } else {
          ASSERT_EQ(len, it->second.size()) << z << "/" << x << "/" << y;
          EXPECT_EQ(Bytes(out.data.get(), out.data.get() + len), it->second);
        }
      }
  EXPECT_EQ(readtile(set, hdr, 5, 11, 20, out, fault), 30u);
  EXPECT_EQ(Bytes(out.data.get(), out.data.get() + 30), pngtile(1, 30));
  EXPECT_EQ(readtile(set, hdr, 5, 0, 0, out, fault), 0u);
  EXPECT_EQ(readtile(set, hdr, 9, 11, 20, out, fault), 0u);
  EXPECT_FALSE(fault);
}

struct Rect {
  uint32_t zoom, x0, x1, y0, y1;
};

// A header block made in memory; entry k of the whole index has a tile when full[k].
MapHeader makeheader(const std::vector<Rect>& rects, std::mt19937& rng) {
  uint64_t ntiles = 0;
  for (const Rect& r : rects) ntiles += uint64_t{r.x1 - r.x0 + 1} * (r.y1 - r.y0 + 1);
  uint64_t indexofs = HEAD_SIZE + uint64_t{RANGE_SIZE} * rects.size();
  MapHeader h;
  h.size = indexofs + ENTRY_SIZE * ntiles;
  h.block.reset(new uint8_t[h.size]);
  puthead(h.block.get(),
          HeadFields{0, static_cast<uint32_t>(indexofs), static_cast<uint32_t>(ntiles),
                     static_cast<uint32_t>(rects.size())});
  uint64_t at = indexofs;
  for (uint32_t i = 0; i < rects.size(); i++) {
    const Rect& r = rects[i];
    uint64_t n = uint64_t{r.x1 - r.x0 + 1} * (r.y1 - r.y0 + 1);
    putrange(h.block.get(), i,
             TileRange{r.zoom, r.x0, r.x1, r.y0, r.y1, static_cast<uint32_t>(n), at});
    for (uint64_t k = 0; k < n; k++, at += ENTRY_SIZE) {
      storeentry(h.block.get() + at, TileIndexEntry{at, rng() % 3 == 0 ? 0u : 7u});
    }
  }
  return h;
}

// The lookup as the ranges define it, one range after another.
uint64_t scan(const MapHeader& h, uint32_t z, uint32_t x, uint32_t y) {
  for (uint32_t i = 0; i < h.nranges(); i++) {
    TileRange r = h.range(i);
    if (r.zoom != z || x < r.min_x || x > r.max_x || y < r.min_y || y > r.max_y) continue;
    uint64_t pos =
        r.offs + ENTRY_SIZE * (uint64_t{x - r.min_x} * (r.max_y - r.min_y + 1) + (y - r.min_y));
    if (loadentrylen(h.at(pos)) != 0) return pos;
  }
  return 0;
}

uint32_t pick(std::mt19937& rng, uint32_t lo, uint32_t hi) {
  return lo + static_cast<uint32_t>(rng() % (uint64_t{hi} - lo + 1));
}

TEST(ReadTile, ManyRangesAnswerAsAPlainScanWithOrWithoutTheIndex) {
  std::mt19937 rng(7);
  struct Layout {
    const char* what;
    uint32_t spanx, spany;  // where the rectangles lie
  };
  for (Layout l :
       {Layout{"clustered, overlapping", 300, 300}, Layout{"wide and flat", UINT32_MAX, 3},
        Layout{"spread over all of it", UINT32_MAX, UINT32_MAX}}) {
    std::vector<Rect> rects;
    for (int i = 0; i < 1500; i++) {
      uint32_t w = pick(rng, 0, 12), hgt = pick(rng, 0, 12);
      uint32_t x0 = pick(rng, 0, l.spanx - std::min(w, l.spanx)),
               y0 = pick(rng, 0, l.spany - std::min(hgt, l.spany));
      if (i % 500 == 0) x0 = UINT32_MAX - w;  // at the edge of the coordinates
      rects.push_back(Rect{pick(rng, 10, 12), x0, x0 + w, y0, y0 + std::min(hgt, l.spany)});
    }
    MapHeader h = makeheader(rects, rng);
    for (int q = 0; q < 30000; q++) {
      const Rect& near = rects[rng() % rects.size()];
      uint32_t z = pick(rng, 9, 13);
      uint32_t x =
          q % 4 == 0 ? static_cast<uint32_t>(rng()) : near.x0 + pick(rng, 0, near.x1 - near.x0);
      uint32_t y =
          q % 4 == 0 ? static_cast<uint32_t>(rng()) : near.y0 + pick(rng, 0, near.y1 - near.y0);
      if (q % 7 == 0) x = near.x1 + 1;  // just outside
      FoundTile found = findtile(h, z, x, y);
      uint64_t want = scan(h, z, x, y);
      ASSERT_EQ(static_cast<bool>(found), want != 0) << l.what << " " << z << "/" << x << "/" << y;
      ASSERT_EQ(found.entrypos(), want) << l.what << " " << z << "/" << x << "/" << y;
      // The walk a lookup falls back on when its index cannot be built answers the same.
      ASSERT_EQ(findtilebyscan(h, z, x, y).entrypos(), want)
          << l.what << " " << z << "/" << x << "/" << y;
    }
  }
}

}  // namespace
