// Tile images in memory, and the codecs that turn tile bytes into pixels and back (PNG through
// libspng, JPEG through libjpeg-turbo, WebP through libwebp).
//
// Pixels are 8-bit RGBA, straight (not premultiplied) alpha, rows from the top. Every function is
// free of shared state, so any number of threads may decode and encode at once. Outside bytes
// never crash a decode: a damaged or oversized image is an error with a reason.
#pragma once

#include <cstdint>
#include <optional>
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

// Whether an operation without a value succeeded, and why not.
class ImageStatus {
 public:
  ImageStatus() = default;
  ImageStatus(ImageError e) : error_(std::move(e)) {}  // NOLINT: a failure converts implicitly
  explicit operator bool() const { return !error_; }   // true on success
  const ImageError& error() const { return *error_; }

 private:
  std::optional<ImageError> error_;
};

struct EncodeSettings {
  ImageFormat format = ImageFormat::png;
  int quality = 85;      // JPEG, lossy WebP
  bool lossless = true;  // WebP
};

// The codecs for one thread: its libjpeg-turbo handles and its buffers are kept from one image to
// the next, and images and encoded bytes are made in memory the caller keeps, so a thread that
// decodes and encodes tile after tile allocates and clears no pixel memory per tile.
class ImageCodec {
 public:
  ImageCodec();
  ~ImageCodec();
  ImageCodec(const ImageCodec&) = delete;
  ImageCodec& operator=(const ImageCodec&) = delete;

  // Decodes bytes into `into`, whose memory is reused (its pixels are all overwritten).
  ImageStatus decode(std::span<const uint8_t> bytes, Image& into);
  // Encodes the image into `out`, whose memory is reused.
  ImageStatus encode(const Image& image, const EncodeSettings& settings, std::vector<uint8_t>& out);

 private:
  ImageStatus decodepng(std::span<const uint8_t> bytes, Image& into);
  ImageStatus decodejpeg(std::span<const uint8_t> bytes, Image& into);
  ImageStatus encodepng(const Image& image, std::vector<uint8_t>& out);
  ImageStatus encodejpeg(const Image& image, int quality, std::vector<uint8_t>& out);

  void* jpegdecoder_ = nullptr;  // libjpeg-turbo handles, made on first use
  void* jpegencoder_ = nullptr;
  uint8_t* jpegbuffer_ = nullptr;  // room for the largest JPEG of the last size encoded
  unsigned long jpegbuffersize_ = 0;
  std::vector<uint8_t> rgb_;  // an opaque image's three channels, as a PNG stores them
};

// One image decoded or encoded by a codec of its own.
ImageResult<Image> decodeimage(std::span<const uint8_t> bytes);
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
