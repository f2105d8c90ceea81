#include "imaging/compose.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace gemftools {

namespace {

// n / d rounded to the nearest whole number, halves up (d > 0). The pixel arithmetic below is in
// whole numbers, exact to the last step.
uint32_t divround(uint32_t n, uint32_t d) { return (2 * n + d) / (2 * d); }

bool consistent(const Image& img) { return img.rgba.size() == size_t{img.width} * img.height * 4; }

// Means of 2x2 blocks with equal weights, rounded half up, channel by channel (alpha too): child
// rows r0 and r1, 2n pixels each, into n pixels at o. Returns the AND of every alpha read, so 255
// says the blocks were opaque and the means are the weighted ones.
uint8_t plainmeans(const uint8_t* r0, const uint8_t* r1, uint8_t* o, uint32_t n) {
  uint32_t x = 0;
  uint8_t alphas = 255;
#if defined(__SSE2__)
  // Four parent pixels a step: the eight pixels below them in each row widened to 16 bits, the
  // rows added, then each pixel added to its neighbour.
  const __m128i zero = _mm_setzero_si128(), two = _mm_set1_epi16(2);
  __m128i all = _mm_set1_epi8(-1);
  for (; x + 4 <= n; x += 4) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 8 * x));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 8 * x + 16));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 8 * x));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 8 * x + 16));
    all = _mm_and_si128(all, _mm_and_si128(_mm_and_si128(a0, a1), _mm_and_si128(b0, b1)));
    const __m128i s0 = _mm_add_epi16(_mm_unpacklo_epi8(a0, zero), _mm_unpacklo_epi8(b0, zero));
    const __m128i s1 = _mm_add_epi16(_mm_unpackhi_epi8(a0, zero), _mm_unpackhi_epi8(b0, zero));
    const __m128i s2 = _mm_add_epi16(_mm_unpacklo_epi8(a1, zero), _mm_unpacklo_epi8(b1, zero));
    const __m128i s3 = _mm_add_epi16(_mm_unpackhi_epi8(a1, zero), _mm_unpackhi_epi8(b1, zero));
    __m128i h0 = _mm_add_epi16(_mm_unpacklo_epi64(s0, s1), _mm_unpackhi_epi64(s0, s1));
    __m128i h1 = _mm_add_epi16(_mm_unpacklo_epi64(s2, s3), _mm_unpackhi_epi64(s2, s3));
    h0 = _mm_srli_epi16(_mm_add_epi16(h0, two), 2);
    h1 = _mm_srli_epi16(_mm_add_epi16(h1, two), 2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 4 * x), _mm_packus_epi16(h0, h1));
  }
  alignas(16) uint8_t lanes[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), all);
  alphas = static_cast<uint8_t>(lanes[3] & lanes[7] & lanes[11] & lanes[15]);
#endif
  for (; x < n; x++) {
    for (uint32_t k = 0; k < 4; k++)
      o[4 * x + k] = static_cast<uint8_t>(
          (uint32_t{r0[8 * x + k]} + r0[8 * x + 4 + k] + r1[8 * x + k] + r1[8 * x + 4 + k] + 2) /
          4);
    alphas &= static_cast<uint8_t>(r0[8 * x + 3] & r0[8 * x + 7] & r1[8 * x + 3] & r1[8 * x + 7]);
  }
  return alphas;
}

