// Tile images in memory, and the codecs that turn tile bytes into pixels and back (PNG through
// libspng, JPEG through libjpeg-turbo, WebP through libwebp).
//
// Pixels are 8-bit RGBA, straight (not premultiplied) alpha, rows from the top. Every function is
// free of shared state, so any number of threads may decode and encode at once. Outside bytes
// never crash a decode: a damaged or oversized image is an error with a reason.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace gemftools {

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes

  uint8_t* pixel(uint32_t x, uint32_t y) { return rgba.data() + (size_t{y} * width + x) * 4; }
  const uint8_t* pixel(uint32_t x, uint32_t y) const {
    return rgba.data() + (size_t{y} * width + x) * 4;
  }
};

enum class ImageFormat : uint8_t { png, jpeg, webp };

// Images wider or higher than this are refused (tiles are 256 or 512 pixels).
inline constexpr uint32_t MAX_IMAGE_SIDE = 4096;

struct ImageError {
  std::string message;
};

template <class T>
using ImageResult = std::variant<T, ImageError>;

// The format of tile bytes by their signature, if they are an image these codecs read.
bool imageformatof(std::span<const uint8_t> bytes, ImageFormat& format);

ImageResult<Image> decodeimage(std::span<const uint8_t> bytes);

struct EncodeSettings {
  ImageFormat format = ImageFormat::png;
  int quality = 85;      // JPEG, lossy WebP
  bool lossless = true;  // WebP
};

ImageResult<std::vector<uint8_t>> encodeimage(const Image& image, const EncodeSettings& settings);

// True when the tile has no transparent pixel. JPEG is always opaque; a PNG without an alpha
// channel or a tRNS chunk, and a lossy WebP without alpha, are told by their headers; others are
// decoded.
bool isopaque(std::span<const uint8_t> bytes);

// True when the headers alone show that the tile has no transparent pixel (the cases above that
// need no decoding); false says nothing.
bool opaquebyheaders(std::span<const uint8_t> bytes);

// Whether every pixel's alpha is 255.
bool opaquepixels(const Image& image);

}  // namespace gemftools
