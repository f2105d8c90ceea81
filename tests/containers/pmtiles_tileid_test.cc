#include "containers/pmtiles/pmtiles_tileid.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/containers/pmtiles_js.h"

using namespace gemftools;

namespace {

// Corners and random positions of zoom levels 0..26 (the decoder's highest), checked against the
// ids the reference decoder gives them, and back.
TEST(PmtilesTileId, AgreesWithTheReferenceDecoder) {
  std::vector<TileKey> positions;
  std::mt19937 rng(23);
  for (uint32_t z = 0; z <= 26; z++) {
    uint32_t last = (uint32_t{1} << z) - 1;
    for (auto [x, y] : {std::pair{0u, 0u}, {last, 0u}, {0u, last}, {last, last}}) {
      positions.emplace_back(z, x, y);
    }
    for (int i = 0; i < 20; i++) positions.emplace_back(z, rng() & last, rng() & last);
  }
  TempDir dir;
  std::string text;
  for (auto [z, x, y] : positions) {
    text += std::to_string(z) + " " + std::to_string(x) + " " + std::to_string(y) + "\n";
  }
  writetext(dir / "positions.txt", text);
  ASSERT_TRUE(installpmtilesjs());
  RunResult r = runprogram("/usr/bin/env", {"/usr/bin/env", "node", PMTILES_JS, NPM_DIR, "--ids",
                                            dir / "positions.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto ids = nlohmann::json::parse(r.out);
  ASSERT_EQ(ids.size(), positions.size());
  for (size_t i = 0; i < positions.size(); i++) {
    auto [z, x, y] = positions[i];
    auto want = ids[i].get<uint64_t>();
    EXPECT_EQ(pmtilesid({z, x, y}), want) << z << "/" << x << "/" << y;
    auto back = pmtilesposition(want);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, (TileId{z, x, y}));
  }
}

// Up to zoom 31, beyond the decoder's range: every id at a level's start and end maps to that
// level's corner positions and back, and the first id past zoom 31 has no position.
TEST(PmtilesTileId, LevelsUpTo31BothWays) {
  std::mt19937 rng(31);
  for (uint32_t z = 0; z <= PMTILES_MAX_ZOOM; z++) {
    uint64_t first = pmtileszoomstart(z);
    uint64_t last = pmtileszoomstart(z + 1) - 1;
    EXPECT_EQ(pmtilesposition(first), (TileId{z, 0, 0}));
    EXPECT_EQ(pmtilesid({z, 0, 0}), first);
    auto end = pmtilesposition(last);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->zoom, z);
    EXPECT_EQ(pmtilesid(*end), last);
    uint32_t mask = static_cast<uint32_t>((uint64_t{1} << z) - 1);
    for (int i = 0; i < 50; i++) {
      TileId p{z, static_cast<uint32_t>(rng()) & mask, static_cast<uint32_t>(rng()) & mask};
      EXPECT_EQ(pmtilesposition(pmtilesid(p)), p);
    }
  }
  EXPECT_FALSE(pmtilesposition(pmtileszoomstart(PMTILES_MAX_ZOOM + 1)));
  EXPECT_FALSE(pmtilesposition(UINT64_MAX));
}

}  // namespace
