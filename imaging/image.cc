/*
 * Turns PNG, JPEG and WebP bytes into 8-bit RGBA pixels and back, and tells whether an image is
 * opaque. Decoding picks the library by the leading bytes, reads the header, checks the size and
 * only then makes room for the pixels. An ImageCodec keeps its JPEG handles, JPEG buffer and RGB
 * scratch memory from call to call, so one codec must not be used by two threads at once;
 * decodeimage() and encodeimage() make one of their own. Opacity is read from the headers where
 * they settle it, else from the decoded pixels.
 */
#include "imaging/image.h"

#include <spng.h>
#include <turbojpeg.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace gemftools {

namespace {

constexpr uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Takes 64-bit values so that a negative int from a decoder, once cast, becomes huge and fails the
// upper limit.
bool sizeok(uint64_t w, uint64_t h) {
  return w > 0 && h > 0 && w <= MAX_IMAGE_SIDE && h <= MAX_IMAGE_SIDE;
}

ImageError fail(const std::string& what) { return ImageError{what}; }

struct SpngFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using Spng = std::unique_ptr<spng_ctx, SpngFree>;

// Sets the image's size, keeping its memory when it has room (every pixel is written after).
void shape(Image& img, uint32_t w, uint32_t h) {
  img.width = w;
  img.height = h;
  // The product is formed in size_t: 32,768 x 32,768 pixels of 4 bytes are 4,294,967,296, one more
  // than 32 bits hold.
  img.rgba.resize(size_t{w} * h * 4);
}

ImageStatus decodewebp(std::span<const uint8_t> bytes, Image& img) {
  int w = 0, h = 0;
  if (WebPGetInfo(bytes.data(), bytes.size(), &w, &h) == 0) return fail("WebP: not a WebP image");
  if (!sizeok(static_cast<uint64_t>(w), static_cast<uint64_t>(h)))
    return fail("WebP: image too large");
  shape(img, static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  if (WebPDecodeRGBAInto(bytes.data(), bytes.size(), img.rgba.data(), img.rgba.size(), w * 4) ==
      nullptr)
    return fail("WebP: the image cannot be decoded");
  return {};
}

// libspng's stream writer: the encoded bytes appended to the caller's vector.
int appendbytes(spng_ctx*, void* user, void* data, size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(user);
  const auto* p = static_cast<const uint8_t*>(data);
  out->insert(out->end(), p, p + length);
  return 0;
}

// The chunks of a PNG up to its image data: whether it declares an alpha channel or a tRNS.
bool pngdeclaresalpha(std::span<const uint8_t> b, bool& known) {
  known = false;
  // The signature (8 bytes) and the whole IHDR chunk (4 length, 4 type, 13 data, 4 CRC) make 33.
  // The colour type at 25 follows signature, length, type, width, height and bit depth: 8 + 4 + 4
  // + 4 + 4 + 1.
  if (b.size() < 33) return false;
  uint8_t colour = b[25];
  if (colour == 4 || colour == 6) {
    known = true;
    return true;
  }
  size_t at = 8;
  while (at + 8 <= b.size()) {
    uint32_t len = (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) |
                   (uint32_t{b[at + 2]} << 8) | b[at + 3];
    const uint8_t* type = b.data() + at + 4;
    // A tRNS chunk has to come before the image data, so whichever of the two is met first settles
    // the question.
    if (std::memcmp(type, "tRNS", 4) == 0) {
      known = true;
      return true;
    }
    if (std::memcmp(type, "IDAT", 4) == 0) {
      known = true;
      return false;
    }
    // Subtracting from the size avoids the overflow that adding an untested length could cause;
    // the loop condition has made sure that at + 8 fits. A chunk cut short ends the walk with
    // known still false.
    if (len > b.size() - at - 8 || b.size() - at - 8 - len < 4) return false;
    // Length, type and CRC take 12 bytes besides the data: from IHDR at 8 with 13 data bytes to 8
    // + 12 + 13 = 33.
    at += 12 + size_t{len};
  }
  return false;
}

}  // namespace

// Each length is tested before its bytes are compared, so short or empty input just gives false,
// and format is then left as it was.
bool imageformatof(std::span<const uint8_t> b, ImageFormat& format) {
  if (b.size() >= 8 && std::memcmp(b.data(), PNG_SIGNATURE, 8) == 0) {
    format = ImageFormat::png;
    return true;
  }
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) {
    format = ImageFormat::jpeg;
    return true;
  }
  if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 &&
      std::memcmp(b.data() + 8, "WEBP", 4) == 0) {
    format = ImageFormat::webp;
    return true;
  }
  return false;
}

