// The grid index over rectangles that the tile lookup uses to find the ranges holding a position.
#include "core/format/rect_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

using namespace gemftools;

namespace {

TEST(RectIndex, LongThinBoundingBoxKeepsTheGridSmall) {
  std::vector<IndexRect> rects;
  std::mt19937 rng(3);
  for (int i = 0; i < 2000; i++) {
    uint32_t x = static_cast<uint32_t>(rng());
    rects.push_back(IndexRect{x, x, 0, 0});
  }
  rects.push_back(IndexRect{0, 0, 0, 0});
  rects.push_back(IndexRect{UINT32_MAX, UINT32_MAX, 0, 0});
  RectIndex ix;
  buildrectindex(ix, rects);
  EXPECT_LE(ix.cols * ix.rows, 4 * rects.size());
  EXPECT_LE(ix.ids.size(), 16 * rects.size() + (1u << 20));
  for (uint32_t i = 0; i < rects.size(); i++) {
    bool found = false;
    for (uint32_t id : rectcandidates(ix, rects[i].min_x, 0)) found = found || id == i;
    EXPECT_TRUE(found) << i;
  }
}

}  // namespace
