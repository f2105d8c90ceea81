// Whole reads and writes at a position of an open file: the loops around pread and pwrite that go
// on after a short transfer or an interrupted call, so that a caller asks once for all its bytes.
#pragma once

#include <cstdint>
#include <span>

namespace gemftools {

// Reads up to bytes.size() bytes at offset of fd; returns the number read, fewer only at the
// file's end or on a failed read (errno tells which).
uint64_t preadall(int fd, std::span<uint8_t> bytes, uint64_t offset);

// Writes all of bytes at offset of fd; false when a write fails (errno tells why; ENOSPC where a
// write takes no byte).
bool pwriteall(int fd, std::span<const uint8_t> bytes, uint64_t offset);

}  // namespace gemftools
