// The GEMF layout in memory.
//
// A GEMF file holds, big-endian: version 4, tile size 256, a source count and the sources (index,
// name length, name bytes), a range count, the 32-byte range records and the 12-byte tile index
// entries, then the tile bytes. Every offset in the file is a set offset: a position in the
// concatenation of the map's split files.
//
// In memory a header is one block (a MapHeader; the range builder's ZoomRangeTable and the tile
// database grid share the layout):
//   bytes 0..15          head: blockofs, indexofs, ntiles, nranges (uint32_t each)
//   16 + 32*i            TileRange i, host order
//   indexofs + 12*k      TileIndexEntry k: offs (uint64_t) then len (uint32_t), host order
// In memory a range (TileRange) has as `tiles` its number of index entries and as `offs` the byte
// distance from the start of the block to its first entry; in the file the same places hold the
// source index and the set offset of the first entry (RangeRecord). Entries are not naturally
// aligned, so they are reached through the accessors below, never through casts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace gemftools {

struct TileRange {
  uint32_t zoom;
  uint32_t min_x;
  uint32_t max_x;
  uint32_t min_y;
  uint32_t max_y;
  uint32_t tiles;
  uint64_t offs;
};
static_assert(sizeof(TileRange) == 32);
static_assert(offsetof(TileRange, tiles) == 20 && offsetof(TileRange, offs) == 24);

// A range record as a file holds it. Its last two fields mean other things than those of a
// TileRange: the index of the range's source, and the set offset of its first index entry.
struct RangeRecord {
  uint32_t zoom;
  uint32_t min_x;
  uint32_t max_x;
  uint32_t min_y;
  uint32_t max_y;
  uint32_t source;    // this system's writers store 0, its one source; readers ignore it
  uint64_t indexpos;  // readers ignore it too: they find the entries by the contiguous order
};

// The record that this system writes for a range whose entries begin at set offset indexpos.
inline RangeRecord filerecord(uint32_t zoom, uint32_t min_x, uint32_t max_x, uint32_t min_y,
                              uint32_t max_y, uint64_t indexpos) {
  return RangeRecord{zoom, min_x, max_x, min_y, max_y, 0, indexpos};
}

struct TileIndexEntry {
  uint64_t offs;
  uint32_t len;
};

struct HeadFields {
  uint32_t blockofs;
  uint32_t indexofs;
  uint32_t ntiles;
  uint32_t nranges;
};
static_assert(sizeof(HeadFields) == 16);

inline constexpr uint32_t HEAD_SIZE = 16;
inline constexpr uint32_t RANGE_SIZE = 32;
inline constexpr uint32_t ENTRY_SIZE = 12;

inline HeadFields gethead(const uint8_t* block) {
  HeadFields h;
  std::memcpy(&h, block, sizeof h);
  return h;
}
inline void puthead(uint8_t* block, const HeadFields& h) { std::memcpy(block, &h, sizeof h); }

inline TileRange getrange(const uint8_t* block, uint32_t i) {
  TileRange r;
  std::memcpy(&r, block + HEAD_SIZE + size_t{RANGE_SIZE} * i, sizeof r);
  return r;
}
inline void putrange(uint8_t* block, uint32_t i, const TileRange& r) {
  std::memcpy(block + HEAD_SIZE + size_t{RANGE_SIZE} * i, &r, sizeof r);
}

inline TileIndexEntry loadentry(const uint8_t* p) {
  TileIndexEntry e;
  std::memcpy(&e.offs, p, 8);
  std::memcpy(&e.len, p + 8, 4);
  return e;
}
inline uint32_t loadentrylen(const uint8_t* p) {
  uint32_t len;
  std::memcpy(&len, p + 8, 4);
  return len;
}
inline void storeentry(uint8_t* p, const TileIndexEntry& e) {
  std::memcpy(p, &e.offs, 8);
  std::memcpy(p + 8, &e.len, 4);
}

// Number of positions of a range, or 0 when max < min. (A range over all 2^32 columns and all 2^32
// rows would have 2^64 positions; that count wraps to 0 too.) Callers check the count against
// their own limits.
inline uint64_t rangepositions(const TileRange& r) {
  if (r.max_x < r.min_x || r.max_y < r.min_y) return 0;
  return (uint64_t{r.max_x} - r.min_x + 1) * (uint64_t{r.max_y} - r.min_y + 1);
}

// The slot of position (x, y) in the index of a range whose bounds start at (min_x, min_y) and
// whose columns end at max_y: the entries run x outer, y inner. The position must lie in the range.
inline uint64_t rangeslot(uint32_t min_x, uint32_t min_y, uint32_t max_y, uint32_t x, uint32_t y) {
  return uint64_t{x - min_x} * (uint64_t{max_y} - min_y + 1) + (y - min_y);
}
inline uint64_t rangeslot(const TileRange& r, uint32_t x, uint32_t y) {
  return rangeslot(r.min_x, r.min_y, r.max_y, x, y);
}

struct TileLocator;

// A parsed header (or a table in the same layout): one block owned whole, and beside it the lookup
// index of readtile.h, built when the header is parsed (or by preparelookup) and only read after.
struct MapHeader {
  std::unique_ptr<uint8_t[]> block;
  uint64_t size = 0;
  std::shared_ptr<const TileLocator> locator;

  explicit operator bool() const { return block != nullptr; }
  HeadFields head() const { return gethead(block.get()); }
  uint32_t nranges() const { return head().nranges; }
  uint32_t ntiles() const { return head().ntiles; }
  TileRange range(uint32_t i) const { return getrange(block.get(), i); }
  const uint8_t* at(uint64_t byteofs) const { return block.get() + byteofs; }
  // The entry at byte position pos of the block.
  TileIndexEntry entryat(uint64_t pos) const { return loadentry(at(pos)); }
  // Entry number k of range r's entries (k below r.tiles), whole or only its length.
  TileIndexEntry entry(const TileRange& r, uint64_t k) const {
    return loadentry(at(r.offs + uint64_t{ENTRY_SIZE} * k));
  }
  uint32_t entrylen(const TileRange& r, uint64_t k) const {
    return loadentrylen(at(r.offs + uint64_t{ENTRY_SIZE} * k));
  }
};
using ZoomRangeTable = MapHeader;

}  // namespace gemftools
