// The range builder on records given by their tiles: the search on points, the removal on points
// and makeranges from tiles must give exactly what the grid-based builder and the brute-force
// reference (rangebuilder_bruteforce.h) give on the same cells, log lines included. Grids are
// random, with the layouts where folding matters: sparse tiles, wide empty bands, bands of a single
// row or column, clusters far apart, many equally large empty rectangles.
#include "core/rangebuilder_points.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/grid_largestempty.h"
#include "core/grid_sparseempty.h"
#include "core/options.h"
#include "core/rangebuilder.h"
#include "tests/core/rangebuilder_bruteforce.h"
#include "tests/support/settings.h"
#include "tests/support/testsupport.h"

constexpr int SCALE = SANITIZED ? 4 : 1;

using namespace gemftools;

namespace {

// Sends the log to a temporary file, at a dump level, for the lifetime of the object.
struct DumpLog {
  FILE* saved = logfile;
  FILE* file = std::tmpfile();
  int32_t dumplevel = options.dumplevel;
  explicit DumpLog(int32_t level) {
    logfile = file;
    options.dumplevel = level;
  }
  ~DumpLog() {
    logfile = saved;
    options.dumplevel = dumplevel;
    std::fclose(file);
  }
  DumpLog(const DumpLog&) = delete;
  DumpLog& operator=(const DumpLog&) = delete;
  std::string take() {
    std::fflush(file);
    std::string s;
    std::rewind(file);
    for (int c; (c = std::fgetc(file)) != EOF;) s.push_back(static_cast<char>(c));
    std::rewind(file);
    if (ftruncate(fileno(file), 0) != 0) s += "(log not emptied)";
    return s;
  }
};

struct Grid {
  uint32_t rows = 0, cols = 0;
  std::vector<uint8_t> cells;  // GRID_PRESENT or GRID_EMPTY, x-major
  std::vector<GridPoint> points;
};

uint32_t below(std::mt19937_64& rng, uint32_t n) { return static_cast<uint32_t>(rng() % n); }

// A subset of 0..n-1 in order: each index with probability 1/every, or spaced by `step` (bands of
// width 1 between them when step is 2).
std::vector<uint32_t> someof(std::mt19937_64& rng, uint32_t n, uint32_t every, uint32_t step) {
  std::vector<uint32_t> out;
  uint32_t start = below(rng, step);
  for (uint32_t i = start; i < n; i += step) {
    if (step > 1 || below(rng, every) == 0) out.push_back(i);
  }
  return out;
}

Grid makegrid(std::mt19937_64& rng, uint32_t rows, uint32_t cols) {
  Grid g;
  g.rows = rows;
  g.cols = cols;
  g.cells.assign(size_t{rows} * cols, GRID_EMPTY);
  auto set = [&](uint32_t r, uint32_t c) { g.cells[size_t{r} * cols + c] = GRID_PRESENT; };
  switch (below(rng, 7)) {
    case 0: {  // scattered tiles, from a few to half of the cells
      const uint32_t odds = 2 + below(rng, 40);
      for (uint32_t r = 0; r < rows; r++)
        for (uint32_t c = 0; c < cols; c++)
          if (below(rng, odds) == 0) set(r, c);
      break;
    }
    case 1:    // tiles only where some rows meet some columns: wide empty bands between them
    case 2: {  // ... or bands of width 1
      const uint32_t step = below(rng, 2) == 0 ? 2 : 1 + below(rng, 3);
      std::vector<uint32_t> rs =
          someof(rng, rows, 1 + below(rng, 6), below(rng, 2) == 0 ? step : 1);
      std::vector<uint32_t> cs =
          someof(rng, cols, 1 + below(rng, 6), below(rng, 2) == 0 ? step : 1);
      const uint32_t odds = 1 + below(rng, 3);
      for (uint32_t r : rs)
        for (uint32_t c : cs)
          if (below(rng, odds) == 0) set(r, c);
      break;
    }
    case 3: {  // clusters, mostly full, far apart
      const uint32_t n = 1 + below(rng, 5);
      for (uint32_t k = 0; k < n; k++) {
        uint32_t r0 = below(rng, rows), c0 = below(rng, cols);
        uint32_t r1 = std::min(rows, r0 + 1 + below(rng, 1 + rows / 4));
        uint32_t c1 = std::min(cols, c0 + 1 + below(rng, 1 + cols / 4));
        for (uint32_t r = r0; r < r1; r++)
          for (uint32_t c = c0; c < c1; c++)
            if (below(rng, 8) != 0) set(r, c);
      }
      break;
    }
    case 4: {  // a regular lattice: many equally large empty rectangles
      const uint32_t sr = 1 + below(rng, 4), sc = 1 + below(rng, 4);
      for (uint32_t r = below(rng, sr); r < rows; r += sr)
        for (uint32_t c = below(rng, sc); c < cols; c += sc) set(r, c);
      break;
    }
    case 5: {  // full but for a few holes
      std::fill(g.cells.begin(), g.cells.end(), GRID_PRESENT);
      const uint32_t holes = below(rng, 1 + rows * cols / 4);
      for (uint32_t k = 0; k < holes; k++) g.cells[below(rng, rows * cols)] = GRID_EMPTY;
      break;
    }
    default: {  // a few single tiles, maybe none
      const uint32_t n = below(rng, 5);
      for (uint32_t k = 0; k < n; k++) set(below(rng, rows), below(rng, cols));
      break;
    }
  }
  for (uint32_t r = 0; r < rows; r++)
    for (uint32_t c = 0; c < cols; c++)
      if (g.cells[size_t{r} * cols + c] == GRID_PRESENT) g.points.push_back({r, c});
  return g;
}

std::vector<GridPoint> pointsin(const Grid& g, const GridRect& r) {
  std::vector<GridPoint> out;
  for (const GridPoint& p : g.points)
    if (pointin(p, r)) out.push_back(p);
  return out;
}

std::string show(const Grid& g) {
  std::string text;
  for (uint32_t r = 0; r < g.rows; r++) {
    text.append(reinterpret_cast<const char*>(g.cells.data()) + size_t{r} * g.cols, g.cols);
    text += '\n';
  }
  return text;
}

std::string show(uint64_t area, const GridRect& e) {
  return std::to_string(area) + " <" + std::to_string(e.row0) + "," + std::to_string(e.col0) +
         " , " + std::to_string(e.rowend) + "," + std::to_string(e.colend) + ">";
}

// The search on points against the grid search and the reference, on whole grids and parts of
// them, without a floor and with floors around the answer.
TEST(SparseLargestEmpty, MatchesTheGridSearchAndTheReference) {
  std::mt19937_64 rng(15);
  EmptyScratch grid;
  SparseScratch sparse;
  const int iterations = 200000 / SCALE;
  for (int iter = 0; iter < iterations; iter++) {
    const uint32_t side = below(rng, 10) == 0 ? 48 : 10;
    Grid g = makegrid(rng, 1 + below(rng, side), 1 + below(rng, side));
    GridRect r{0, 0, g.rows, g.cols};
    if (below(rng, 2) == 0) {
      r.row0 = below(rng, g.rows);
      r.rowend = r.row0 + 1 + below(rng, g.rows - r.row0);
      r.col0 = below(rng, g.cols);
      r.colend = r.col0 + 1 + below(rng, g.cols - r.col0);
    }
    std::vector<GridPoint> pts = pointsin(g, r);
    ASSERT_TRUE(allocemptyscratch(grid, g.cols));
    ASSERT_TRUE(allocsparsescratch(sparse, pts.size()));

    GridRect le{7, 7, 7, 7};
    const uint64_t la = bruteforce::largestempty(r, g.cells.data(), g.cols, &le);
    const uint64_t floors[4] = {0, la, la == 0 ? 0 : la - 1, rng() % (rectarea(r) + 1)};
    const uint64_t floor = floors[below(rng, 4)];
    GridRect ge{7, 7, 7, 7}, se{7, 7, 7, 7};
    const uint64_t ga = largestempty(r, g.cells.data(), g.cols, &ge, grid, floor);
    const uint64_t sa = sparselargestempty(r, pts, &se, sparse, floor);
    const bool above = la > floor;
    const bool same = sa == ga && std::memcmp(&se, &ge, sizeof se) == 0 && sa == (above ? la : 0) &&
                      (!above || std::memcmp(&se, &le, sizeof se) == 0);
    ASSERT_TRUE(same) << "iteration " << iter << " floor " << floor << " rect "
                      << show(rectarea(r), r) << "\n"
                      << show(g) << "points " << show(sa, se) << " grid " << show(ga, ge)
                      << " reference " << show(la, le);
  }
}

// Empty removal on points, always searched on the points or with the usual choice, against the
// removal on the grid and the reference: the same list and the same split lines.
TEST(RemoveEmptyPoints, MatchesTheGridRemovalAndTheReference) {
  std::mt19937_64 rng(1515);
  const int iterations = 20000 / SCALE;
  resetoptions();
  for (int iter = 0; iter < iterations; iter++) {
    const uint32_t side = below(rng, 8) == 0 ? 90 : 20;
    Grid g = makegrid(rng, 1 + below(rng, side), 1 + below(rng, side));
    const auto rounds = static_cast<int32_t>(below(rng, 7));
    const auto density = static_cast<int32_t>(below(rng, 11));
    const DenseChoice choice = below(rng, 4) == 0 ? DenseChoice{} : DenseChoice{0, 0};
    DumpLog log(2);
    SubRangeList fromgrid = removeempty(0, 0, g.rows, g.cols, g.cells.data(), rounds, density);
    const std::string gridlog = log.take();
    SubRangeList frompoints = removeemptypoints(g.rows, g.cols, g.points, rounds, density, choice);
    const std::string pointslog = log.take();
    std::vector<bruteforce::SubRange> ref =
        bruteforce::removeempty(0, 0, g.rows, g.cols, g.cells.data(), rounds, density);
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
  resetoptions();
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
    DumpLog log(2);
    ZoomRangeTable fromtiles = makeranges(recs, 0, rounds, density);
    const std::string tileslog = log.take();
    ZoomRangeTable fromheader = makeranges(hdr, rounds, density);
    const std::string headerlog = log.take();
    MapHeader ref = bruteforce::makeranges(hdr, rounds, density);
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
  resetoptions();
  const uint32_t top = 0x80000000u;
  const TilePoint corners[] = {{5, 5, 1}, {5, top + 4, 1}, {top + 4, top + 4, 1}};
  TileRecord rec{TileRange{17, 5, top + 4, 5, top + 4, 0, 0}, corners};
  {
    DumpLog log(1);
    ZoomRangeTable t = makeranges(std::span<const TileRecord>(&rec, 1), 0, 5, 8);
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
    DumpLog log(0);
    EXPECT_FALSE(makeranges(std::span<const TileRecord>(&rec, 1), 0, 0, 8));
    EXPECT_EQ(
        log.take(),
        "Zoom 17: ranges of 4611686018427387904 tiles and more, too many for a map's index\n");
  }
  {
    TileRecord wide{TileRange{3, 0, UINT32_MAX, 0, 0, 0, 0}, corners};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(makeranges(std::span<const TileRecord>(&wide, 1), 0, 5, 8));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "r_e, out of memory\n");
  }
}

}  // namespace
