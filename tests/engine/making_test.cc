// Tiles a combination makes: blends of a transparent overlay over the map below, and overviews of
// the levels an input lacks. Checked position by position, pixels against a compositing and an
// averaging computed here from the decoded tiles.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/combine.h"
#include "imaging/image.h"
#include "tests/support/mbtilesdb.h"
#include "tests/support/testsupport.h"

using namespace gemftools;

namespace {

// A 256x256 tile of one colour and alpha (PNG), or JPEG.
Bytes solid(uint8_t r, uint8_t g, uint8_t b, uint8_t a, ImageFormat f = ImageFormat::png) {
  Image img;
  img.width = img.height = 256;
  img.rgba.resize(256 * 256 * 4);
  for (size_t i = 0; i < img.rgba.size(); i += 4) {
    img.rgba[i] = r;
    img.rgba[i + 1] = g;
    img.rgba[i + 2] = b;
    img.rgba[i + 3] = a;
  }
  EncodeSettings e;
  e.format = f;
  auto out = encodeimage(img, e);
  return std::get<std::vector<uint8_t>>(out);
}

Image decoded(const Bytes& b) {
  auto r = decodeimage(b);
  EXPECT_TRUE(std::holds_alternative<Image>(r));
  return std::holds_alternative<Image>(r) ? std::get<Image>(r) : Image{};
}

std::string mbtiles(const TempDir& dir, const std::string& name,
                    const std::map<TileKey, Bytes>& tiles) {
  std::vector<MbtRow> rows;
  for (const auto& [k, v] : tiles) rows.push_back(mbtrow(k, v));
  makembtiles(dir / name, MbtBuild(rows));
  return dir / name;
}

std::map<TileKey, Bytes> run(CombineSettings s, CombineReport* report = nullptr) {
  NoProgress progress;
  auto r = combinetilesets(s, progress);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  if (r && report) *report = r.value();
  return parsegemf(s.output.substr(0, s.output.size() - 5)).firsttile;
}

TEST(Making, BlendCompositesTransparentOverlaysAndLetsOpaqueOnesReplace) {
  TempDir dir;
  const Bytes base = solid(200, 40, 40, 255), jpegbase = solid(10, 200, 10, 255, ImageFormat::jpeg);
  const Bytes half = solid(0, 0, 255, 128), opaque = solid(9, 9, 9, 255);
  // Base at (5, 0..3); the overlay over (5, 0) transparent, (5, 1) opaque, (5, 2) transparent over
  // a JPEG, (5, 4) alone.
  std::map<TileKey, Bytes> lower = {
      {{5, 0, 0}, base}, {{5, 0, 1}, base}, {{5, 0, 2}, jpegbase}, {{5, 0, 3}, base}};
  std::map<TileKey, Bytes> upper = {
      {{5, 0, 0}, half}, {{5, 0, 1}, opaque}, {{5, 0, 2}, half}, {{5, 0, 4}, half}};
  CombineSettings s;
  s.inputs = {mbtiles(dir, "base.mbtiles", lower), mbtiles(dir, "overlay.mbtiles", upper)};
  s.inputoptions = {InputOptions{}, InputOptions{{}, OverlapRule::blend}};
  s.output = dir / "out.gemf";
  CombineReport report;
  auto got = run(s, &report);
  EXPECT_EQ(report.blended, 2u);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got.at({5, 0, 1}), opaque);
  EXPECT_EQ(got.at({5, 0, 3}), base);
  EXPECT_EQ(got.at({5, 0, 4}), half);
  // a = 128/255 over opaque: colour = over * a + under * (1 - a), alpha 255.
  auto expect = [](const Image& img, double r, double g, double b) {
    const double a = 128 / 255.0;
    const uint8_t* p = img.pixel(100, 100);
    EXPECT_NEAR(p[0], r * (1 - a), 1.0);
    EXPECT_NEAR(p[1], g * (1 - a), 1.0);
    EXPECT_NEAR(p[2], 255 * a + b * (1 - a), 1.0);
    EXPECT_EQ(p[3], 255);
  };
  Image over = decoded(got.at({5, 0, 0}));
  expect(over, 200, 40, 40);
  Image overjpeg = decoded(got.at({5, 0, 2}));
  Image jpeg = decoded(jpegbase);
  const uint8_t* j = jpeg.pixel(100, 100);
  expect(overjpeg, j[0], j[1], j[2]);
}

