// The compressions of PMTiles directories and metadata: gzip (zlib) both ways, zstd read.
// Decompression stops at a limit, so that a small damaged or hostile input never claims more
// memory than the limit.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "containers/pmtiles/pmtiles_header.h"

namespace gemftools {

// A gzip stream (RFC 1952) of the bytes, at zlib's default compression (level 6: level 9 takes
// several times as long on directories and saves a few per cent).
std::vector<uint8_t> gzipbytes(std::span<const uint8_t> bytes);

// Whether directories and metadata of this compression are read here: none, gzip and zstd.
bool pmtilesreadable(uint8_t compression);

// "none", "gzip", "brotli", "zstd", or "unknown (N)".
std::string pmtilescompressionname(uint8_t compression);

// The bytes decompressed (compression one that pmtilesreadable() accepts), or why not: the stream
// is damaged, ends early, holds more than limit bytes, or has bytes after its end.
std::variant<std::vector<uint8_t>, std::string> decompresspmtiles(uint8_t compression,
                                                                  std::span<const uint8_t> bytes,
                                                                  size_t limit);

}  // namespace gemftools
