// The imaging tests' independent side: tiles made, composited and decoded by Pillow through
// imagefixtures.py (run with Debian's /usr/bin/python3), and pixels compared with a tolerance.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "imaging/image.h"
#include "tests/support/testsupport.h"

// Runs imagefixtures.py with the arguments; a failure ends the test with Python's message.
inline void pillow(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", IMAGE_FIXTURES};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = runprogram("/usr/bin/python3", argv, "", "", 300000);
  ASSERT_EQ(r.status, 0) << r.err;
}

// An .rgba file that imagefixtures.py wrote: width and height (big-endian), then RGBA rows.
inline gemftools::Image readraw(const std::string& file) {
  Bytes b = readfile(file);
  gemftools::Image img;
  if (b.size() < 8) return img;
  img.width = rd32(b, 0);
  img.height = rd32(b, 4);
  img.rgba.assign(b.begin() + 8, b.end());
  return img;
}

// Pillow's decoding of an image file.
inline gemftools::Image pillowpixels(const std::string& file) {
  pillow({"raw", file});
  return readraw(file + ".rgba");
}

struct PixelDifference {
  int largest = 0;        // largest difference of a channel, over the pixels compared
  double mean = 0;        // mean difference per channel
  std::string firstover;  // the first pixel beyond the tolerance, described
};

// The channels of two images compared where the expected alpha is not 0 (elsewhere only the alpha,
// as the colour of a transparent pixel does not matter); tolerance is the difference allowed.
inline PixelDifference comparepixels(const gemftools::Image& got, const gemftools::Image& want,
                                     int tolerance) {
  PixelDifference d;
  d.largest = 256;
  if (got.width != want.width || got.height != want.height || got.rgba.size() != want.rgba.size() ||
      want.rgba.size() != size_t{want.width} * want.height * 4) {
    d.firstover = "sizes differ";
    return d;
  }
  d.largest = 0;
  uint64_t sum = 0, count = 0;
  for (uint32_t y = 0; y < want.height; y++) {
    for (uint32_t x = 0; x < want.width; x++) {
      const uint8_t* g = got.pixel(x, y);
      const uint8_t* w = want.pixel(x, y);
      for (size_t k = (w[3] == 0 ? 3 : 0); k < 4; k++) {
        int diff = std::abs(int{g[k]} - int{w[k]});
        sum += static_cast<uint64_t>(diff);
        count++;
        if (diff > d.largest) d.largest = diff;
        if (diff > tolerance && d.firstover.empty())
          d.firstover = printed("pixel %u,%u: got %d,%d,%d,%d, expected %d,%d,%d,%d", x, y, g[0],
                                g[1], g[2], g[3], w[0], w[1], w[2], w[3]);
      }
    }
  }
  d.mean = count == 0 ? 0 : static_cast<double>(sum) / static_cast<double>(count);
  return d;
}

inline gemftools::ImageFormat formatof(const Bytes& b) {
  gemftools::ImageFormat f{};
  EXPECT_TRUE(gemftools::imageformatof(b, f));
  return f;
}
