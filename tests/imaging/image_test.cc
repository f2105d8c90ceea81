// The codecs of imaging/image: which tiles are opaque, which bytes are refused, and encoding then
// decoding in every format, each checked against images that Pillow made or decodes.
#include "imaging/image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "tests/imaging/pillow.h"
#include "tests/support/testsupport.h"

using namespace gemftools;

namespace {

// The files of imagefixtures.py's opacity cases, made once for the whole binary.
class ImageFiles : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir;
    pillow({"opaque", dir->path});
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static Bytes file(const std::string& name) { return readfile(*dir / name); }
  static TempDir* dir;
};
TempDir* ImageFiles::dir = nullptr;

TEST_F(ImageFiles, OpacityOfEachKindOfTile) {
  struct Case {
    const char* file;
    bool opaque;
  };
  const Case cases[] = {
      {"rgb.png", true},
      {"rgba_all255.png", true},
      {"rgba_onetransparent.png", false},
      {"rgba_halftransparent.png", false},
      {"grey.png", true},
      {"greyalpha_all255.png", true},
      {"greyalpha_onetransparent.png", false},
      {"palette.png", true},
      {"palette_trns.png", false},
      // tRNS makes an entry transparent that no pixel uses.
      {"palette_trns_unused.png", true},
      {"grey_trns.png", false},
      {"rgb16.png", true},
      {"rgb16_trns.png", false},
      {"rgba16_opaque.png", true},
      {"rgba16_onetransparent.png", false},
      {"photo.jpg", true},
      {"grey.jpg", true},
      {"lossy_rgb.webp", true},
      {"lossy_onetransparent.webp", false},
      {"lossless_rgb.webp", true},
      {"lossless_all255.webp", true},
      {"lossless_onetransparent.webp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Bytes b = file(c.file);
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(isopaque(b), c.opaque);
    // The decoded pixels agree, and agree with Pillow's.
    ImageResult<Image> img = decodeimage(b);
    ASSERT_TRUE(std::holds_alternative<Image>(img)) << std::get<ImageError>(img).message;
    EXPECT_EQ(opaquepixels(std::get<Image>(img)), c.opaque);
    Image theirs = pillowpixels(*dir / c.file);
    // Pillow applies no tRNS of a 16-bit image: its alpha is compared here by isopaque alone.
    bool pillowalpha = std::string(c.file) != "rgb16_trns.png";
    Image ours = std::get<Image>(img);
    if (!pillowalpha)
      for (size_t i = 3; i < ours.rgba.size(); i += 4) ours.rgba[i] = 255;
    PixelDifference d = comparepixels(ours, theirs, 0);
    EXPECT_EQ(d.largest, 0) << d.firstover;
  }
}

// A lossless WebP says in its header whether alpha is used, as a hint only: the decoder keeps the
// pixels' alpha whatever it says.
TEST_F(ImageFiles, ALosslessWebPWhoseHeaderSaysNoAlphaIsDecodedToTell) {
  Bytes webp = file("lossless_onetransparent.webp");
  ASSERT_EQ(std::memcmp(&webp[12], "VP8L", 4), 0);
  ASSERT_NE(webp[24] & 0x10, 0);
  webp[24] &= static_cast<uint8_t>(~0x10);
  ImageResult<Image> img = decodeimage(webp);
  ASSERT_TRUE(std::holds_alternative<Image>(img));
  EXPECT_FALSE(opaquepixels(std::get<Image>(img)));
  EXPECT_FALSE(isopaque(webp));
}

TEST_F(ImageFiles, BytesThatAreNoImageAreNotOpaque) {
  for (const std::string& text :
       {std::string(""), std::string("hello"), std::string("GIF89a\x01\x00\x01\x00", 10)}) {
    Bytes b(text.begin(), text.end());
    EXPECT_FALSE(isopaque(b)) << text;
  }
}

Bytes cut(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

Bytes flipped(Bytes b, size_t at) {
  b.at(at) ^= 0x01;
  return b;
}

// The offset of a PNG chunk's type (its data begins 4 bytes later).
size_t pngchunk(const Bytes& b, const char* type) {
  for (size_t at = 8; at + 8 <= b.size(); at += 12 + rd32(b, at))
    if (std::memcmp(&b[at + 4], type, 4) == 0) return at + 4;
  ADD_FAILURE() << "no " << type << " chunk";
  return 0;
}

TEST_F(ImageFiles, DamagedOrOversizedBytesAreRefused) {
  Bytes png = file("rgba_onetransparent.png"), jpeg = file("photo.jpg"),
        webp = file("lossless_onetransparent.webp"), lossy = file("lossy_rgb.webp");
  const size_t idat = pngchunk(png, "IDAT");
  const uint32_t idatlen = rd32(png, idat - 4);
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"text", {'h', 'e', 'l', 'l', 'o'}},
      {"a PNG signature alone", cut(png, 8)},
      {"a PNG cut after its header", cut(png, idat - 4)},
      {"a PNG cut in its image data", cut(png, idat + 4 + idatlen / 2)},
      {"a PNG cut in its image data's CRC", cut(png, idat + 4 + idatlen + 2)},
      {"a PNG without its end", cut(png, png.size() - 12)},
      {"a PNG whose header's CRC is wrong", flipped(png, 8 + 4 + 4 + 13)},
      {"a PNG whose image data's CRC is wrong", flipped(png, idat + 4 + idatlen)},
      {"a PNG with a byte of its image data changed", flipped(png, idat + 4 + idatlen / 2)},
      {"a PNG wider than the limit", file("wide4097.png")},
      {"a JPEG cut in half", cut(jpeg, jpeg.size() / 2)},
      {"a JPEG of its header alone", cut(jpeg, 200)},
      {"a JPEG wider than the limit", file("wide4097.jpg")},
      {"a lossless WebP cut in half", cut(webp, webp.size() / 2)},
      {"a lossy WebP cut in half", cut(lossy, lossy.size() / 2)},
      {"a WebP of its header alone", cut(webp, 12)},
      {"a WebP wider than the limit", file("wide4097.webp")},
  };
  for (const Case& c : cases) {
    ImageResult<Image> img = decodeimage(c.bytes);
    ASSERT_TRUE(std::holds_alternative<ImageError>(img)) << c.what << " was decoded";
    EXPECT_FALSE(std::get<ImageError>(img).message.empty()) << c.what;
  }
  // The largest side that is taken.
  for (const char* name : {"wide4096.png", "wide4096.jpg", "wide4096.webp"}) {
    ImageResult<Image> img = decodeimage(file(name));
    ASSERT_TRUE(std::holds_alternative<Image>(img)) << name;
    EXPECT_EQ(std::get<Image>(img).width, 4096u) << name;
  }
}

