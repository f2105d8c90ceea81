// The check of one tile's bytes: its kind by signature (PNG, JPEG, WebP, other, empty), and for the
// image kinds whether the bytes hold a whole image: every PNG chunk inside the tile with its CRC
// (zlib's crc32) and an IEND chunk, a JPEG's start (SOI) and end (EOI) markers, a WebP's RIFF
// length within the tile; with decode the image decoded (imaging/image.h). Free of shared state:
// any number of threads check tiles at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/format/tilekind.h"

namespace gemftools {

struct TileProblem {
  std::string kind;  // "png-crc", "png-truncated", "png-no-iend", "jpeg-no-eoi", "webp-truncated",
                     // "decode-failed"
  std::string message;
};

struct TileVerdict {
  TileKind kind = TileKind::Empty;
  std::optional<TileProblem> problem;
  bool decoded = false;  // decode asked for and the image decoded whole
};

TileVerdict checktile(std::span<const uint8_t> bytes, bool decode);

}  // namespace gemftools
