// Whole reads and writes at a position of an open file: the loops around pread and pwrite that go
// on after a short transfer or an interrupted call, so that a caller asks once for all its bytes;
// and the written bytes' way to the disk: started early, waited for at the end.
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

// Asks the kernel to start writing len bytes at offset of fd to the disk, without waiting for it:
// a long output is then on the disk soon after its last write, instead of all of it waiting for
// the flush at its end (or for the kernel's background writeback, which starts late). Nothing
// when the file system cannot.
void startwriteback(int fd, uint64_t offset, uint64_t len);

// Waits until the file's bytes (and with metadata, its other attributes too) are on the disk
// (fdatasync or fsync, again when interrupted); false when that fails (errno tells why).
bool syncfile(int fd, bool metadata = false);

}  // namespace gemftools
