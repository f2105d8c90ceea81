// The largest empty rectangle found from the points of the tiles, against the search over the
// whole grid and the brute-force reference.
#include "core/ranges/grid_sparseempty.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/ranges/grid_largestempty.h"
#include "tests/core/gridfill.h"
#include "tests/core/rangebuilder_bruteforce.h"

using namespace gemftools;

namespace {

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

}  // namespace
