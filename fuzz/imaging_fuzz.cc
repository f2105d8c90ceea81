// Fuzzes the tile image codecs and the tiles made from tiles, on arbitrary bytes:
//   - the whole input decoded and told opaque or not: a decoded image has a valid size and its
//     pixels, and isopaque agrees with them; it encodes as PNG and decodes back to the same pixels;
//   - the first half blended over the second half: an upper tile that is kept comes back unchanged,
//     a blend is a PNG of the upper tile's size;
//   - the four quarters as the children of an overview: a parent decodes to the children's size.
// Outcomes may be errors anywhere, never a crash, a read out of bounds or a broken property.
//
// The seeds (fuzz/corpus/imaging) were made with Pillow: 8 x 8 PNG (RGB, RGBA, palette with tRNS,
// grey with alpha), JPEG and WebP (lossy, lossless) tiles alone, two of one kind each padded to the
// same length (for the blend), and four (for the overview).
#include <cstring>
#include <span>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "imaging/compose.h"
#include "imaging/image.h"

using namespace gemftools;

namespace {

void checkdecoded(std::span<const uint8_t> bytes) {
  ImageResult<Image> img = decodeimage(bytes);
  bool opaque = isopaque(bytes);
  const Image* i = std::get_if<Image>(&img);
  if (i == nullptr) return;
  FUZZ_CHECK(i->width > 0 && i->height > 0 && i->width <= MAX_IMAGE_SIDE &&
             i->height <= MAX_IMAGE_SIDE);
  FUZZ_CHECK(i->rgba.size() == size_t{i->width} * i->height * 4);
  FUZZ_CHECK(opaque == opaquepixels(*i));
  ImageResult<std::vector<uint8_t>> png = encodeimage(*i, {});
  FUZZ_CHECK(std::holds_alternative<std::vector<uint8_t>>(png));
  const auto& encoded = std::get<std::vector<uint8_t>>(png);
  FUZZ_CHECK(isopaque(encoded) == opaque);
  ImageResult<Image> back = decodeimage(encoded);
  FUZZ_CHECK(std::holds_alternative<Image>(back));
  const Image& b = std::get<Image>(back);
  FUZZ_CHECK(b.width == i->width && b.height == i->height && b.rgba == i->rgba);
}

void checkblend(std::span<const uint8_t> upper, std::span<const uint8_t> lower) {
  ImageResult<BlendOutcome> r = blendtiles(upper, lower, {});
  const BlendOutcome* out = std::get_if<BlendOutcome>(&r);
  if (out == nullptr) return;
  if (!out->blended) {
    FUZZ_CHECK(out->bytes.size() == upper.size() &&
               (upper.empty() || std::memcmp(out->bytes.data(), upper.data(), upper.size()) == 0));
    return;
  }
  ImageFormat f{};
  FUZZ_CHECK(imageformatof(out->bytes, f) && f == ImageFormat::png);
  ImageResult<Image> made = decodeimage(out->bytes);
  ImageResult<Image> top = decodeimage(upper);
  FUZZ_CHECK(std::holds_alternative<Image>(made) && std::holds_alternative<Image>(top));
  FUZZ_CHECK(std::get<Image>(made).width == std::get<Image>(top).width &&
             std::get<Image>(made).height == std::get<Image>(top).height);
}

void checkoverview(std::span<const uint8_t> bytes) {
  const size_t q = bytes.size() / 4;
  std::array<std::span<const uint8_t>, 4> children;
  for (size_t i = 0; i < 4; i++)
    children[i] = bytes.subspan(i * q, i == 3 ? bytes.size() - 3 * q : q);
  ImageResult<std::vector<uint8_t>> parent = overviewtile(children, 80);
  const auto* p = std::get_if<std::vector<uint8_t>>(&parent);
  if (p == nullptr) return;
  ImageResult<Image> first = decodeimage(children[0].empty() ? children[1] : children[0]);
  ImageResult<Image> made = decodeimage(*p);
  FUZZ_CHECK(std::holds_alternative<Image>(made));
  if (const Image* c = std::get_if<Image>(&first))
    FUZZ_CHECK(std::get<Image>(made).width == c->width &&
               std::get<Image>(made).height == c->height);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  checkdecoded(bytes);
  checkblend(bytes.first(size / 2), bytes.subspan(size / 2));
  checkoverview(bytes);
  return 0;
}
