/*
 * Packs the header into 127 bytes and unpacks it again, each field at a fixed position. Numbers
 * are moved byte by byte with shifts, so neither the byte order of the machine nor the unaligned
 * positions from 102 on matter. Encoder and decoder list the same positions separately and must be
 * changed together. The decoder judges the start of the file, its length and its version before it
 * takes any field; whether sections fit the file and compressions can be read is left to its
 * caller.
 */
#include "containers/pmtiles/pmtiles_header.h"

#include <cstring>

namespace gemftools {

namespace {

constexpr char MAGIC[] = "PMTiles";
// One less than the array, which ends in a zero character: byte 7 of the file holds the version
// instead.
constexpr size_t MAGIC_SIZE = 7;
constexpr uint8_t VERSION = 3;

// width is at most 8, as a shift by 64 bits or more is undefined.
void put(uint8_t* at, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; i++) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t get(const uint8_t* at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; i++) v |= uint64_t{at[i]} << (8 * i);
  return v;
}

// Passes through 32 unsigned bits so that the top one becomes the sign: four bytes of 0xFF give
// -1.
int32_t getsigned(const uint8_t* at) {
  return static_cast<int32_t>(static_cast<uint32_t>(get(at, 4)));
}

void putsigned(uint8_t* at, int32_t v) { put(at, static_cast<uint32_t>(v), 4); }

}  // namespace

std::array<uint8_t, PMTILES_HEADER_SIZE> encodepmtilesheader(const PmtilesHeader& h) {
  std::array<uint8_t, PMTILES_HEADER_SIZE> out{};
  uint8_t* b = out.data();
  std::memcpy(b, MAGIC, MAGIC_SIZE);
  b[7] = VERSION;
  put(b + 8, h.root.offset, 8);
  put(b + 16, h.root.length, 8);
  put(b + 24, h.metadata.offset, 8);
  put(b + 32, h.metadata.length, 8);
  put(b + 40, h.leaves.offset, 8);
  put(b + 48, h.leaves.length, 8);
  put(b + 56, h.data.offset, 8);
  put(b + 64, h.data.length, 8);
  put(b + 72, h.addressedtiles, 8);
  put(b + 80, h.tileentries, 8);
  put(b + 88, h.tilecontents, 8);
  b[96] = h.clustered ? 1 : 0;
  b[97] = h.internalcompression;
  b[98] = h.tilecompression;
  b[99] = h.tiletype;
  b[100] = h.minzoom;
  b[101] = h.maxzoom;
  putsigned(b + 102, h.minlon);
  putsigned(b + 106, h.minlat);
  putsigned(b + 110, h.maxlon);
  putsigned(b + 114, h.maxlat);
  b[118] = h.centerzoom;
  putsigned(b + 119, h.centerlon);
  putsigned(b + 123, h.centerlat);
  return out;
}

std::variant<PmtilesHeader, PmtilesHeaderRefusal> decodepmtilesheader(
    std::span<const uint8_t> bytes) {
  // Versions 1 and 2 begin with "PM" and their version in two bytes.
  if (bytes.size() >= 4 && bytes[0] == 'P' && bytes[1] == 'M' &&
      (bytes.size() < MAGIC_SIZE || std::memcmp(bytes.data(), MAGIC, MAGIC_SIZE) != 0) &&
      (bytes[2] == 1 || bytes[2] == 2) && bytes[3] == 0) {
    // This has to come before the test for the full magic, which such a file fails: it would be
    // reported as no PMTiles archive, not as one of another version.
    return PmtilesHeaderRefusal{
        true, "PMTiles version " + std::to_string(bytes[2]) + " is not read (only version 3)"};
  }
  if (bytes.size() < MAGIC_SIZE || std::memcmp(bytes.data(), MAGIC, MAGIC_SIZE) != 0) {
    return PmtilesHeaderRefusal{false, "not a PMTiles archive (no \"PMTiles\" at its start)"};
  }
  // Tested after the magic, so that a short file with the right start is reported as cut off; the
  // fixed positions below rely on this length.
  if (bytes.size() < PMTILES_HEADER_SIZE) {
    return PmtilesHeaderRefusal{
        false, "the file ends within the " + std::to_string(PMTILES_HEADER_SIZE) + "-byte header"};
  }
  const uint8_t* b = bytes.data();
  if (b[7] != VERSION) {
    return PmtilesHeaderRefusal{
        true, "PMTiles version " + std::to_string(b[7]) + " is not read (only version 3)"};
  }
  PmtilesHeader h;
  h.root = {get(b + 8, 8), get(b + 16, 8)};
  h.metadata = {get(b + 24, 8), get(b + 32, 8)};
  h.leaves = {get(b + 40, 8), get(b + 48, 8)};
  h.data = {get(b + 56, 8), get(b + 64, 8)};
  h.addressedtiles = get(b + 72, 8);
  h.tileentries = get(b + 80, 8);
  h.tilecontents = get(b + 88, 8);
  // Values other than 1 count as not clustered, so they become 0 when the header is encoded again.
  h.clustered = b[96] == 1;
  h.internalcompression = b[97];
  h.tilecompression = b[98];
  h.tiletype = b[99];
  h.minzoom = b[100];
  h.maxzoom = b[101];
  h.minlon = getsigned(b + 102);
  h.minlat = getsigned(b + 106);
  h.maxlon = getsigned(b + 110);
  h.maxlat = getsigned(b + 114);
  h.centerzoom = b[118];
  h.centerlon = getsigned(b + 119);
  h.centerlat = getsigned(b + 123);
  return h;
}

}  // namespace gemftools
