/*
 * Closes a held descriptor when another replaces it, and grows the byte buffers that reads reuse.
 */
#include "core/files/blobset.h"

#include <unistd.h>

#include <cstdint>
#include <new>

namespace gemftools {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool reserveblob(Blob& b, uint64_t n) {
  if (b.data != nullptr && b.cap >= n) return true;
  uint64_t want = n > 0 ? n : 1;
  // Freed before the new request, so both blocks never coexist; on failure the Blob is left empty.
  b.data.reset();
  b.cap = 0;
  if (want > SIZE_MAX) return false;
  auto* p = new (std::nothrow) uint8_t[static_cast<size_t>(want)];
  if (p == nullptr) return false;
  b.data.reset(p);
  b.cap = want;
  return true;
}

}  // namespace gemftools