// Random colours and alphas (a quarter of the pixels transparent, a quarter opaque), or, for lossy
// formats, opaque gradients.
Image testimage(uint32_t w, uint32_t h, bool smooth, uint32_t seed) {
  std::mt19937 rng(seed);
  Image img;
  img.width = w;
  img.height = h;
  img.rgba.resize(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; y++) {
    for (uint32_t x = 0; x < w; x++) {
      uint8_t* p = img.pixel(x, y);
      if (smooth) {
        p[0] = static_cast<uint8_t>(x * 255 / w);
        p[1] = static_cast<uint8_t>(y * 255 / h);
        p[2] = static_cast<uint8_t>((x + y) * 255 / (w + h));
        p[3] = 255;
        continue;
      }
      for (size_t k = 0; k < 3; k++) p[k] = static_cast<uint8_t>(rng());
      uint32_t kind = rng() % 4;
      p[3] = kind == 0 ? 0 : kind == 1 ? 255 : static_cast<uint8_t>(rng());
    }
  }
  return img;
}

TEST(ImageCodecs, EncodedTilesDecodeToTheirPixels) {
  struct Case {
    const char* what;
    EncodeSettings settings;
    bool smooth;     // opaque gradients: what lossy formats keep nearly exactly
    int tolerance;   // per channel
    double meanmax;  // mean difference per channel
  };
  const Case cases[] = {
      {"PNG with alpha", {ImageFormat::png, 85, true}, false, 0, 0},
      {"opaque PNG", {ImageFormat::png, 85, true}, true, 0, 0},
      {"lossless WebP", {ImageFormat::webp, 85, true}, false, 0, 0},
      {"lossy WebP", {ImageFormat::webp, 90, false}, true, 24, 2.5},
      {"JPEG", {ImageFormat::jpeg, 90, true}, true, 12, 1.5},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A side that is no multiple of the JPEG blocks.
    Image img = testimage(250, 131, c.smooth, 7);
    ImageResult<Bytes> enc = encodeimage(img, c.settings);
    ASSERT_TRUE(std::holds_alternative<Bytes>(enc)) << std::get<ImageError>(enc).message;
    const Bytes& bytes = std::get<Bytes>(enc);
    EXPECT_EQ(formatof(bytes), c.settings.format);
    EXPECT_EQ(isopaque(bytes), opaquepixels(img));
    ImageResult<Image> back = decodeimage(bytes);
    ASSERT_TRUE(std::holds_alternative<Image>(back)) << std::get<ImageError>(back).message;
    PixelDifference ours = comparepixels(std::get<Image>(back), img, c.tolerance);
    EXPECT_LE(ours.largest, c.tolerance) << ours.firstover;
    EXPECT_LE(ours.mean, c.meanmax);
    // Pillow reads the same pixels.
    writefile(dir / "tile", bytes);
    PixelDifference theirs = comparepixels(pillowpixels(dir / "tile"), img, c.tolerance);
    EXPECT_LE(theirs.largest, c.tolerance) << theirs.firstover;
    EXPECT_LE(theirs.mean, c.meanmax);
  }
}

TEST(ImageCodecs, ImagesOfNoValidSizeAreNotEncoded) {
  Image empty;
  Image wrong = testimage(8, 8, false, 1);
  wrong.rgba.pop_back();
  Image wide = testimage(MAX_IMAGE_SIDE + 1, 1, false, 1);
  for (ImageFormat f : {ImageFormat::png, ImageFormat::jpeg, ImageFormat::webp}) {
    for (const Image* img : {&empty, &wrong, &wide}) {
      ImageResult<Bytes> enc = encodeimage(*img, {f, 85, true});
      EXPECT_TRUE(std::holds_alternative<ImageError>(enc));
    }
  }
}

}  // namespace
