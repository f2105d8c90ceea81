// Tile lookup by coordinates through a map's header.
//
// The first range in header order that holds (zoom, x, y) with a non-empty entry supplies the tile;
// an empty entry in an earlier range does not hide it. The lookup goes through an index built once
// per header, so its cost does not grow with the number of ranges.
#pragma once

#include <cstdint>
#include <optional>

#include "core/blobset.h"
#include "core/gemf_layout.h"

namespace gemftools {

// Returns the tile's length with its bytes in out, or 0 when the map has no tile there. A tile that
// cannot be read sets fault (readblob) and returns 0.
uint32_t readtile(BlobSet& set, const MapHeader& hdr, uint32_t zoom, uint32_t x, uint32_t y,
                  Blob& out, Fault& fault);

// The index entry of a tile that a map holds.
struct FoundTile {
  uint64_t entrypos = 0;   // the entry's byte position in the header block
  TileIndexEntry entry{};  // the tile's set offset and length (never 0)
};

// Finds the entry that readtile() reads: every lookup of "the tile at this position" goes through
// it. Empty when the map has no tile there.
std::optional<FoundTile> findtile(const MapHeader& hdr, uint32_t zoom, uint32_t x, uint32_t y);

}  // namespace gemftools
