// The kind of a tile, told from the signature at the start of its bytes, the content type it is
// served with and the file extension it is stored with.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace gemftools {

enum class TileKind { Png, Jpeg, Webp, Unknown, Empty };

// Bytes needed to tell every kind apart (a WebP file names itself at bytes 8..11).
inline constexpr uint32_t KIND_PREFIX = 12;

// Empty for no bytes at all; otherwise from the first bytes (all of the tile, or at least
// KIND_PREFIX of them).
TileKind tilekind(std::span<const uint8_t> bytes);

// "PNG", "JPEG", "WebP", "unknown", "empty".
std::string_view kindname(TileKind kind);

// image/png, image/jpeg, image/webp; application/octet-stream for anything else.
std::string_view contenttype(TileKind kind);

// "png", "jpg", "webp"; "bin" for anything else: the extension of a tile's file, and (but for
// "bin") the MBTiles format name.
std::string_view tileextension(TileKind kind);

}  // namespace gemftools
