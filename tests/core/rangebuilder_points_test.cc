// The range builder on records given by their tiles: the search on points, the removal on points
// and makeranges from tiles must give exactly what the grid-based builder and the brute-force
// reference (rangebuilder_bruteforce.h) give on the same cells, log lines included. Grids are
// random, with the layouts where folding matters: sparse tiles, wide empty bands, bands of a single
// row or column, clusters far apart, many equally large empty rectangles.
#include "core/ranges/rangebuilder_points.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/ranges/grid_largestempty.h"
#include "core/ranges/grid_sparseempty.h"
#include "core/ranges/rangebuilder.h"
#include "tests/core/gridfill.h"
#include "tests/core/rangebuilder_bruteforce.h"
#include "tests/support/settings.h"
#include "tests/support/testsupport.h"

using namespace gemftools;

namespace {

// Empty removal on points, always searched on the points or with the usual choice, against the
// removal on the grid and the reference: the same list and the same split lines.
TEST(RemoveEmptyPoints, MatchesTheGridRemovalAndTheReference) {
  std::mt19937_64 rng(1515);
  const int iterations = 20000 / SCALE;
  for (int iter = 0; iter < iterations; iter++) {
    const uint32_t side = below(rng, 8) == 0 ? 90 : 20;
    Grid g = makegrid(rng, 1 + below(rng, side), 1 + below(rng, side));
    const auto rounds = static_cast<int32_t>(below(rng, 7));
    const auto density = static_cast<int32_t>(below(rng, 11));
    const DenseChoice choice = below(rng, 4) == 0 ? DenseChoice{} : DenseChoice{0, 0};
    LogCapture log(2);
    SubRangeList fromgrid = removeempty(log, 0, 0, g.rows, g.cols, g.cells.data(), rounds, density);
    const std::string gridlog = log.take();
    SubRangeList frompoints =
        removeemptypoints(log, g.rows, g.cols, g.points, rounds, density, choice);
    const std::string pointslog = log.take();
    std::vector<bruteforce::SubRange> ref =
        bruteforce::removeempty(log, 0, 0, g.rows, g.cols, g.cells.data(), rounds, density);
    const std::string reflog = log.take();
    ASSERT_TRUE(fromgrid);
    ASSERT_TRUE(frompoints);
    ASSERT_EQ(frompoints.count(), ref.size()) << iter << "\n" << show(g);
    ASSERT_EQ(fromgrid.count(), ref.size()) << iter;
    for (uint32_t k = 0; k < frompoints.count(); k++) {
      const SubRange& s = frompoints[k];
      const bruteforce::SubRange& t = ref[k];
      ASSERT_TRUE(s.level == t.level && s.live() == (t.live == 1) && s.area == t.area &&
                  std::memcmp(&s.rect, &t.rect, sizeof s.rect) == 0)
          << "iteration " << iter << " subrange " << k << " rounds " << rounds << " density "
          << density << "\n"
          << show(g) << show(s.area, s.rect) << " reference " << show(t.area, t.rect);
    }
    ASSERT_EQ(pointslog, reflog) << iter << "\n" << show(g);
    ASSERT_EQ(gridlog, reflog) << iter;
  }
}

// makeranges from tiles against makeranges on the header of the same cells and the reference:
// the whole table and the whole log at dump level 2. Records lie anywhere up to the top of the
// 32-bit range, are large enough to be searched on their points, and come in any zoom order, with
// placeholders among them.
TEST(MakerangesFromTiles, MatchesTheHeaderBuilderAndTheReference) {
  std::mt19937_64 rng(515);
  const int iterations = 1500 / SCALE;
  for (int iter = 0; iter < iterations; iter++) {
    const uint32_t n = below(rng, 4);
    std::vector<Grid> grids;
    std::vector<TileRange> boxes;
    for (uint32_t i = 0; i < n; i++) {
      const uint32_t side = below(rng, 3) == 0 ? 160 : 40;
      grids.push_back(makegrid(rng, 1 + below(rng, side), 1 + below(rng, side)));
      const uint32_t x0 =
          below(rng, 3) == 0 ? UINT32_MAX - grids.back().rows + 1 : below(rng, 5000);
      const uint32_t y0 =
          below(rng, 3) == 0 ? UINT32_MAX - grids.back().cols + 1 : below(rng, 5000);
      const uint32_t zoom =
          below(rng, 6) == 0 ? (below(rng, 2) == 0 ? 100u : 999u) : below(rng, 21);
      boxes.push_back(
          TileRange{zoom, x0, x0 + grids.back().rows - 1, y0, y0 + grids.back().cols - 1, 0, 0});
    }
    // The header: records in order, entries x-major, nonzero where a tile is; placeholders own
    // none.
    uint64_t entries = 0;
    for (uint32_t i = 0; i < n; i++)
      if (boxes[i].zoom <= 20) entries += grids[i].cells.size();
    const uint64_t indexofs = 16 + 32 * uint64_t{n};
    MapHeader hdr;
    hdr.size = indexofs + 12 * entries;
    hdr.block.reset(new uint8_t[hdr.size]());
    puthead(hdr.block.get(),
            HeadFields{0, static_cast<uint32_t>(indexofs), static_cast<uint32_t>(entries), n});
    std::vector<std::vector<TilePoint>> tiles(n);
    uint64_t at = indexofs;
    for (uint32_t i = 0; i < n; i++) {
      TileRange r = boxes[i];
      if (r.zoom <= 20) {
        r.tiles = static_cast<uint32_t>(grids[i].cells.size());
        r.offs = at;
        for (uint8_t c : grids[i].cells) {
          storeentry(hdr.block.get() + at, TileIndexEntry{0, c == GRID_PRESENT ? 9u : 0u});
          at += 12;
        }
      }
      putrange(hdr.block.get(), i, r);
      for (const GridPoint& p : grids[i].points)
        tiles[i].push_back(TilePoint{r.min_x + p.row, r.min_y + p.col, 9});
    }
    std::vector<TileRecord> recs;
    for (uint32_t i = 0; i < n; i++) recs.push_back(TileRecord{boxes[i], tiles[i]});

    const auto rounds = static_cast<int32_t>(below(rng, 7));
    const auto density = static_cast<int32_t>(below(rng, 11));
    LogCapture log(2);
    ZoomRangeTable fromtiles = makeranges(log, recs, 0, rounds, density);
    const std::string tileslog = log.take();
    ZoomRangeTable fromheader = makeranges(log, hdr, rounds, density);
    const std::string headerlog = log.take();
    MapHeader ref = bruteforce::makeranges(log, hdr, rounds, density);
    const std::string reflog = log.take();
    ASSERT_TRUE(fromtiles);
    ASSERT_TRUE(fromheader);
    ASSERT_EQ(fromtiles.size, ref.size) << iter;
    ASSERT_EQ(fromheader.size, ref.size) << iter;
    const uint64_t tablebytes = 16 + 32 * uint64_t{ref.nranges()};
    ASSERT_EQ(std::memcmp(fromtiles.block.get(), ref.block.get(), tablebytes), 0) << iter;
    ASSERT_EQ(std::memcmp(fromheader.block.get(), ref.block.get(), tablebytes), 0) << iter;
    ASSERT_EQ(tileslog, reflog) << iter;
    ASSERT_EQ(headerlog, reflog) << iter;
  }
}

// Three tiles at the corners of a box of 2^31 x 2^31 positions: the table is that of three
// one-tile records, built without a cell per position. The first cut leaves the tile at (5, 5) and
// the column band of the other two, which the second cut separates: 5 subranges, 3 of them live.
// Without rounds the box itself would be the range, which no index can count; and a box that
// cannot be laid out in 32 bits is refused.
TEST(MakerangesFromTiles, FarCornersAndBoxesBeyondThirtyTwoBits) {
  const uint32_t top = 0x80000000u;
  const TilePoint corners[] = {{5, 5, 1}, {5, top + 4, 1}, {top + 4, top + 4, 1}};
  TileRecord rec{TileRange{17, 5, top + 4, 5, top + 4, 0, 0}, corners};
  {
    LogCapture log(1);
    ZoomRangeTable t = makeranges(log, std::span<const TileRecord>(&rec, 1), 0, 5, 8);
    ASSERT_TRUE(t);
    ASSERT_EQ(t.nranges(), 3u);
    EXPECT_EQ(t.ntiles(), 3u);
    for (uint32_t k = 0; k < 3; k++) {
      TileRange r = t.range(k);
      EXPECT_EQ(r.min_x, corners[k].x);
      EXPECT_EQ(r.max_x, corners[k].x);
      EXPECT_EQ(r.min_y, corners[k].y);
      EXPECT_EQ(r.max_y, corners[k].y);
      EXPECT_EQ(r.tiles, 1u);
    }
    const std::string text = log.take();
    EXPECT_NE(text.find("Zoom 17: 3(5) ranges, 3 tiles\n"), std::string::npos) << text;
  }
  {
    // No rounds: the whole box would be one range.
    LogCapture log(0);
    EXPECT_FALSE(makeranges(log, std::span<const TileRecord>(&rec, 1), 0, 0, 8));
    EXPECT_EQ(
        log.take(),
        "Zoom 17: ranges of 4611686018427387904 tiles and more, too many for a map's index\n");
  }
  {
    TileRecord wide{TileRange{3, 0, UINT32_MAX, 0, 0, 0, 0}, corners};
    LogCapture log(0);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(makeranges(log, std::span<const TileRecord>(&wide, 1), 0, 5, 8));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "r_e, out of memory\n");
  }
}

}  // namespace
