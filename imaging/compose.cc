#include "imaging/compose.h"

#include <cstdint>
#include <cstring>

namespace gemftools {

namespace {

// n / d rounded to the nearest whole number, halves up (d > 0). The pixel arithmetic below is in
// whole numbers, exact to the last step.
uint32_t divround(uint32_t n, uint32_t d) { return (2 * n + d) / (2 * d); }

bool consistent(const Image& img) { return img.rgba.size() == size_t{img.width} * img.height * 4; }

// One row of a quarter of a parent: child rows r0 and r1 (2n pixels each) averaged 2x2 into n
// pixels at o. Returns whether all of them are opaque.
bool averagerow(const uint8_t* r0, const uint8_t* r1, uint8_t* o, uint32_t n) {
  uint8_t alphas = 255;
  for (uint32_t i = 0; i < 2 * n; i++)
    alphas &= static_cast<uint8_t>(r0[4 * i + 3] & r1[4 * i + 3]);
  if (alphas == 255) {
    // Opaque rows, the usual case: equal weights (which is what the weighted mean below gives
    // for four alphas of 255), alpha staying 255.
    for (uint32_t x = 0; x < n; x++)
      for (uint32_t k = 0; k < 4; k++)
        o[4 * x + k] = static_cast<uint8_t>(
            (uint32_t{r0[8 * x + k]} + r0[8 * x + 4 + k] + r1[8 * x + k] + r1[8 * x + 4 + k] + 2) /
            4);
    return true;
  }
  bool opaque = true;
  for (uint32_t x = 0; x < n; x++, o += 4) {
    const uint8_t* block[4] = {r0 + 8 * x, r0 + 8 * x + 4, r1 + 8 * x, r1 + 8 * x + 4};
    const uint32_t alpha = uint32_t{block[0][3]} + block[1][3] + block[2][3] + block[3][3];
    for (size_t k = 0; k < 3; k++) {
      uint32_t sum = 0;
      for (const uint8_t* p : block) sum += uint32_t{p[k]} * p[3];
      o[k] = alpha > 0 ? static_cast<uint8_t>(divround(sum, alpha)) : 0;
    }
    o[3] = static_cast<uint8_t>(divround(alpha, 4));
    opaque = opaque && o[3] == 255;
  }
  return opaque;
}

// overviewinto, telling whether the parent is opaque.
ImageResult<bool> makeparent(const std::array<const Image*, 4>& children, Image& out) {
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
  out.width = w;
  out.height = h;
  out.rgba.resize(size_t{w} * h * 4);
  bool opaque = true;
  for (uint32_t q = 0; q < 4; q++) {
    const Image* c = children[q];
    const uint32_t ox = (q % 2) * (w / 2), oy = (q / 2) * (h / 2);
    for (uint32_t y = 0; y < h / 2; y++) {
      uint8_t* o = out.pixel(ox, oy + y);
      if (c == nullptr) {
        // A missing child: its quarter transparent.
        std::memset(o, 0, size_t{w / 2} * 4);
        opaque = false;
        continue;
      }
      if (!averagerow(c->pixel(0, 2 * y), c->pixel(0, 2 * y + 1), o, w / 2)) opaque = false;
    }
  }
  return opaque;
}

}  // namespace

ImageStatus compositeonto(const Image& over, Image& under) {
  if (over.width != under.width || over.height != under.height)
    return ImageError{"the tiles to blend differ in size"};
  if (!consistent(over) || !consistent(under))
    return ImageError{"an image whose pixels do not match its size"};
  uint8_t* out = under.rgba.data();
  const uint8_t* top = over.rgba.data();
  for (size_t i = 0; i < under.rgba.size(); i += 4) {
    // Alphas as fractions of 255: out alpha 255 oa = 255 a + b (255 - a).
    const uint32_t a = top[i + 3], b = out[i + 3];
    const uint32_t wover = a * 255, wunder = b * (255 - a), oa = wover + wunder;
    for (size_t c = 0; c < 3; c++)
      out[i + c] =
          oa == 0 ? 0
                  : static_cast<uint8_t>(divround(top[i + c] * wover + out[i + c] * wunder, oa));
    out[i + 3] = static_cast<uint8_t>(divround(oa, 255));
  }
  return {};
}

ImageResult<Image> composite(const Image& over, const Image& under) {
  Image out = under;
  if (ImageStatus st = compositeonto(over, out); !st) return st.error();
  return out;
}

ImageStatus overviewinto(const std::array<const Image*, 4>& children, Image& parent) {
  ImageResult<bool> made = makeparent(children, parent);
  if (auto* e = std::get_if<ImageError>(&made)) return *e;
  return {};
}

ImageResult<Image> overviewimage(const std::array<const Image*, 4>& children) {
  Image out;
  if (ImageStatus st = overviewinto(children, out); !st) return st.error();
  return out;
}

ImageStatus TileMaker::blend(std::span<const uint8_t> upper, std::span<const uint8_t> lower,
                             const EncodeSettings& encode, BlendOutcome& out) {
  ImageFormat f{};
  auto keepupper = [&]() -> ImageStatus {
    out.bytes.assign(upper.begin(), upper.end());
    out.blended = false;
    return {};
  };
  if (!imageformatof(upper, f) || opaquebyheaders(upper)) return keepupper();
  // Decoded once: for whether any pixel is transparent, and for the composite.
  Image& top = decoded_[0];
  Image& bottom = decoded_[1];
  if (ImageStatus st = codec_.decode(upper, top); !st) return st;
  if (opaquepixels(top)) return keepupper();
  if (ImageStatus st = codec_.decode(lower, bottom); !st) return st;
  if (ImageStatus st = compositeonto(top, bottom); !st) return st;
  if (ImageStatus st = codec_.encode(bottom, encode, out.bytes); !st) return st;
  out.blended = true;
  return {};
}

ImageStatus TileMaker::overview(const std::array<std::span<const uint8_t>, 4>& children,
                                int jpegquality, std::vector<uint8_t>& out) {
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
    if (ImageStatus st = codec_.decode(children[i], decoded_[i]); !st) return st;
    present[i] = &decoded_[i];
  }
  ImageResult<bool> made = makeparent(present, made_);
  if (auto* e = std::get_if<ImageError>(&made)) return *e;
  if (encode.format == ImageFormat::jpeg && !std::get<bool>(made)) {
    // No transparency in a JPEG: what is transparent shows white.
    std::vector<uint8_t>& p = made_.rgba;
    for (size_t i = 0; i < p.size(); i += 4) {
      const uint32_t a = p[i + 3];
      if (a == 255) continue;
      for (size_t k = 0; k < 3; k++)
        p[i + k] = static_cast<uint8_t>(divround(p[i + k] * a + 255 * (255 - a), 255));
      p[i + 3] = 255;
    }
  }
  return codec_.encode(made_, encode, out);
}

ImageResult<BlendOutcome> blendtiles(std::span<const uint8_t> upper, std::span<const uint8_t> lower,
                                     const EncodeSettings& encode) {
  TileMaker maker;
  BlendOutcome out;
  if (ImageStatus st = maker.blend(upper, lower, encode, out); !st) return st.error();
  return out;
}

ImageResult<std::vector<uint8_t>> overviewtile(
    const std::array<std::span<const uint8_t>, 4>& children, int jpegquality) {
  TileMaker maker;
  std::vector<uint8_t> out;
  if (ImageStatus st = maker.overview(children, jpegquality, out); !st) return st.error();
  return out;
}

}  // namespace gemftools