ImageCodec::ImageCodec() = default;

ImageCodec::~ImageCodec() {
  // The handles are made on first use, so they are still null in a codec that never met a JPEG.
  if (jpegdecoder_ != nullptr) tjDestroy(jpegdecoder_);
  if (jpegencoder_ != nullptr) tjDestroy(jpegencoder_);
  tjFree(jpegbuffer_);
}

// After an error the image may already have its new size with only part of its pixels written, so
// its contents must not be used.
ImageStatus ImageCodec::decode(std::span<const uint8_t> bytes, Image& into) {
  ImageFormat f{};
  if (!imageformatof(bytes, f)) return fail("not a PNG, JPEG or WebP image");
  switch (f) {
    case ImageFormat::png:
      return decodepng(bytes, into);
    case ImageFormat::jpeg:
      return decodejpeg(bytes, into);
    case ImageFormat::webp:
      return decodewebp(bytes, into);
  }
  return fail("unknown format");
}

ImageStatus ImageCodec::decodepng(std::span<const uint8_t> bytes, Image& img) {
  Spng ctx(spng_ctx_new(0));
  if (!ctx) return fail("no memory for a PNG decoder");
  // A damaged chunk is an error, not something to skip over.
  spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  spng_set_image_limits(ctx.get(), MAX_IMAGE_SIDE, MAX_IMAGE_SIDE);
  spng_set_chunk_limits(ctx.get(), 1u << 24, 1u << 26);
  if (spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()) != 0)
    return fail("PNG: bad buffer");
  spng_ihdr ihdr{};
  if (int e = spng_get_ihdr(ctx.get(), &ihdr); e != 0)
    return fail(std::string("PNG: ") + spng_strerror(e));
  if (!sizeok(ihdr.width, ihdr.height)) return fail("PNG: image too large");
  size_t size = 0;
  if (int e = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size); e != 0)
    return fail(std::string("PNG: ") + spng_strerror(e));
  // The decoder is about to write size bytes into a buffer that shape() makes from width and
  // height alone; the two must agree.
  if (size != size_t{ihdr.width} * ihdr.height * 4) return fail("PNG: unexpected decoded size");
  shape(img, ihdr.width, ihdr.height);
  // SPNG_DECODE_TRNS turns a tRNS chunk into alpha; without it such pixels would come out opaque.
  if (int e = spng_decode_image(ctx.get(), img.rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
      e != 0)
    return fail(std::string("PNG: ") + spng_strerror(e));
  // The decoder stops when the image data is inflated, before the last data chunk's CRC: reading
  // the chunks to the end checks it (and that the image ends).
  if (int e = spng_decode_chunks(ctx.get()); e != 0)
    return fail(std::string("PNG: ") + spng_strerror(e));
  return {};
}

