// Tile lookup by coordinates through a map's header.
//
// The first range in header order that holds (zoom, x, y) with a non-empty entry supplies the tile;
// an empty entry in an earlier range does not hide it. The lookup goes through an index built once
// per header, so its cost does not grow with the number of ranges.
#pragma once

#include <cstdint>

#include "core/files/blobset.h"
#include "core/files/split_reader.h"
#include "core/format/gemf_layout.h"

namespace gemftools {

// Returns the tile's length with its bytes in out, or 0 when the map has no tile there. A tile that
// cannot be read sets fault (SplitReader::readat) and returns 0.
uint32_t readtile(SplitReader& set, const MapHeader& hdr, uint32_t zoom, uint32_t x, uint32_t y,
                  Blob& out, Fault& fault);

// What a lookup found: the byte position in the header block of the index entry of a tile that the
// map holds (read it with MapHeader::entryat), or nothing. Position 0 is the head's, never an
// entry's, so an empty result holds 0: the result is one register wide, as the lookup is hot.
class FoundTile {
 public:
  FoundTile() = default;  // nothing found
  explicit FoundTile(uint64_t entrypos) : entrypos_(entrypos) {}

  explicit operator bool() const { return entrypos_ != 0; }
  uint64_t entrypos() const { return entrypos_; }

 private:
  uint64_t entrypos_ = 0;
};

// Finds the entry that readtile() reads: every lookup of "the tile at this position" goes through
// it. Empty when the map has no tile there. The lookup only reads the header: it goes through the
// index that parsing the header built (preparelookup); a header without one (no memory for it, or
// a table never prepared) is looked up by walking the ranges instead, with the same answer. Any
// number of threads may look up in one header at once.
FoundTile findtile(const MapHeader& hdr, uint32_t zoom, uint32_t x, uint32_t y);

// Builds the lookup index of the header unless it has one. Returns false, with no index, when
// there is no memory for it: callers that copy every tile of a map call it first and report that
// as running out of memory rather than copy at the pace of the walk.
[[nodiscard]] bool preparelookup(MapHeader& hdr);

// True when the header has its lookup index.
inline bool haslookup(const MapHeader& hdr) { return hdr.locator != nullptr; }

// The lookup without an index: the ranges in header order, the first holding a tile wins.
FoundTile findtilebyscan(const MapHeader& hdr, uint32_t zoom, uint32_t x, uint32_t y);

}  // namespace gemftools
