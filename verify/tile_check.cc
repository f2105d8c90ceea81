/*
 * Tells a tile's kind by its signature, then tests its bytes in the way that kind needs and gives
 * the first problem found. The image is decoded only if asked for and if these tests found
 * nothing, so a verdict holds one problem at most.
 */
#include "verify/tile_check.h"

#include <zlib.h>

#include <cstring>
#include <variant>

#include "core/format/codec.h"
#include "imaging/image.h"

namespace gemftools {

namespace {

// A chunk's type as its four letters, or in hexadecimal where they are not letters.
std::string chunktype(const uint8_t* t) {
  // Tested by range and not with isalpha(), so the locale plays no part; damaged type bytes still
  // come out printable.
  bool letters = true;
  for (int k = 0; k < 4; k++) {
    uint8_t c = t[k];
    letters = letters && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
  }
  if (letters) return std::string(reinterpret_cast<const char*>(t), 4);
  static const char HEX[] = "0123456789abcdef";
  std::string out = "0x";
  for (int k = 0; k < 4; k++) {
    out += HEX[t[k] >> 4];
    out += HEX[t[k] & 15];
  }
  return out;
}

std::optional<TileProblem> checkpng(std::span<const uint8_t> b) {
  // Chunks start after the 8-byte signature and take 12 bytes beside their data: length, type and
  // CRC, 4 each. An IHDR of 13 data bytes at 8 puts the next chunk at 33.
  uint64_t pos = 8;
  while (pos + 12 <= b.size()) {
    uint32_t len = getbe32(b.data() + pos);
    const uint8_t* t = b.data() + pos + 4;
    const std::string type = chunktype(t);
    // Summed in 64 bits, so a damaged length near 4 GB cannot wrap round and pass. This must
    // precede the CRC, which is read at the place len gives.
    if (pos + 12 + uint64_t{len} > b.size()) {
      return TileProblem{"png-truncated", "PNG chunk " + type + " at byte " + std::to_string(pos) +
                                              " runs past the tile's " + std::to_string(b.size()) +
                                              " bytes"};
    }
    // The CRC covers the type and the data but not the length field.
    uint32_t want = getbe32(b.data() + pos + 8 + len);
    // crc32 takes its length as uInt: a chunk of more than 4 GB cannot lie in a tile.
    uLong got = crc32(0L, b.data() + pos + 4, static_cast<uInt>(len) + 4);
    if (got != want) {
      return TileProblem{
          "png-crc", "PNG chunk " + type + " at byte " + std::to_string(pos) + " has a wrong CRC"};
    }
    if (std::memcmp(t, "IEND", 4) == 0) return std::nullopt;
    pos += 12 + uint64_t{len};
  }
  return TileProblem{"png-no-iend",
                     "PNG ends without an IEND chunk (" + std::to_string(b.size()) + " bytes)"};
}

std::optional<TileProblem> checkjpeg(std::span<const uint8_t> b) {
  // The signature (FF D8 FF) holds the start marker; the end marker closes the image. Some
  // writers pad a JPEG with zero bytes after it.
  size_t end = b.size();
  while (end > 2 && b[end - 1] == 0) end--;
  if (end < 4 || b[end - 2] != 0xff || b[end - 1] != 0xd9) {
    return TileProblem{"jpeg-no-eoi", "JPEG does not end with an end-of-image marker (FF D9)"};
  }
  return std::nullopt;
}

std::optional<TileProblem> checkwebp(std::span<const uint8_t> b) {
  uint32_t riff =
      uint32_t{b[4]} | (uint32_t{b[5]} << 8) | (uint32_t{b[6]} << 16) | (uint32_t{b[7]} << 24);
  // The RIFF length leaves out the 8 bytes before its content: in a tile of 100 bytes 92 passes
  // and 93 does not. Bytes beyond it are accepted.
  if (uint64_t{riff} + 8 > b.size()) {
    return TileProblem{"webp-truncated", "WebP's RIFF length " + std::to_string(riff) +
                                             " runs past the tile's " + std::to_string(b.size()) +
                                             " bytes"};
  }
  return std::nullopt;
}

}  // namespace

TileVerdict checktile(std::span<const uint8_t> bytes, bool decode) {
  TileVerdict v;
  v.kind = tilekind(bytes);
  switch (v.kind) {
    case TileKind::Png:
      v.problem = checkpng(bytes);
      break;
    case TileKind::Jpeg:
      v.problem = checkjpeg(bytes);
      break;
    case TileKind::Webp:
      v.problem = checkwebp(bytes);
      break;
    // No image to check, which is not a problem in itself: the verdict carries the kind alone.
    case TileKind::Unknown:
    case TileKind::Empty:
      return v;
  }
  if (decode && !v.problem) {
    ImageResult<Image> image = decodeimage(bytes);
    if (const ImageError* e = std::get_if<ImageError>(&image)) {
      v.problem = TileProblem{"decode-failed", "the image cannot be decoded: " + e->message};
    } else {
      v.decoded = true;
    }
  }
  return v;
}

}  // namespace gemftools
