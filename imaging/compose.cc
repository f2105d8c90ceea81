#include "imaging/compose.h"

#include <cstdint>

namespace gemftools {

namespace {

// n / d rounded to the nearest whole number, halves up (d > 0). The pixel arithmetic below is in
// whole numbers, exact to the last step.
uint32_t divround(uint32_t n, uint32_t d) { return (2 * n + d) / (2 * d); }

bool consistent(const Image& img) { return img.rgba.size() == size_t{img.width} * img.height * 4; }

}  // namespace

ImageResult<Image> composite(const Image& over, const Image& under) {
  if (over.width != under.width || over.height != under.height)
    return ImageError{"the tiles to blend differ in size"};
  if (!consistent(over) || !consistent(under))
    return ImageError{"an image whose pixels do not match its size"};
  Image out = under;
  for (size_t i = 0; i < out.rgba.size(); i += 4) {
    // Alphas as fractions of 255: out alpha 255 oa = 255 a + b (255 - a).
    const uint32_t a = over.rgba[i + 3], b = under.rgba[i + 3];
    const uint32_t wover = a * 255, wunder = b * (255 - a), oa = wover + wunder;
    for (size_t c = 0; c < 3; c++)
      out.rgba[i + c] = oa == 0 ? 0
                                : static_cast<uint8_t>(divround(
                                      over.rgba[i + c] * wover + under.rgba[i + c] * wunder, oa));
    out.rgba[i + 3] = static_cast<uint8_t>(divround(oa, 255));
  }
  return out;
}

ImageResult<BlendOutcome> blendtiles(std::span<const uint8_t> upper, std::span<const uint8_t> lower,
                                     const EncodeSettings& encode) {
  ImageFormat f{};
  auto keepupper = [&]() { return BlendOutcome{{upper.begin(), upper.end()}, false}; };
  if (!imageformatof(upper, f) || opaquebyheaders(upper)) return keepupper();
  // Decoded once: for whether any pixel is transparent, and for the composite.
  ImageResult<Image> top = decodeimage(upper);
  if (auto* e = std::get_if<ImageError>(&top)) return *e;
  if (opaquepixels(std::get<Image>(top))) return keepupper();
  ImageResult<Image> bottom = decodeimage(lower);
  if (auto* e = std::get_if<ImageError>(&bottom)) return *e;
  ImageResult<Image> mixed = composite(std::get<Image>(top), std::get<Image>(bottom));
  if (auto* e = std::get_if<ImageError>(&mixed)) return *e;
  ImageResult<std::vector<uint8_t>> bytes = encodeimage(std::get<Image>(mixed), encode);
  if (auto* e = std::get_if<ImageError>(&bytes)) return *e;
  return BlendOutcome{std::move(std::get<std::vector<uint8_t>>(bytes)), true};
}

ImageResult<Image> overviewimage(const std::array<const Image*, 4>& children) {
  const Image* first = nullptr;
  for (const Image* c : children)
    if (c != nullptr && first == nullptr) first = c;
  if (first == nullptr) return ImageError{"an overview needs at least one child"};
  const uint32_t w = first->width, h = first->height;
  if (w % 2 != 0 || h % 2 != 0) return ImageError{"children of an odd size"};
  for (const Image* c : children) {
    if (c != nullptr && (c->width != w || c->height != h))
      return ImageError{"children of different sizes"};
    if (c != nullptr && !consistent(*c))
      return ImageError{"an image whose pixels do not match its size"};
  }
  Image out;
  out.width = w;
  out.height = h;
  out.rgba.assign(size_t{w} * h * 4, 0);
  for (uint32_t q = 0; q < 4; q++) {
    const Image* c = children[q];
    if (c == nullptr) continue;
    const uint32_t ox = (q % 2) * (w / 2), oy = (q / 2) * (h / 2);
    for (uint32_t y = 0; y < h / 2; y++) {
      for (uint32_t x = 0; x < w / 2; x++) {
        const uint8_t* block[4] = {c->pixel(2 * x, 2 * y), c->pixel(2 * x + 1, 2 * y),
                                   c->pixel(2 * x, 2 * y + 1), c->pixel(2 * x + 1, 2 * y + 1)};
        const uint32_t alpha = uint32_t{block[0][3]} + block[1][3] + block[2][3] + block[3][3];
        uint8_t* o = out.pixel(ox + x, oy + y);
        if (alpha == 4 * 255) {
          // Four opaque pixels, the usual case: equal weights.
          for (size_t k = 0; k < 3; k++)
            o[k] = static_cast<uint8_t>(
                (uint32_t{block[0][k]} + block[1][k] + block[2][k] + block[3][k] + 2) / 4);
          o[3] = 255;
          continue;
        }
        for (size_t k = 0; k < 3; k++) {
          uint32_t sum = 0;
          for (const uint8_t* p : block) sum += uint32_t{p[k]} * p[3];
          o[k] = alpha > 0 ? static_cast<uint8_t>(divround(sum, alpha)) : 0;
        }
        o[3] = static_cast<uint8_t>(divround(alpha, 4));
      }
    }
  }
  return out;
}

ImageResult<std::vector<uint8_t>> overviewtile(
    const std::array<std::span<const uint8_t>, 4>& children, int jpegquality) {
  std::array<Image, 4> decoded;
  std::array<const Image*, 4> present{};
  EncodeSettings encode;
  bool formatset = false;
  for (size_t i = 0; i < 4; i++) {
    if (children[i].empty()) continue;
    ImageFormat f{};
    if (!imageformatof(children[i], f)) return ImageError{"a child is no PNG, JPEG or WebP image"};
    if (!formatset) {
      encode.format = f;
      encode.quality = jpegquality;
      formatset = true;
    }
    ImageResult<Image> img = decodeimage(children[i]);
    if (auto* e = std::get_if<ImageError>(&img)) return *e;
    decoded[i] = std::move(std::get<Image>(img));
    present[i] = &decoded[i];
  }
  ImageResult<Image> parent = overviewimage(present);
  if (auto* e = std::get_if<ImageError>(&parent)) return *e;
  Image& p = std::get<Image>(parent);
  if (encode.format == ImageFormat::jpeg) {
    // No transparency in a JPEG: what is transparent shows white.
    for (size_t i = 0; i < p.rgba.size(); i += 4) {
      const uint32_t a = p.rgba[i + 3];
      if (a == 255) continue;
      for (size_t k = 0; k < 3; k++)
        p.rgba[i + k] = static_cast<uint8_t>(divround(p.rgba[i + k] * a + 255 * (255 - a), 255));
      p.rgba[i + 3] = 255;
    }
  }
  return encodeimage(p, encode);
}

}  // namespace gemftools
