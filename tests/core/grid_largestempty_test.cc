// The largest empty rectangle of a grid, with the grid rectangle queries beside it (shrinking a
// rectangle to its tiles, whether it is empty): hand-worked answers with their tie rule, and random
// grids against the brute-force reference.
#include "core/ranges/grid_largestempty.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/ranges/grid_rect.h"
#include "tests/core/gridfill.h"
#include "tests/core/rangebuilder_bruteforce.h"

using namespace gemftools;

namespace {

// Hand-worked answers, the tie rule among them.
TEST(GridQueries, HandWorked) {
  struct Q {
    const char* grid;  // rows of `stride` characters
    uint32_t stride;
    GridRect r;
    uint64_t emptyarea;
    GridRect emptyrect;
    uint64_t shrunkarea;
    GridRect shrunk;
  };
  const std::vector<Q> qs = {
      // equal area, equal top: the smaller left column wins
      {"..1..", 5, {0, 0, 1, 5}, 2, {0, 0, 1, 2}, 1, {0, 2, 1, 3}},
      // equal area, top and left: the smaller end row wins
      {"..1"
       ".11"
       "111",
       3,
       {0, 0, 3, 3},
       2,
       {0, 0, 1, 2},
       9,
       {0, 0, 3, 3}},
      // equal area: the smaller top row wins over the smaller left column
      {"1.."
       "..."
       "...",
       3,
       {0, 0, 3, 3},
       6,
       {0, 1, 3, 3},
       1,
       {0, 0, 1, 1}},
      // inside a wider grid, the cells outside the rectangle do not count
      {"1111"
       "1..1"
       "1.11"
       "1111",
       4,
       {1, 1, 3, 3},
       2,
       {1, 1, 2, 3},
       1,
       {2, 2, 3, 3}},
      // an empty rectangle is its own largest empty rectangle
      {"1111"
       "1..1"
       "1..1",
       4,
       {1, 1, 3, 3},
       4,
       {1, 1, 3, 3},
       0,
       {9, 9, 9, 9}},
      // no empty cell
      {"11"
       "11",
       2,
       {0, 0, 2, 2},
       0,
       {9, 9, 9, 9},
       4,
       {0, 0, 2, 2}},
  };
  for (const Q& q : qs) {
    SCOPED_TRACE(q.grid);
    const auto* cells = reinterpret_cast<const uint8_t*>(q.grid);
    EmptyScratch scratch;
    ASSERT_TRUE(allocemptyscratch(scratch, q.stride));
    GridRect e{9, 9, 9, 9}, s{9, 9, 9, 9};
    EXPECT_EQ(largestempty(q.r, cells, q.stride, &e, scratch), q.emptyarea);
    EXPECT_EQ(std::memcmp(&e, &q.emptyrect, sizeof e), 0)
        << e.row0 << "," << e.col0 << "," << e.rowend << "," << e.colend;
    EXPECT_EQ(shrinkrect(q.r, cells, q.stride, &s), q.shrunkarea);
    EXPECT_EQ(std::memcmp(&s, &q.shrunk, sizeof s), 0)
        << s.row0 << "," << s.col0 << "," << s.rowend << "," << s.colend;
    EXPECT_EQ(isemptyrect(q.r, cells, q.stride), q.shrunkarea == 0);
  }
}

TEST(GridQueries, MatchReference) {
  std::mt19937_64 rng(20240611);
  std::vector<uint8_t> g;
  EmptyScratch scratch;
  const int iterations = 600000 / SCALE;
  for (int iter = 0; iter < iterations; iter++) {
    // Mostly small grids, where ties are common; some wide enough for whole blocks of 16 cells.
    const uint32_t maxside = rng() % 20 == 0 ? 40 : 8;
    const uint32_t rows = 1 + static_cast<uint32_t>(rng() % maxside);
    const uint32_t stride = 1 + static_cast<uint32_t>(rng() % maxside) + (rng() % 3 == 0 ? 0 : 3);
    g.assign(size_t{rows} * stride, 0);
    fillgrid(g, rows, stride, rng);
    GridRect r{};
    r.row0 = static_cast<uint32_t>(rng() % rows);
    r.rowend = r.row0 + 1 + static_cast<uint32_t>(rng() % (rows - r.row0));
    r.col0 = static_cast<uint32_t>(rng() % stride);
    r.colend = r.col0 + 1 + static_cast<uint32_t>(rng() % (stride - r.col0));
    if (rng() % 5 == 0) r = GridRect{0, 0, rows, stride};
    if (rng() % 997 == 0) r.rowend = r.row0;  // a rectangle without cells
    ASSERT_TRUE(allocemptyscratch(scratch, stride));

    GridRect fe{7, 7, 7, 7}, le{7, 7, 7, 7}, fs{7, 7, 7, 7}, ls{7, 7, 7, 7};
    uint64_t la = bruteforce::largestempty(r, g.data(), stride, &le);
    // Half the searches without a floor; the others with one at random or right at the answer.
    // Above its floor the answer must be the same; at or below it, none.
    const uint64_t floors[4] = {0, la, la == 0 ? 0 : la - 1, rng() % (rectarea(r) + 1)};
    const uint64_t floor = floors[rng() % 2 == 0 ? 0 : 1 + rng() % 3];
    if (la <= floor) {
      la = 0;
      le = GridRect{7, 7, 7, 7};
    }
    uint64_t fa = largestempty(r, g.data(), stride, &fe, scratch, floor);
    uint64_t fb = shrinkrect(r, g.data(), stride, &fs);
    uint64_t lb = bruteforce::shrinkrect(r, g.data(), stride, &ls);
    bool same = fa == la && std::memcmp(&fe, &le, sizeof fe) == 0 && fb == lb &&
                std::memcmp(&fs, &ls, sizeof fs) == 0 &&
                isemptyrect(r, g.data(), stride) == bruteforce::isemptyrect(r, g.data(), stride);
    if (!same) {
      std::string text;
      for (uint32_t i = 0; i < rows; i++) {
        text.append(reinterpret_cast<const char*>(g.data()) + i * stride, stride);
        text += '\n';
      }
      FAIL() << "floor " << floor << " grid " << rows << "x" << stride << " rect <" << r.row0 << ","
             << r.col0 << " , " << r.rowend << "," << r.colend << ">\n"
             << text << "largest " << fa << " <" << fe.row0 << "," << fe.col0 << " , " << fe.rowend
             << "," << fe.colend << "> reference " << la << " <" << le.row0 << "," << le.col0
             << " , " << le.rowend << "," << le.colend << ">\nshrunk " << fb << " reference " << lb;
    }
  }
}

}  // namespace