TEST(Making, OverviewsFillMissingLevelsFromTheFourTilesBelow) {
  TempDir dir;
  // Zoom 4 tiles at columns 0..3, rows 0..1, each a colour; zoom 2 holds one tile already.
  std::map<TileKey, Bytes> tiles;
  auto colour = [](uint32_t x, uint32_t y) {
    return std::array<uint8_t, 4>{uint8_t(40 * x), uint8_t(100 + 50 * y), 30,
                                  uint8_t(x == 3 ? 0 : 255)};
  };
  for (uint32_t x = 0; x < 4; x++)
    for (uint32_t y = 0; y < 2; y++) {
      auto c = colour(x, y);
      tiles[{4, x, y}] = solid(c[0], c[1], c[2], c[3]);
    }
  const Bytes existing = solid(1, 2, 3, 255);
  tiles[{2, 0, 0}] = existing;
  CombineSettings s;
  s.inputs = {mbtiles(dir, "in.mbtiles", tiles)};
  s.output = dir / "out.gemf";
  s.overviews = 1;
  CombineReport report;
  auto got = run(s, &report);
  // Zoom 3: (0,0) from (0..1, 0..1) and (1,0) from (2..3, 0..1); zoom 2 kept; zoom 1 from zoom 2.
  EXPECT_EQ(report.overviewtiles, 3u);
  ASSERT_EQ(got.count({3, 0, 0}), 1u);
  ASSERT_EQ(got.count({3, 1, 0}), 1u);
  EXPECT_EQ(got.at({2, 0, 0}), existing);
  ASSERT_EQ(got.count({1, 0, 0}), 1u);
  EXPECT_EQ(got.count({0, 0, 0}), 0u);
  // Each quarter of the parent is the alpha-weighted mean of its child's pixels.
  Image p = decoded(got.at({3, 1, 0}));
  for (uint32_t q = 0; q < 4; q++) {
    auto c = colour(2 + q % 2, q / 2);
    const uint8_t* px = p.pixel((q % 2) * 128 + 64, (q / 2) * 128 + 64);
    EXPECT_EQ(px[3], c[3]) << q;
    if (c[3] != 0) {
      for (size_t k = 0; k < 3; k++) EXPECT_NEAR(px[k], c[k], 1.0) << q;
    }
  }
  // The lower half of the zoom 1 parent is empty (no tiles below it): transparent.
  Image top = decoded(got.at({1, 0, 0}));
  EXPECT_EQ(top.pixel(10, 200)[3], 0);
  EXPECT_EQ(top.pixel(10, 10)[3], 255);
}