// One row of a quarter of a parent: child rows r0 and r1 (2n pixels each) averaged 2x2 into n
// pixels at o. Returns whether all of them are opaque.
bool averagerow(const uint8_t* r0, const uint8_t* r1, uint8_t* o, uint32_t n) {
  // Opaque rows, the usual case, have equal weights: for four alphas of 255 the weighted mean
  // below is the plain one.
  if (plainmeans(r0, r1, o, n) == 255) return true;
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

// A parent of children of w x h pixels, made quarter by quarter.
ImageStatus startparent(uint32_t w, uint32_t h, Image& parent) {
  if (w % 2 != 0 || h % 2 != 0) return ImageError{"children of an odd size"};
  parent.width = w;
  parent.height = h;
  parent.rgba.resize(size_t{w} * h * 4);
  return {};
}

// Quarter q of the parent (0 top left, 1 top right, 2 bottom left, 3 bottom right) from its
// child; opaque is cleared when any pixel made is not.
ImageStatus addquarter(const Image& child, uint32_t q, Image& parent, bool& opaque) {
  if (child.width != parent.width || child.height != parent.height)
    return ImageError{"children of different sizes"};
  if (!consistent(child)) return ImageError{"an image whose pixels do not match its size"};
  const uint32_t w = parent.width, h = parent.height;
  const uint32_t ox = (q % 2) * (w / 2), oy = (q / 2) * (h / 2);
  for (uint32_t y = 0; y < h / 2; y++)
    if (!averagerow(child.pixel(0, 2 * y), child.pixel(0, 2 * y + 1), parent.pixel(ox, oy + y),
                    w / 2))
      opaque = false;
  return {};
}

// Quarter q of the parent transparent, for a missing child.
void clearquarter(uint32_t q, Image& parent) {
  const uint32_t w = parent.width, h = parent.height;
  const uint32_t ox = (q % 2) * (w / 2), oy = (q / 2) * (h / 2);
  for (uint32_t y = 0; y < h / 2; y++) std::memset(parent.pixel(ox, oy + y), 0, size_t{w / 2} * 4);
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
    // Where the upper pixel is opaque it is the result, and where it is wholly transparent the
    // lower one is (or nothing, when that is transparent too): what the sums below give there,
    // without their divisions, for most pixels of an overlay.
    if (a == 255) {
      std::memcpy(out + i, top + i, 4);
      continue;
    }
    if (a == 0) {
      if (b == 0) std::memset(out + i, 0, 4);
      continue;
    }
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
  const Image* first = nullptr;
  for (const Image* c : children)
    if (c != nullptr && first == nullptr) first = c;
  if (first == nullptr) return ImageError{"an overview needs at least one child"};
  if (ImageStatus st = startparent(first->width, first->height, parent); !st) return st;
  bool opaque = true;
  for (uint32_t q = 0; q < 4; q++) {
    if (children[q] == nullptr) {
      clearquarter(q, parent);
    } else if (ImageStatus st = addquarter(*children[q], q, parent, opaque); !st) {
      return st;
    }
  }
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
  Image& top = decoded_;
  Image& bottom = lower_;
  if (ImageStatus st = codec_.decode(upper, top); !st) return st;
  if (opaquepixels(top)) return keepupper();
  if (ImageStatus st = codec_.decode(lower, bottom); !st) return st;
  if (ImageStatus st = compositeonto(top, bottom); !st) return st;
  if (ImageStatus st = codec_.encode(bottom, encode, out.bytes); !st) return st;
  out.blended = true;
  return {};
}

void OverviewParent::start() {
  started_ = false;
  opaque_ = true;
  given_ = {};
}

ImageStatus OverviewParent::add(uint32_t q, const Image& pixels, ImageFormat format) {
  if (!started_) {
    if (ImageStatus st = startparent(pixels.width, pixels.height, image_); !st) return st;
    started_ = true;
  }
  given_[q] = true;
  formats_[q] = format;
  return addquarter(pixels, q, image_, opaque_);
}

ImageFormat OverviewParent::format() const {
  for (uint32_t q = 0; q < 4; q++)
    if (given_[q]) return formats_[q];
  return ImageFormat::png;
}

ImageStatus OverviewParent::add(uint32_t q, std::span<const uint8_t> tile, ImageCodec& codec,
                                Image& scratch) {
  // Decoded and averaged at once, while the child's pixels are still in the cache.
  ImageFormat f{};
  if (!imageformatof(tile, f)) return ImageError{"a child is no PNG, JPEG or WebP image"};
  if (ImageStatus st = codec.decode(tile, scratch); !st) return st;
  return add(q, scratch, f);
}

ImageStatus OverviewParent::finish(int jpegquality, ImageCodec& codec, std::vector<uint8_t>& out) {
  if (!started_) return ImageError{"an overview needs at least one child"};
  for (uint32_t q = 0; q < 4; q++) {
    if (given_[q]) continue;
    clearquarter(q, image_);
    opaque_ = false;
  }
  const ImageFormat f = format();
  if (f == ImageFormat::jpeg && !opaque_) {
    // No transparency in a JPEG: what is transparent shows white.
    std::vector<uint8_t>& p = image_.rgba;
    for (size_t i = 0; i < p.size(); i += 4) {
      const uint32_t a = p[i + 3];
      if (a == 255) continue;
      for (size_t k = 0; k < 3; k++)
        p[i + k] = static_cast<uint8_t>(divround(p[i + k] * a + 255 * (255 - a), 255));
      p[i + 3] = 255;
    }
  }
  EncodeSettings encode;
  encode.format = f;
  encode.quality = jpegquality;
  return codec.encode(image_, encode, out);
}

ImageStatus TileMaker::overview(const std::array<std::span<const uint8_t>, 4>& children,
                                int jpegquality, std::vector<uint8_t>& out) {
  parent_.start();
  for (uint32_t q = 0; q < 4; q++)
    if (!children[q].empty())
      if (ImageStatus st = parent_.add(q, children[q], codec_, decoded_); !st) return st;
  return parent_.finish(jpegquality, codec_, out);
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
