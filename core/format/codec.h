// The record codec: the fixed-width big-endian records of a GEMF file, each with its own encode and
// decode, and the one-line print of a record on the log.
//
// Records are encoded into bytes meant for the file (an output buffer, a header image), never over
// an in-memory record, and file bytes are decoded before any other code reads them: the only block
// decoded where it was read is a header's, by the header reader, before it hands the block out. So
// every in-memory record (TileRange, TileIndexEntry, the head) is in host order whenever it is
// read. Every access is a shift: file bytes are never cast to integers.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "core/format/gemf_layout.h"
#include "core/run/log.h"

namespace gemftools {

// Big-endian integers of 4 and 8 bytes.
inline void putbe32(uint8_t* dst, uint32_t v) {
  dst[0] = static_cast<uint8_t>(v >> 24);
  dst[1] = static_cast<uint8_t>(v >> 16);
  dst[2] = static_cast<uint8_t>(v >> 8);
  dst[3] = static_cast<uint8_t>(v);
}
inline void putbe64(uint8_t* dst, uint64_t v) {
  putbe32(dst, static_cast<uint32_t>(v >> 32));
  putbe32(dst + 4, static_cast<uint32_t>(v));
}
inline uint32_t getbe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint64_t getbe64(const uint8_t* p) { return (uint64_t{getbe32(p)} << 32) | getbe32(p + 4); }

using RangeBytes = std::span<uint8_t, RANGE_SIZE>;
using ConstRangeBytes = std::span<const uint8_t, RANGE_SIZE>;
using EntryBytes = std::span<uint8_t, ENTRY_SIZE>;
using ConstEntryBytes = std::span<const uint8_t, ENTRY_SIZE>;

// Record i of a run of range records.
inline ConstRangeBytes recordbytes(std::span<const uint8_t> records, uint32_t i) {
  return records.subspan(size_t{RANGE_SIZE} * i).first<RANGE_SIZE>();
}
inline RangeBytes recordbytes(std::span<uint8_t> records, uint32_t i) {
  return records.subspan(size_t{RANGE_SIZE} * i).first<RANGE_SIZE>();
}

// A range record: zoom, min x, max x, min y, max y, source (4 bytes each), indexpos (8 bytes).
void encoderange(RangeBytes dst, const RangeRecord& r);
RangeRecord decoderange(ConstRangeBytes src);

// A tile index entry: offs (8 bytes), len (4 bytes).
inline void encodeentry(EntryBytes dst, const TileIndexEntry& e) {
  putbe64(dst.data(), e.offs);
  putbe32(dst.data() + 8, e.len);
}
inline TileIndexEntry decodeentry(ConstEntryBytes src) {
  return TileIndexEntry{getbe64(src.data()), getbe32(src.data() + 8)};
}

// The start of a header as this system writes it, up to the first range record: version 4, tile
// size 256, one source (index 0, the provider's length and bytes) and the range count. dst holds
// mapheadsize(provider.size()) bytes.
inline constexpr uint32_t MAP_VERSION = 4;
inline constexpr uint32_t MAP_TILE_SIZE = 256;
inline uint64_t mapheadsize(uint64_t provlen) { return 24 + provlen; }
void encodemaphead(uint8_t* dst, std::string_view provider, uint32_t nranges);

// The start of any header, as read: version, tile size, the source count and the range count.
struct SourcesHead {
  uint32_t version = 0;
  uint32_t tilesize = 0;
  uint32_t nsources = 0;
  uint32_t nranges = 0;
};

// Decodes the start of a header image: version, tile size, the source count, the sources (passed
// over; the first one's name is handed to name when there is one) and the range count.
// Returns the number of bytes consumed, or 0 when the image is too short; *need is then the number
// of bytes that the part read so far requires (which may exceed 32 bits).
uint32_t decodesources(std::span<const uint8_t> image, SourcesHead& head,
                       std::span<const uint8_t>* name, uint64_t* need);

// The same, handing every source to each (its place in the header, from 0, and its name's bytes) as
// it passes it.
uint32_t decodesources(std::span<const uint8_t> image, SourcesHead& head,
                       const std::function<void(uint32_t, std::span<const uint8_t>)>& each,
                       uint64_t* need);

// One line on the log: each 4-byte field as "%6u,", each 8-byte field as "%8llu,", then a line end
// when linebreak is set.
void printrange(Log& log, const TileRange& r, bool linebreak);
void printentry(Log& log, const TileIndexEntry& e, bool linebreak);

}  // namespace gemftools
