/*
 * Decides whether a kernel copy is worthwhile and carries it out. kernelcopysuits judges by the
 * length, the two positions and the output's file system; the input's is not looked at, so
 * kernelcopy can still be refused and reports that apart from a failed copy. Either way bytes
 * tells how much was copied before the stop.
 */
#include "core/files/kernel_copy.h"

#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

namespace gemftools {

namespace {

uint64_t pagesize() {
  static const uint64_t size = [] {
    long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<uint64_t>(p) : uint64_t{4096};
  }();
  return size;
}

// File system types (statfs's f_type, as <linux/magic.h> names them).
enum class Copying { through_memory, clones, on_server };
Copying copyingof(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return Copying::through_memory;
  switch (static_cast<uint64_t>(fs.f_type) & 0xffffffffu) {
    case 0x9123683e:  // Btrfs
    case 0x58465342:  // XFS
    case 0x2fc12fc1:  // ZFS
    case 0xca451a4e:  // bcachefs
    case 0x7461636f:  // OCFS2
      return Copying::clones;
    case 0x6969:      // NFS
    case 0xfe534d42:  // SMB2
    case 0xff534d42:  // CIFS
    case 0x00c36400:  // Ceph
      return Copying::on_server;
    default:
      return Copying::through_memory;
  }
}

}  // namespace

bool kernelcopysuits(int out, uint64_t inpos, uint64_t outpos, uint64_t len) {
  if (len < KERNEL_COPY_MIN) return false;
  switch (copyingof(out)) {
    case Copying::clones:
      // With 4096-byte pages, positions 5000 and 9096 both lie 904 bytes into a page, so the run
      // qualifies; 5000 and 9000 do not.
      return inpos % pagesize() == outpos % pagesize();
    case Copying::on_server:
      return true;
    case Copying::through_memory:
      break;
  }
  return false;
}

KernelCopied kernelcopy(int in, uint64_t inpos, int out, uint64_t outpos, uint64_t len) {
  KernelCopied c;
  while (c.bytes < len) {
    // Passing explicit offsets leaves both descriptors' own file positions unmoved, and adding
    // c.bytes resumes after a short copy.
    auto from = static_cast<off_t>(inpos + c.bytes);
    auto to = static_cast<off_t>(outpos + c.bytes);
    ssize_t n = ::copy_file_range(in, &from, out, &to, static_cast<size_t>(len - c.bytes), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      if (e == EXDEV || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == EBADF) {
        c.stop = KernelCopied::Stop::refused;
      } else {
        c.stop = KernelCopied::Stop::failed;
        c.error = e;
      }
      return c;
    }
    // Zero means the input has ended; without this exit the loop would repeat the same request
    // forever.
    if (n == 0) {
      c.stop = KernelCopied::Stop::source_ended;
      return c;
    }
    c.bytes += static_cast<uint64_t>(n);
  }
  return c;
}

}  // namespace gemftools