ImageStatus ImageCodec::decodejpeg(std::span<const uint8_t> bytes, Image& img) {
  // Made once and kept. After a failure the handle is still null, so the next call tries again.
  if (jpegdecoder_ == nullptr && (jpegdecoder_ = tjInitDecompress()) == nullptr)
    return fail("no memory for a JPEG decoder");
  int w = 0, h = 0, sub = 0, space = 0;
  if (tjDecompressHeader3(jpegdecoder_, bytes.data(), static_cast<unsigned long>(bytes.size()), &w,
                          &h, &sub, &space) != 0)
    return fail(std::string("JPEG: ") + tjGetErrorStr2(jpegdecoder_));
  if (!sizeok(static_cast<uint64_t>(w), static_cast<uint64_t>(h)))
    return fail("JPEG: image too large");
  shape(img, static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  // The pitch of 0 means rows without padding, as Image stores them, and TJPF_RGBA fills each
  // alpha with 255.
  if (tjDecompress2(jpegdecoder_, bytes.data(), static_cast<unsigned long>(bytes.size()),
                    img.rgba.data(), w, 0, h, TJPF_RGBA, TJFLAG_ACCURATEDCT) != 0)
    return fail(std::string("JPEG: ") + tjGetErrorStr2(jpegdecoder_));
  return {};
}

ImageStatus ImageCodec::encode(const Image& image, const EncodeSettings& s,
                               std::vector<uint8_t>& out) {
  // The encoders get a bare pointer and the sides, so a pixel vector shorter than they imply would
  // be read past its end.
  if (!sizeok(image.width, image.height) ||
      image.rgba.size() != size_t{image.width} * image.height * 4)
    return fail("an image of no valid size cannot be encoded");
  if (s.format == ImageFormat::png) return encodepng(image, out);
  if (s.format == ImageFormat::jpeg) return encodejpeg(image, s.quality, out);
  uint8_t* buf = nullptr;
  int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
  // WebP is what remains here. The quality counts only for the lossy encoder; the lossless one
  // ignores the setting.
  size_t n = s.lossless ? WebPEncodeLosslessRGBA(image.rgba.data(), w, h, w * 4, &buf)
                        : WebPEncodeRGBA(image.rgba.data(), w, h, w * 4,
                                         static_cast<float>(s.quality), &buf);
  if (n == 0 || buf == nullptr) return fail("WebP: the image cannot be encoded");
  out.assign(buf, buf + n);
  WebPFree(buf);
  return {};
}

ImageStatus ImageCodec::encodepng(const Image& image, std::vector<uint8_t>& out) {
  Spng ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return fail("no memory for a PNG encoder");
  // appendbytes() only adds at the end, so a former tile has to go first; clear() keeps the
  // vector's memory.
  out.clear();
  spng_set_png_stream(ctx.get(), appendbytes, &out);
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 6);
  bool alpha = !opaquepixels(image);
  const uint8_t* data = image.rgba.data();
  size_t len = image.rgba.size();
  if (!alpha) {
    // No transparency: three channels are enough and make a smaller file.
    rgb_.resize(size_t{image.width} * image.height * 3);
    const uint8_t* from = image.rgba.data();
    uint8_t* to = rgb_.data();
    for (size_t i = 0, n = size_t{image.width} * image.height; i < n; i++) {
      to[3 * i] = from[4 * i];
      to[3 * i + 1] = from[4 * i + 1];
      to[3 * i + 2] = from[4 * i + 2];
    }
    // A 256 x 256 image passes 196,608 bytes this way instead of 262,144.
    data = rgb_.data();
    len = rgb_.size();
  }
  spng_ihdr ihdr{};
  ihdr.width = image.width;
  ihdr.height = image.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = alpha ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
  spng_set_ihdr(ctx.get(), &ihdr);
  // SPNG_FMT_PNG says the data is laid out as the header declares, so color_type and the choice of
  // three or four channels above must change together. SPNG_ENCODE_FINALIZE also writes the
  // closing chunk.
  if (int e = spng_encode_image(ctx.get(), data, len, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE); e != 0)
    return fail(std::string("PNG: ") + spng_strerror(e));
  return {};
}

