/*
 * Classifies a tile by its leading signature bytes and maps the resulting kind to fixed strings;
 * the data behind the signature is not checked.
 */
#include "core/format/tilekind.h"

#include <cstring>

namespace gemftools {

namespace {

// The length test comes first, so input too short for the signature is no match and memcmp stays
// within the bytes.
bool startswith(std::span<const uint8_t> bytes, size_t at, const char* sig, size_t n) {
  return bytes.size() >= at + n && std::memcmp(bytes.data() + at, sig, n) == 0;
}

}  // namespace

TileKind tilekind(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return TileKind::Empty;
  if (startswith(bytes, 0, "\x89PNG\r\n\x1a\n", 8)) return TileKind::Png;
  if (startswith(bytes, 0, "\xff\xd8\xff", 3)) return TileKind::Jpeg;
  // RIFF is a container that other formats such as WAV share, so the form type at byte 8 must
  // match too; bytes 4 to 7 hold a size and are skipped.
  if (startswith(bytes, 0, "RIFF", 4) && startswith(bytes, 8, "WEBP", 4)) return TileKind::Webp;
  return TileKind::Unknown;
}

std::string_view kindname(TileKind kind) {
  switch (kind) {
    case TileKind::Png:
      return "PNG";
    case TileKind::Jpeg:
      return "JPEG";
    case TileKind::Webp:
      return "WebP";
    case TileKind::Empty:
      return "empty";
    case TileKind::Unknown:
      break;
  }
  return "unknown";
}

std::string_view contenttype(TileKind kind) {
  switch (kind) {
    case TileKind::Png:
      return "image/png";
    case TileKind::Jpeg:
      return "image/jpeg";
    case TileKind::Webp:
      return "image/webp";
    case TileKind::Empty:
    case TileKind::Unknown:
      break;
  }
  return "application/octet-stream";
}

std::string_view tileextension(TileKind kind) {
  switch (kind) {
    case TileKind::Png:
      return "png";
    case TileKind::Jpeg:
      return "jpg";
    case TileKind::Webp:
      return "webp";
    case TileKind::Empty:
    case TileKind::Unknown:
      break;
  }
  return "bin";
}

}  // namespace gemftools
