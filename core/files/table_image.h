// The header image of a converted map, built from its ZoomRangeTable.
//
// Both converters (GEMF re-ranging and tile database conversion) turn their rebuilt ranges into a
// header image the same way: log the range and tile count with the header size, refuse a header of
// the split limit or more (it must fit in the first file), fill the image, and turn each range's
// table offset into the set offset of its first index entry.
#pragma once

#include <cstdint>
#include <vector>

#include "core/files/map_writer.h"
#include "core/format/gemf_layout.h"
#include "core/run/convert_result.h"
#include "core/run/log.h"

namespace gemftools {

// kind is the log prefix ("Gemf" or "SQLite"); limit the output's split limit, which the header
// must stay below. The result is done, header_too_big or no_memory; on done, img holds the image
// with its range records in file order (tiles 0, the source index; offs the set offset of their
// first index entry) and its index area zeroed, and ranges a copy of the table's ranges, for the
// copy of the tiles.
ConvertResult tableimage(Log& log, HeaderImage& img, std::vector<TileRange>& ranges,
                         const char* kind, const char* provider, const ZoomRangeTable& table,
                         uint64_t limit);

}  // namespace gemftools
