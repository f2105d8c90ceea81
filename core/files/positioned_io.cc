/*
 * Loops around the positioned system calls, advancing by whatever each call transferred and
 * repeating one that a signal interrupted, while the descriptor's own file position stays
 * untouched.
 */
#include "core/files/positioned_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace gemftools {

uint64_t preadall(int fd, std::span<uint8_t> bytes, uint64_t offset) {
  uint64_t done = 0;
  while (done < bytes.size()) {
    ssize_t got = ::pread(fd, bytes.data() + done, static_cast<size_t>(bytes.size() - done),
                          static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<uint64_t>(got);
  }
  return done;
}

bool pwriteall(int fd, std::span<const uint8_t> bytes, uint64_t offset) {
  while (!bytes.empty()) {
    ssize_t put = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    // A call that takes no byte reports no error of its own, so errno is supplied here; trying
    // again instead could loop forever.
    if (put == 0) errno = ENOSPC;
    if (put <= 0) return false;
    bytes = bytes.subspan(static_cast<size_t>(put));
    offset += static_cast<uint64_t>(put);
  }
  return true;
}

void startwriteback(int fd, uint64_t offset, uint64_t len) {
  // Failures (a file system or file without writeback) leave the bytes to the kernel's own
  // writeback, as without the call.
  (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(len),
                          SYNC_FILE_RANGE_WRITE);
}

bool syncfile(int fd, bool metadata) {
  int r = 0;
  do {
    // fdatasync still flushes a changed file size, which later reads need, but may leave out
    // attributes such as the times.
    r = metadata ? ::fsync(fd) : ::fdatasync(fd);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

}  // namespace gemftools
