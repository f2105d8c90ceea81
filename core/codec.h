// The record codec: big-endian integers of 4 and 8 bytes, and records described by a format string
// of field widths ("4444448" for a TileRange, "84" for a TileIndexEntry).
//
// Host-order records are byte images of their fields laid end to end (a 4 field holds a uint32_t,
// an 8 field a uint64_t, each at its offset, in host byte order). Every access is a memcpy or a
// shift: file bytes are never cast to integers.
#pragma once

#include <cstdint>

#include "core/log.h"

namespace gemftools {

inline constexpr const char* RANGE_FORMAT = "4444448";
inline constexpr const char* ENTRY_FORMAT = "84";

// Writes the n (4 or 8) low-order bytes of value at dst, most significant first. Returns n.
uint32_t putbe(uint32_t n, uint8_t* dst, uint64_t value);

// Reads n (4 or 8) bytes at src as a big-endian number.
uint64_t getbe(uint32_t n, const uint8_t* src);

inline uint32_t getbe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Host order (src) to file order (dst); dst may equal src. Returns the record width.
uint32_t packrec(const char* format, uint8_t* dst, const uint8_t* src);

// File order (src) to host order (dst); dst may equal src. Returns the record width.
uint32_t unpackrec(const char* format, uint8_t* dst, const uint8_t* src);

// Writes a host-order record on the log on one line: 4-byte fields as "%6u,", 8-byte fields as
// "%8llu,", then a line end when linebreak is not 0.
void printrec(Log& log, const char* format, const uint8_t* rec, int linebreak);

}  // namespace gemftools