// Several levels made, each from the level made before it: every made tile is the average of the
// four tiles below it as the output stores them (alpha-weighted, rounded half up, computed here),
// exactly for PNG and WebP, within the loss of one more JPEG encoding for JPEG; and the map is the
// same however the threads share the work: whole subtrees from the pixels just made, joined into
// their parents by one thread or by four, or a level made from the tiles stored (sixteen). Tiles
// of zooms 4 and 5 that the input has are kept, the made tiles below them are made all the same,
// and the made tile above the one of zoom 5 takes it among its children.
TEST(Making, OverviewsOfSeveralLevelsAverageTheTilesBelowThemWhateverTheThreads) {
  for (ImageFormat f : {ImageFormat::png, ImageFormat::webp, ImageFormat::jpeg}) {
    SCOPED_TRACE(static_cast<int>(f));
    const bool jpeg = f == ImageFormat::jpeg;
    TempDir dir;
    std::map<TileKey, Bytes> tiles;
    for (uint32_t x = 0; x < 32; x++)
      for (uint32_t y = 0; y < 32; y++) {
        // 64 x 64 tiles of shades, some with transparent and translucent parts.
        Image img;
        img.width = img.height = 64;
        img.rgba.resize(64 * 64 * 4);
        for (uint32_t py = 0; py < 64; py++)
          for (uint32_t px = 0; px < 64; px++) {
            uint8_t* o = img.pixel(px, py);
            o[0] = static_cast<uint8_t>(x * 4 + px);
            o[1] = static_cast<uint8_t>(y * 4 + py);
            o[2] = static_cast<uint8_t>(90 + (px + py) / 2 + x);
            o[3] = (x + y) % 3 != 0 ? 255 : static_cast<uint8_t>(px < 20 ? 0 : 4 * py);
            if (jpeg) {
              // JPEG: opaque grey, smooth across tiles, so that encoding loses little.
              o[0] = o[1] = o[2] = static_cast<uint8_t>(40 + (64 * (x + y) + px + py) / 20);
              o[3] = 255;
            }
          }
        EncodeSettings e;
        e.format = f;
        tiles[{7, x, y}] = std::get<Bytes>(encodeimage(img, e));
      }
    const Bytes existing = tiles[{7, 0, 0}];
    tiles[{4, 1, 1}] = existing;
    tiles[{5, 6, 6}] = tiles[{7, 1, 1}];
    std::map<uint32_t, std::map<TileKey, Bytes>> got;
    const std::string input = mbtiles(dir, "in.mbtiles", tiles);
    for (uint32_t threads : {1u, 4u, 16u}) {
      CombineSettings s;
      s.inputs = {input};
      s.output = dir / ("out" + std::to_string(threads) + ".gemf");
      s.overviews = 2;
      s.threads = threads;
      CombineReport report;
      got[threads] = run(s, &report);
      // Zoom 6: 256; zoom 5: 64 less the one kept; zoom 4: 16 less the one kept; zoom 3: 4;
      // zoom 2: 1.
      EXPECT_EQ(report.overviewtiles, 339u);
    }
    EXPECT_TRUE(got[1] == got[4]);
    EXPECT_TRUE(got[1] == got[16]);
    const std::map<TileKey, Bytes>& out = got[1];
    EXPECT_EQ(out.at({4, 1, 1}), existing);
    uint64_t checked = 0;
    for (const auto& [k, bytes] : out) {
      auto [z, x, y] = k;
      if (tiles.count(k) != 0) continue;
      ImageFormat madeformat{};
      ASSERT_TRUE(imageformatof(bytes, madeformat));
      ASSERT_EQ(madeformat, f);
      const Image made = decoded(bytes);
      std::array<Image, 4> kids;
      std::array<bool, 4> has{};
      for (uint32_t q = 0; q < 4; q++) {
        auto it = out.find({z + 1, 2 * x + q % 2, 2 * y + q / 2});
        if (it == out.end()) continue;
        kids[q] = decoded(it->second);
        has[q] = true;
      }
      int largest = 0;
      double sum = 0;
      for (uint32_t py = 0; py < 64; py++)
        for (uint32_t px = 0; px < 64; px++) {
          const uint32_t q = (py >= 32 ? 2u : 0u) + (px >= 32 ? 1u : 0u);
          uint32_t want[4] = {jpeg ? 255u : 0u, jpeg ? 255u : 0u, jpeg ? 255u : 0u,
                              jpeg ? 255u : 0u};
          if (has[q]) {
            uint32_t c[3] = {0, 0, 0}, a = 0;
            for (uint32_t d = 0; d < 4; d++) {
              const uint8_t* k4 = kids[q].pixel(2 * (px % 32) + d % 2, 2 * (py % 32) + d / 2);
              a += k4[3];
              for (int ch = 0; ch < 3; ch++) c[ch] += uint32_t{k4[ch]} * k4[3];
            }
            for (int ch = 0; ch < 3; ch++) want[ch] = a == 0 ? 0 : (2 * c[ch] + a) / (2 * a);
            want[3] = (2 * a + 4) / 8;
          }
          const uint8_t* m = made.pixel(px, py);
          for (int ch = 0; ch < 4; ch++) {
            // The colour of a wholly transparent pixel is no part of the picture.
            if (ch < 3 && want[3] == 0) continue;
            const int d = std::abs(int(m[ch]) - int(want[ch]));
            largest = std::max(largest, d);
            sum += d;
          }
        }
      if (jpeg) {
        EXPECT_LE(largest, 3) << z << "/" << x << "/" << y;
        EXPECT_LT(sum / (64 * 64 * 4), 0.3) << z << "/" << x << "/" << y;
      } else {
        EXPECT_EQ(largest, 0) << z << "/" << x << "/" << y;
      }
      checked++;
    }
    EXPECT_EQ(checked, 339u);
  }
}

}  // namespace
