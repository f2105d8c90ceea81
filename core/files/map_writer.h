// Writing a map: the header image and the writer's protocol, shared by every writer.
//
// The whole header is built in memory as one image in file layout. It is written to file 0 as a
// placeholder, the tiles are appended in index order through SplitWriter::append() while their
// entries are stored into the image, and the finished image is written again at position 0 of file
// 0.
//
// Image layout: 4 (version), 256 (tile size), 1 (sources), 0 (source index), L, the L provider
// bytes, R, then R range records at P = 24 + L and the tile index entries at P + 32 * R.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <variant>

#include "core/files/split_writer.h"
#include "core/format/codec.h"
#include "core/format/gemf_layout.h"
#include "core/run/console.h"

namespace gemftools {

struct HeaderImage {
  std::unique_ptr<uint8_t[]> bytes;
  uint64_t size = 0;      // H
  uint32_t rangepos = 0;  // P: the first range record
  uint64_t indexpos = 0;  // the first tile index entry
};

// H = 24 + L + 32 * R + 12 * T, in 64 bits so that it cannot wrap.
uint64_t headerimagesize(uint64_t provlen, uint64_t nranges, uint64_t ntiles);

// Allocates the image (without throwing) and writes its fixed fields, the provider and R; every
// other byte is set to fill. False when the memory cannot be had.
bool allocheaderimage(HeaderImage& img, const char* provider, uint32_t nranges, uint32_t ntiles,
                      uint8_t fill);

// Step 1 and 2 of the protocol: writes the image as a placeholder into file 0 of a set opened with
// SplitWriter::create(), and counts it as written. Returns the failure of a write, or no Fault.
[[nodiscard]] Fault writeplaceholder(SplitWriter& out, const HeaderImage& img);

// Step 4: writes the finished image over the placeholder, closes every file of the set and only
// then gives the files their names (SplitWriter::finish), replacing an earlier map of the same name
// and its stale split files. Returns the failure of a write, close or rename (writefailed), or of a
// map in which tiles were lost because a split file could not be created (tileslost): such a map is
// never reported as done, and the earlier map under its name is left as it was.
[[nodiscard]] Fault finishmap(SplitWriter& out, const HeaderImage& img);

// Where a fetched tile's bytes are: in memory, or in an open file, from which the kernel copies
// them into the map (SplitWriter::appendfrom).
using FetchedBytes = std::variant<const uint8_t*, FileBytes>;

// Step 3: appends the tiles of every range in index order (x outer, y inner) and stores their
// entries, in file order, from img.indexpos on. ranges is a sequence of records with inclusive
// bounds min_x, max_x, min_y, max_y (TileRange, or a writer's own). fetch(range, x, y, bytes)
// returns a tile's length and sets bytes to where they are, or returns 0 for no tile. running is
// the set offset of the next tile and is advanced. Returns the number of positions without a tile.
// A fetch that fails sets fault (the one passed here, which it holds by reference) and returns 0;
// the copy stops at once when fault is set, by the fetch or by a write. The console shows the
// copy's progress.
template <class Ranges, class Fetch>
uint32_t copytiles(Console& console, SplitWriter& out, const Ranges& ranges, HeaderImage& img,
                   uint64_t& running, Fault& fault, Fetch&& fetch);

// Encodes range record i of the image, in file order, at its place behind the range count.
void putimagerange(HeaderImage& img, uint32_t i, const RangeRecord& r);

template <class Ranges, class Fetch>
uint32_t copytiles(Console& console, SplitWriter& out, const Ranges& ranges, HeaderImage& img,
                   uint64_t& running, Fault& fault, Fetch&& fetch) {
  uint8_t* at = img.bytes.get() + img.indexpos;
  uint32_t empty = 0;
  uint64_t done = 0;
  for (const auto& r : ranges) {
    if (r.max_x < r.min_x || r.max_y < r.min_y) continue;
    for (uint32_t x = r.min_x;; x++) {
      for (uint32_t y = r.min_y;; y++) {
        FetchedBytes bytes;
        uint32_t len = fetch(r, x, y, bytes);
        if (fault) return empty;
        if (len != 0) {
          const FileBytes* file = std::get_if<FileBytes>(&bytes);
          len = file != nullptr ? out.appendfrom(*file, len, fault)
                                : out.append(std::get<const uint8_t*>(bytes), len, fault);
          if (fault) return empty;
        } else {
          empty++;
        }
        encodeentry(EntryBytes{at, ENTRY_SIZE}, TileIndexEntry{running, len});
        at += ENTRY_SIZE;
        running += len;
        console.progressstep(++done);
        if (y == r.max_y) break;
      }
      if (x == r.max_x) break;
    }
  }
  return empty;
}

}  // namespace gemftools
