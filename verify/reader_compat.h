// What known GEMF readers of other programs cannot read, as warnings naming the reader:
// - osmdroid (the map library of many Android apps) picks a split file by a strict comparison of a
//   tile's offset with the sizes of the files before it, so a tile that starts exactly at a split
//   file's first byte is read from the end of the file before (and its read loop never ends); it
//   finds a range's index entries through the range record's index position;
// - avnav looks at split files -1 to -99 only, at 100 sources at most, and drops the non-ASCII
//   bytes of source names;
// - both read version 4 headers with 256-pixel tiles only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "verify/verify_report.h"

namespace gemftools {

inline constexpr int AVNAV_MAX_FILES = 100;  // the first file and split files -1 .. -99
inline constexpr uint32_t AVNAV_MAX_SOURCES = 100;

// The header's fixed fields and sources, and the number of files of the set.
void checkreaderheader(VerifyReport& report, const std::string& file, uint32_t version,
                       uint32_t tilesize, const std::vector<std::string>& sources, int files);

// A tile that starts at the first byte of split file (1 and later).
void warnsplitstart(VerifyReport& report, FindingPlace place, const std::string& splitfile);

// A range record whose index position is not where its entries lie.
void warnindexposition(VerifyReport& report, FindingPlace place, uint64_t stored, uint64_t actual);

}  // namespace gemftools
