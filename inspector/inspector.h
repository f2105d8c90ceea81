// The map inspector, Mapsift: opens one GEMF map, prints its provider, its ranges and its size,
// reads every tile its index lists and counts the PNG, JPEG (JFIF), empty and unknown tiles, range
// by range and in total.
//
// Report lines, the "Wrong size" and "Unknown tile" reports among them, go to the log; the usage
// text, "Cannot init blob files" and "Press enter" go to stdout. A read that fails comes back as a
// Fault, with which mapsift() ends the run (status 3); every other outcome is returned by mapsift()
// as the exit status.
#pragma once

#include <cstdint>
#include <span>

#include "core/files/split_reader.h"
#include "core/format/gemf_layout.h"
#include "core/run/log.h"

namespace gemftools {

// Counts of one range, or of the whole map.
struct TileCounts {
  int32_t png = 0;
  int32_t jpg = 0;
  int32_t empty = 0;
  int32_t unknown = 0;
};

// 1 when the zero-terminated signature (case significant) begins at an offset below window within
// data. The signature may run past the window but not past the end of the data. Every occurrence of
// its first byte in the window is tried in turn. Else 0.
int32_t signatureat(std::span<const uint8_t> data, const char* signature, int32_t window);

// Sorts a tile into counts from the bytes that were read; an unknown tile is reported on the log
// with its length and offset as listed in the index, and its first bytes.
void classifytile(Log& log, std::span<const uint8_t> bytes, const TileIndexEntry& entry,
                  TileCounts& counts);

// Reports range i of the header: its record, the reports of its unusual tiles, and its counts line.
// done counts the index entries walked so far (for the progress line). Returns the range's counts.
// A read that fails sets fault and ends the report there.
TileCounts inspectrange(Log& log, SplitReader& set, const MapHeader& hdr, uint32_t i,
                        uint64_t& done, Fault& fault);

// Reports every range and then the total line, with a progress line on standard error while a
// terminal shows it. Returns the totals. A read that fails sets fault and ends the report there.
TileCounts inspecttiles(Log& log, SplitReader& set, const MapHeader& hdr, Fault& fault);

// The whole program on its argument list (argv[1] is the map). Returns the exit status.
int mapsift(int argc, const char* const* argv);

}  // namespace gemftools
