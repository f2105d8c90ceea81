/*
 * Turns the limits of two other map readers into warnings, never faults, since the map itself is
 * sound. checkreaderheader() tests the header's values and the number of files by itself; the
 * other two functions only word a warning and leave it to their caller to decide that it applies.
 */
#include "verify/reader_compat.h"

#include "core/format/codec.h"

namespace gemftools {

void checkreaderheader(VerifyReport& report, const std::string& file, uint32_t version,
                       uint32_t tilesize, const std::vector<std::string>& sources, int files) {
  // One header can give up to four warnings here, two per reader.
  for (const char* reader : {"osmdroid", "avnav"}) {
    if (version != MAP_VERSION) {
      report.warn(reader, "reader-version",
                  "version " + std::to_string(version) + ": " + reader + " reads version 4 only",
                  {file, 0});
    }
    if (tilesize != MAP_TILE_SIZE) {
      report.warn(
          reader, "reader-tile-size",
          "tile size " + std::to_string(tilesize) + ": " + reader + " reads 256-pixel tiles only",
          {file, 4});
    }
  }
  // files counts the first file too: 100 files are split files -1 to -99 and pass, 101 give a
  // warning of 100 split files.
  if (files > AVNAV_MAX_FILES) {
    report.warn("avnav", "avnav-split-files",
                std::to_string(files - 1) +
                    " split files: avnav reads split files -1 to -99 only, the tiles in later "
                    "ones are lost to it",
                {file});
  }
  if (sources.size() > AVNAV_MAX_SOURCES) {
    report.warn("avnav", "avnav-sources",
                std::to_string(sources.size()) + " sources: avnav reads 100 at most", {file});
  }
  for (size_t i = 0; i < sources.size(); i++) {
    for (char c : sources[i]) {
      // The cast matters where char is signed: a byte such as 0xC3 would be negative there and
      // never reach 0x80.
      if (static_cast<uint8_t>(c) >= 0x80) {
        report.warn(
            "avnav", "avnav-source-name",
            "source " + std::to_string(i) + " has non-ASCII bytes in its name: avnav drops them",
            {file});
        break;
      }
    }
  }
}

void warnsplitstart(VerifyReport& report, FindingPlace place, const std::string& splitfile) {
  report.warn("osmdroid", "osmdroid-split-start",
              "tile starts at the first byte of " + splitfile +
                  ": osmdroid reads it from the end of the file before and does not end",
              std::move(place));
}

void warnindexposition(VerifyReport& report, FindingPlace place, uint64_t stored, uint64_t actual) {
  report.warn("osmdroid", "osmdroid-index-position",
              "range record gives its index entries at " + std::to_string(stored) +
                  ", they lie at " + std::to_string(actual) +
                  ": osmdroid finds them through the record and reads other tiles",
              std::move(place));
}

}  // namespace gemftools
