// PMTiles directories: lists of entries in tile id order, each a run of positions that show one
// tile, or (run length 0) a leaf directory that lists the positions from its tile id on.
//
// Stored as varints (little-endian base-128): the entry count, then the columns of tile id deltas,
// run lengths, lengths and offsets, an offset stored as 0 when it follows the previous entry's
// bytes and as offset + 1 otherwise. Compression is applied around these bytes by the caller.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace gemftools {

struct PmtilesEntry {
  uint64_t tileid = 0;
  uint64_t offset = 0;     // in the data section (tiles) or the leaf section (leaf directories)
  uint32_t length = 0;     // never 0
  uint32_t runlength = 0;  // positions from tileid on that show the tile; 0: a leaf directory
  bool operator==(const PmtilesEntry&) const = default;
};

std::vector<uint8_t> encodepmtilesdirectory(std::span<const PmtilesEntry> entries);

// The entries of an uncompressed directory, or why they cannot be read (the bytes end early, a
// number does not fit, tile ids out of order, a length of 0, an empty directory, bytes left over).
std::variant<std::vector<PmtilesEntry>, std::string> decodepmtilesdirectory(
    std::span<const uint8_t> bytes);

}  // namespace gemftools
