// Making tiles from tiles: one composited over another (blending overlays onto the map below) and a
// parent tile from its four children (overviews of lower zoom levels).
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "imaging/image.h"

namespace gemftools {

// `over` composited onto `under` with alpha "over": for straight alpha a and b of over and under,
// out alpha = a + b (1 - a), out colour = (c_over a + c_under b (1 - a)) / out alpha, rounded.
// Both of one size (an error otherwise). compositeonto leaves the result in `under`.
ImageResult<Image> composite(const Image& over, const Image& under);
ImageStatus compositeonto(const Image& over, Image& under);

// What a tile over another gives: the upper tile's bytes unchanged where it hides the lower one
// (a JPEG, any image without transparency, or bytes that are no PNG or WebP image), else the
// composite of both encoded as `encode` says (PNG unless told otherwise). `blended` tells which.
struct BlendOutcome {
  std::vector<uint8_t> bytes;
  bool blended = false;
};

// The parent of four children, each half its size: top-left, top-right, bottom-left, bottom-right,
// any of them missing. Each 2x2 block of a child becomes one pixel, averaged with alpha weights
// (colour from the opaque parts, alpha the mean), so transparent pixels do not darken the edge.
// A missing child leaves its quarter transparent. Children must all have one even size.
// overviewinto makes it in `parent`, reusing its memory.
ImageResult<Image> overviewimage(const std::array<const Image*, 4>& children);
ImageStatus overviewinto(const std::array<const Image*, 4>& children, Image& parent);

// A parent tile made child by child, each child averaged into its quarter as it comes, in any
// order (as overviewimage averages), and the parent encoded in the format of its first child in
// quarter order: PNG stays PNG, WebP stays WebP (lossless), JPEG stays JPEG at jpegquality (a JPEG
// has no transparency: a quarter without a child is white). A child comes as its tile's bytes, or
// as the pixels its tile decodes to, from a caller that made that tile just before (an overview of
// the level below) and need not decode it again. The image's memory is kept from parent to parent.
class OverviewParent {
 public:
  void start();
  // Child q (0 top left, 1 top right, 2 bottom left, 3 bottom right) from its tile's bytes,
  // decoded by codec into scratch.
  ImageStatus add(uint32_t q, std::span<const uint8_t> tile, ImageCodec& codec, Image& scratch);
  // Child q from the pixels a tile of that format decodes to.
  ImageStatus add(uint32_t q, const Image& pixels, ImageFormat format);
  // The parent's tile into out (its memory reused); an error when no child was given.
  ImageStatus finish(int jpegquality, ImageCodec& codec, std::vector<uint8_t>& out);

  // The format of the first child given in quarter order (after one was given).
  ImageFormat format() const;
  // After finish: the parent's pixels. For a PNG or WebP they are what its tile decodes to (the
  // WebP encoder may change the colour of wholly transparent pixels, which no average weighs);
  // a JPEG's must be decoded from its tile.
  const Image& pixels() const { return image_; }
  static bool keepspixels(ImageFormat format) { return format != ImageFormat::jpeg; }

 private:
  Image image_;
  bool started_ = false, opaque_ = true;
  std::array<bool, 4> given_{};
  std::array<ImageFormat, 4> formats_{};
};

// Makes tiles from tiles on one thread: blends and overview parents, with its codecs and decoded
// images kept from one tile to the next (see ImageCodec), so making tile after tile allocates no
// pixel memory.
class TileMaker {
 public:
  // upper over lower, as blendtiles says; out's memory is reused.
  ImageStatus blend(std::span<const uint8_t> upper, std::span<const uint8_t> lower,
                    const EncodeSettings& encode, BlendOutcome& out);
  // The parent tile's bytes from the children's bytes (missing ones empty), encoded in the format
  // of the first present child: PNG stays PNG, WebP stays WebP (lossless), JPEG stays JPEG at
  // jpegquality (a JPEG has no transparency: a missing quarter is white). out's memory is reused.
  ImageStatus overview(const std::array<std::span<const uint8_t>, 4>& children, int jpegquality,
                       std::vector<uint8_t>& out);

 private:
  ImageCodec codec_;
  Image decoded_;  // an overview's child, a blend's upper tile
  Image lower_;    // a blend's lower tile and then the composite
  OverviewParent parent_;
};

// One blend or one overview tile, as TileMaker makes them, on a maker of its own.
ImageResult<BlendOutcome> blendtiles(std::span<const uint8_t> upper, std::span<const uint8_t> lower,
                                     const EncodeSettings& encode);
ImageResult<std::vector<uint8_t>> overviewtile(
    const std::array<std::span<const uint8_t>, 4>& children, int jpegquality);

}  // namespace gemftools
