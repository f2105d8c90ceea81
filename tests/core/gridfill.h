// Random occupancy grids for the tests of the grid searches and the range builder, and how much
// fewer iterations their random sweeps make under the sanitizers.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "core/grid_rect.h"
#include "tests/support/testsupport.h"

constexpr int SCALE = SANITIZED ? 4 : 1;  // the sanitizers make every cell access slow

// Fills a grid: plain random at a random density; lattices and mirrored halves, which make many
// equally large empty rectangles; or a few dense blocks on a sparse ground, as maps have.
inline void fillgrid(std::vector<uint8_t>& g, uint32_t rows, uint32_t stride, std::mt19937_64& rng) {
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
        g[i * stride + j] = (i % a == oa && j % b == ob) ? gemftools::GRID_PRESENT : gemftools::GRID_EMPTY;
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
