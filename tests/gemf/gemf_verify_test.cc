// gemf verify end to end, the built program as a user runs it: the statuses of a clean map, of one
// with warnings only (a split map of Mapmeld's layout), of a damaged one and of a file that cannot
// be read; the JSON object; the split maps that gemf combine writes verify clean.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/solidpng.h"
#include "tests/support/testsupport.h"

namespace {

const std::string GEMF = GEMF_PATH;

void be64at(Bytes& m, uint64_t at, uint64_t v) {
  for (int k = 0; k < 8; k++)
    m[at + static_cast<uint64_t>(k)] = static_cast<uint8_t>(v >> (56 - 8 * k));
}

GemfBuild realbuild() {
  GemfBuild b;
  b.ranges = {{5, 0, 5, 0, 3}};
  for (uint32_t x = 0; x <= 5; x++)
    for (uint32_t y = 0; y <= 3; y++)
      b.tiles[{5, x, y}] = solidpng(static_cast<uint8_t>(x * 40), static_cast<uint8_t>(y * 60), 9);
  return b;
}

TEST(GemfVerify, StatusesTextAndJson) {
  TempDir dir;
  GemfBuild b = realbuild();
  Bytes map = buildgemf(b);
  writefile(dir / "clean.gemf", map);
  RunResult clean = runin(dir.path, GEMF, {"verify", "clean.gemf", "--decode"});
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_NE(clean.out.find("24 decoded"), std::string::npos) << clean.out;
  EXPECT_NE(clean.out.find("summary: 0 faults, 0 warnings: clean"), std::string::npos);

  // Cut where the third tile begins: osmdroid cannot read that tile; nothing else is wrong.
  uint64_t third = rd64(map, 12 + 8 + 12 + 4 + 32 + 2 * 12);
  writesplit(dir / "warn", map, {third});
  RunResult warn = runin(dir.path, GEMF, {"verify", "--json", "warn.gemf"});
  EXPECT_EQ(warn.status, 6) << warn.out << warn.err;
  nlohmann::json j = nlohmann::json::parse(warn.out);
  EXPECT_EQ(j["status"], "warnings");
  ASSERT_EQ(j["findings"].size(), 1u);
  EXPECT_EQ(j["findings"][0]["kind"], "osmdroid-split-start");
  EXPECT_EQ(j["findings"][0]["reader"], "osmdroid");
  EXPECT_EQ(j["findings"][0]["offset"], 0);
  EXPECT_EQ(j["findings"][0]["zoom"], 5);
  EXPECT_EQ(j["files"].size(), 2u);

  Bytes bad = map;
  bad[third + 30] ^= 1;
  writefile(dir / "bad.gemf", bad);
  RunResult faults = runin(dir.path, GEMF, {"verify", "bad.gemf"});
  EXPECT_EQ(faults.status, 7) << faults.out;
  EXPECT_NE(faults.out.find("fault png-crc"), std::string::npos) << faults.out;
  EXPECT_NE(faults.out.find("tile 5/0/2"), std::string::npos) << faults.out;

  RunResult none = runin(dir.path, GEMF, {"verify", "none.mbtiles"});
  EXPECT_EQ(none.status, 3);
  RunResult wrong = runin(dir.path, GEMF, {"verify", "clean.gemf", "--limit", "x"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_NE(wrong.err.find("--limit"), std::string::npos) << wrong.err;
}

TEST(GemfVerify, SplitOutputOfCombineIsClean) {
  TempDir dir;
  writefile(dir / "in.gemf", buildgemf(realbuild()));
  RunResult c =
      runin(dir.path, GEMF, {"combine", "in.gemf", "-o", "out.gemf", "--split-size", "300K", "-q"});
  ASSERT_EQ(c.status, 0) << c.err;
  ASSERT_TRUE(exists(dir / "out.gemf-1"));
  RunResult v = runin(dir.path, GEMF, {"verify", "out.gemf"});
  EXPECT_EQ(v.status, 0) << v.out;
}

// A map whose first range's entries point past its end: convert --skip-bad copies every other
// tile into a sound map and says how many were lost; without it the conversion fails.
TEST(GemfVerify, ConvertSkipBadKeepsEveryReadableTile) {
  TempDir dir;
  GemfBuild b = realbuild();
  b.ranges.push_back({6, 10, 12, 20, 21});
  for (uint32_t x = 10; x <= 12; x++)
    for (uint32_t y = 20; y <= 21; y++)
      b.tiles[{6, x, y}] = solidpng(1, static_cast<uint8_t>(x), static_cast<uint8_t>(y));
  Bytes map = buildgemf(b);
  uint64_t entries = 12 + 8 + 12 + 4 + 64;  // the first entry, after two range records
  for (uint64_t k : {1u, 5u, 6u}) be64at(map, entries + 12 * k, map.size() + 7);
  writefile(dir / "bad.gemf", map);
  RunResult v = runin(dir.path, GEMF, {"verify", "bad.gemf"});
  EXPECT_EQ(v.status, 7) << v.out;
  RunResult plain = runin(dir.path, GEMF, {"convert", "bad.gemf", "plain.gemf"});
  EXPECT_EQ(plain.status, 3) << plain.err;
  EXPECT_FALSE(exists(dir / "plain.gemf"));
  RunResult c = runin(dir.path, GEMF, {"convert", "--skip-bad", "bad.gemf", "good.gemf", "-q"});
  EXPECT_EQ(c.status, 5) << c.err;
  EXPECT_NE(c.err.find("3 tiles of bad.gemf lost"), std::string::npos) << c.err;
  RunResult again = runin(dir.path, GEMF, {"verify", "good.gemf"});
  EXPECT_EQ(again.status, 0) << again.out;
  std::map<TileKey, Bytes> want = b.tiles;
  for (const TileKey& k : {TileKey{5, 0, 1}, TileKey{5, 1, 1}, TileKey{5, 1, 2}}) want.erase(k);
  EXPECT_EQ(parsegemf(dir / "good").firsttile, want);
}

}  // namespace