ImageStatus ImageCodec::encodejpeg(const Image& image, int quality, std::vector<uint8_t>& out) {
  if (jpegencoder_ == nullptr && (jpegencoder_ = tjInitCompress()) == nullptr)
    return fail("no memory for a JPEG encoder");
  const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
  // The largest JPEG of this size, kept for the next image.
  const unsigned long most = tjBufSize(w, h, TJSAMP_420);
  // The buffer only grows. Its size is set to 0 before the new allocation, so that after a failure
  // the pointer is null, the size matches it and the next call allocates again.
  if (jpegbuffersize_ < most) {
    tjFree(jpegbuffer_);
    jpegbuffersize_ = 0;
    if ((jpegbuffer_ = tjAlloc(static_cast<int>(most))) == nullptr)
      return fail("no memory for a JPEG");
    jpegbuffersize_ = most;
  }
  // Goes in as the room in the buffer and comes back as the length of the JPEG.
  unsigned long n = jpegbuffersize_;
  // TJFLAG_NOREALLOC keeps the library from replacing the buffer, which therefore must hold the
  // worst case: the subsampling here has to be the one given to tjBufSize(). Alpha is ignored,
  // which is why OverviewParent::finish() first blends a transparent parent onto white.
  if (tjCompress2(jpegencoder_, image.rgba.data(), w, 0, h, TJPF_RGBA, &jpegbuffer_, &n, TJSAMP_420,
                  quality, TJFLAG_ACCURATEDCT | TJFLAG_NOREALLOC) != 0)
    return fail(std::string("JPEG: ") + tjGetErrorStr2(jpegencoder_));
  out.assign(jpegbuffer_, jpegbuffer_ + n);
  return {};
}

ImageResult<Image> decodeimage(std::span<const uint8_t> bytes) {
  ImageCodec codec;
  Image img;
  if (ImageStatus st = codec.decode(bytes, img); !st) return st.error();
  return img;
}

ImageResult<std::vector<uint8_t>> encodeimage(const Image& image, const EncodeSettings& settings) {
  ImageCodec codec;
  std::vector<uint8_t> out;
  if (ImageStatus st = codec.encode(image, settings, out); !st) return st.error();
  return out;
}

// Stops at the first group or pixel that is not opaque. An image without pixels counts as opaque.
bool opaquepixels(const Image& image) {
  const uint8_t* p = image.rgba.data();
  const size_t n = image.rgba.size();
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen pixels a step: their alphas ANDed, the colour bytes set, all bytes then 255.
  const __m128i colours = _mm_set1_epi32(0x00FFFFFF), ones = _mm_set1_epi8(-1);
  for (; i + 64 <= n; i += 64) {
    const auto* v = reinterpret_cast<const __m128i*>(p + i);
    const __m128i a = _mm_and_si128(_mm_and_si128(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                                    _mm_and_si128(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)));
    // The mask sets the three colour bytes of each pixel, since alpha is the highest byte of a
    // little-endian word; a byte other than 255 can then only be an alpha.
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(a, colours), ones)) != 0xFFFF) return false;
  }
#endif
  // Moves on to the alpha of the first pixel left over. For 70 pixels (280 bytes) the wide loop
  // ends at 256 and this one reads the six alphas from 259 to 279.
  for (i += 3; i < n; i += 4)
    if (p[i] != 255) return false;
  return true;
}

// False means only that the headers do not prove the image opaque; TileMaker::blend() and
// isopaque() then decode it and look at the pixels.
bool opaquebyheaders(std::span<const uint8_t> bytes) {
  ImageFormat f{};
  if (!imageformatof(bytes, f)) return false;
  if (f == ImageFormat::jpeg) return true;
  if (f == ImageFormat::png) {
    bool known = false;
    bool alpha = pngdeclaresalpha(bytes, known);
    // A PNG whose chunks end or break off before the question is settled is not reported as
    // opaque.
    return known && !alpha;
  }
  // Only a lossy WebP without alpha is opaque by its headers: in a lossless one the flag that
  // says whether alpha is used is a hint, and the decoder keeps the alpha its pixels have.
  WebPBitstreamFeatures feat{};
  return WebPGetFeatures(bytes.data(), bytes.size(), &feat) == VP8_STATUS_OK && !feat.has_alpha &&
         feat.format == 1;
}

// Tries the headers first because decoding costs far more. An image that needs decoding and fails
// to decode gives false, while a JPEG is answered without decoding, so true does not say that its
// data can be decoded.
bool isopaque(std::span<const uint8_t> bytes) {
  ImageFormat f{};
  if (!imageformatof(bytes, f)) return false;
  if (opaquebyheaders(bytes)) return true;
  ImageResult<Image> img = decodeimage(bytes);
  return std::holds_alternative<Image>(img) && opaquepixels(std::get<Image>(img));
}

}  // namespace gemftools
