// The 127-byte header of a PMTiles version 3 archive: where its sections lie, its counts, the
// compressions and tile type, zoom levels, bounds and center. Little-endian throughout.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace gemftools {

inline constexpr size_t PMTILES_HEADER_SIZE = 127;
// The header and the root directory lie within the first this many bytes.
inline constexpr size_t PMTILES_ROOT_LIMIT = 16384;

// How directories and metadata (internal) or tiles are compressed.
enum class PmtilesCompression : uint8_t { unknown = 0, none = 1, gzip = 2, brotli = 3, zstd = 4 };
enum class PmtilesTileType : uint8_t {
  unknown = 0,
  mvt = 1,
  png = 2,
  jpeg = 3,
  webp = 4,
  avif = 5
};

// A part of the file: its offset from the start of the file and its length.
struct PmtilesSection {
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct PmtilesHeader {
  PmtilesSection root;
  PmtilesSection metadata;
  PmtilesSection leaves;
  PmtilesSection data;
  uint64_t addressedtiles = 0;      // positions with a tile (run lengths summed); 0: not known
  uint64_t tileentries = 0;         // directory entries of tiles; 0: not known
  uint64_t tilecontents = 0;        // distinct tiles in the data section; 0: not known
  bool clustered = false;           // the data section holds the tiles in tile id order
  uint8_t internalcompression = 0;  // a PmtilesCompression, as stored (it may be one not known)
  uint8_t tilecompression = 0;      // a PmtilesCompression, as stored
  uint8_t tiletype = 0;             // a PmtilesTileType, as stored
  uint8_t minzoom = 0;
  uint8_t maxzoom = 0;
  int32_t minlon = 0;  // degrees * 10,000,000
  int32_t minlat = 0;
  int32_t maxlon = 0;
  int32_t maxlat = 0;
  uint8_t centerzoom = 0;
  int32_t centerlon = 0;
  int32_t centerlat = 0;
};

std::array<uint8_t, PMTILES_HEADER_SIZE> encodepmtilesheader(const PmtilesHeader& header);

// Why a header is refused: not a PMTiles archive at all, or one of a version not read.
struct PmtilesHeaderRefusal {
  bool otherversion = false;  // a PMTiles archive of another version
  std::string why;
};

// The header from the first bytes of a file (at least PMTILES_HEADER_SIZE of them).
std::variant<PmtilesHeader, PmtilesHeaderRefusal> decodepmtilesheader(
    std::span<const uint8_t> bytes);

}  // namespace gemftools
