// Random occupancy grids for the tests of the grid searches and the range builder (as cells, and as
// cells with the points of their tiles), and how much fewer iterations their random sweeps make
// under the sanitizers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/ranges/grid_points.h"
#include "core/ranges/grid_rect.h"
#include "tests/support/testsupport.h"

constexpr int SCALE = SANITIZED ? 4 : 1;  // the sanitizers make every cell access slow

// Fills a grid: plain random at a random density; lattices and mirrored halves, which make many
// equally large empty rectangles; or a few dense blocks on a sparse ground, as maps have.
inline void fillgrid(std::vector<uint8_t>& g, uint32_t rows, uint32_t stride,
                     std::mt19937_64& rng) {
  static const uint32_t permille[] = {0, 20, 80, 150, 300, 500, 700, 900, 1000};
  const auto kind = static_cast<uint32_t>(rng() % 5);
  uint32_t p = permille[rng() % 9];
  for (uint32_t i = 0; i < rows; i++)
    for (uint32_t j = 0; j < stride; j++) {
      bool present = rng() % 1000 < p;
      g[i * stride + j] = present ? gemftools::GRID_PRESENT : gemftools::GRID_EMPTY;
    }
  if (kind == 1) {  // a lattice of tiles
    uint32_t a = 1 + static_cast<uint32_t>(rng() % 4), b = 1 + static_cast<uint32_t>(rng() % 4);
    uint32_t oa = static_cast<uint32_t>(rng() % a), ob = static_cast<uint32_t>(rng() % b);
    for (uint32_t i = 0; i < rows; i++)
      for (uint32_t j = 0; j < stride; j++)
        g[i * stride + j] =
            (i % a == oa && j % b == ob) ? gemftools::GRID_PRESENT : gemftools::GRID_EMPTY;
  } else if (kind == 2) {  // mirrored across the rows and the columns
    for (uint32_t i = 0; i < rows; i++)
      for (uint32_t j = 0; j < stride; j++) {
        uint32_t si = i < rows - 1 - i ? i : rows - 1 - i;
        uint32_t sj = j < stride - 1 - j ? j : stride - 1 - j;
        g[i * stride + j] = g[si * stride + sj];
      }
  } else if (kind == 3) {  // dense blocks
    for (auto& c : g) c = rng() % 100 == 0 ? gemftools::GRID_PRESENT : gemftools::GRID_EMPTY;
    for (uint64_t n = 1 + rng() % 3; n > 0; n--) {
      uint32_t i0 = static_cast<uint32_t>(rng() % rows), j0 = static_cast<uint32_t>(rng() % stride);
      uint32_t i1 = i0 + 1 + static_cast<uint32_t>(rng() % (rows - i0));
      uint32_t j1 = j0 + 1 + static_cast<uint32_t>(rng() % (stride - j0));
      for (uint32_t i = i0; i < i1; i++)
        for (uint32_t j = j0; j < j1; j++)
          if (rng() % 10 != 0) g[i * stride + j] = gemftools::GRID_PRESENT;
    }
  }
}

struct Grid {
  uint32_t rows = 0, cols = 0;
  std::vector<uint8_t> cells;  // gemftools::GRID_PRESENT or gemftools::GRID_EMPTY, x-major
  std::vector<gemftools::GridPoint> points;
};

inline uint32_t below(std::mt19937_64& rng, uint32_t n) { return static_cast<uint32_t>(rng() % n); }

// A subset of 0..n-1 in order: each index with probability 1/every, or spaced by `step` (bands of
// width 1 between them when step is 2).
inline std::vector<uint32_t> someof(std::mt19937_64& rng, uint32_t n, uint32_t every,
                                    uint32_t step) {
  std::vector<uint32_t> out;
  uint32_t start = below(rng, step);
  for (uint32_t i = start; i < n; i += step) {
    if (step > 1 || below(rng, every) == 0) out.push_back(i);
  }
  return out;
}

inline Grid makegrid(std::mt19937_64& rng, uint32_t rows, uint32_t cols) {
  Grid g;
  g.rows = rows;
  g.cols = cols;
  g.cells.assign(size_t{rows} * cols, gemftools::GRID_EMPTY);
  auto set = [&](uint32_t r, uint32_t c) {
    g.cells[size_t{r} * cols + c] = gemftools::GRID_PRESENT;
  };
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
      std::fill(g.cells.begin(), g.cells.end(), gemftools::GRID_PRESENT);
      const uint32_t holes = below(rng, 1 + rows * cols / 4);
      for (uint32_t k = 0; k < holes; k++) g.cells[below(rng, rows * cols)] = gemftools::GRID_EMPTY;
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
      if (g.cells[size_t{r} * cols + c] == gemftools::GRID_PRESENT) g.points.push_back({r, c});
  return g;
}

inline std::vector<gemftools::GridPoint> pointsin(const Grid& g, const gemftools::GridRect& r) {
  std::vector<gemftools::GridPoint> out;
  for (const gemftools::GridPoint& p : g.points)
    if (gemftools::pointin(p, r)) out.push_back(p);
  return out;
}

inline std::string show(const Grid& g) {
  std::string text;
  for (uint32_t r = 0; r < g.rows; r++) {
    text.append(reinterpret_cast<const char*>(g.cells.data()) + size_t{r} * g.cols, g.cols);
    text += '\n';
  }
  return text;
}

inline std::string show(uint64_t area, const gemftools::GridRect& e) {
  return std::to_string(area) + " <" + std::to_string(e.row0) + "," + std::to_string(e.col0) +
         " , " + std::to_string(e.rowend) + "," + std::to_string(e.colend) + ">";
}
