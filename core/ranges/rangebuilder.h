// The range builder: rebuilds the ranges of one map so that large empty areas are cut out.
//
// makeranges() lays the header's records of zoom 0..GEMF_ZOOM_LEVELS-1 (0..32) out as an occupancy
// grid, cuts each of them with removeempty() and returns the live subranges as a ZoomRangeTable: a
// block in MapHeader layout whose records come in zoom order (0..32), then header order, then
// subrange order, with `tiles` the record's slot count and `offs` the position of its first index
// slot counted from the table's first byte (16 + 32 * nranges + 12 * slots of the records before
// it).
// The index area (12 * ntiles bytes) is allocated but not filled: the writer fills every slot.
// blockofs is carried over from the header. The header is only read.
//
// Each record's index entries are found through its own `offs` (set by the header reader for every
// record, and by the tile database grid for every record that is not a placeholder), so a record
// of zoom above 32, which takes no cells, does not shift the entries of the records after it. A
// record whose entries do not lie inside the header block is passed over like such a placeholder.
//
// Logs a zoom line per record of zoom 0..32, and with the log's dump level the subrange lines, the
// split lines (above 1) and the table. After a failure whose message has been printed it returns
// an empty table (block == nullptr); so it does, without a message, when given no header block.
//
// The second form takes the records of a map given by their present tiles instead of index entries
// (the levels of a tile database): each record's box and zoom, and its tiles sorted by x, then y,
// each position once. It returns the same table and logs the same lines as the first form would on
// a header whose records had an entry per position, nonzero exactly at those tiles; but its memory
// and work follow the tiles, not the area of the boxes. Records of zoom above GEMF_ZOOM_LEVELS - 1
// are passed over as a header's placeholders are (their tiles are not counted as left out: a tile
// database has none there). A record whose box is 2^32 positions wide or high cannot be laid out:
// it fails like a grid that cannot be allocated.
#pragma once

#include <cstdint>
#include <span>

#include "core/format/gemf_layout.h"
#include "core/ranges/grid_largestempty.h"
#include "core/ranges/grid_rect.h"
#include "core/ranges/rangebuilder_removeempty.h"

namespace gemftools {

ZoomRangeTable makeranges(Log& log, const MapHeader& hdr, int32_t rounds, int32_t density);

// A present tile of a record, in absolute tile numbers; len is its byte count (never 0).
struct TilePoint {
  uint32_t x;
  uint32_t y;
  uint32_t len;
};

struct TileRecord {
  TileRange range;  // zoom, min_x, max_x, min_y, max_y are read
  std::span<const TilePoint> tiles;
};

ZoomRangeTable makeranges(Log& log, std::span<const TileRecord> records, uint32_t blockofs,
                          int32_t rounds, int32_t density);

}  // namespace gemftools
