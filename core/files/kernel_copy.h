// Copies of a run of bytes from one open file into another by the kernel (copy_file_range), and
// the rule for when that pays.
//
// On file systems that share blocks between files (Btrfs, XFS, ZFS, bcachefs, OCFS2) the kernel
// clones a run whose places in both files are at the same offset within a page instead of copying
// it, and network file systems (NFS, SMB, Ceph) copy on the server: there the kernel's copy saves
// the reading and writing of every byte. Elsewhere (ext4, tmpfs) the kernel copies through the page
// cache with the output file's lock held, one page at a time: measured on ext4 against reads into
// memory and positioned writes of the same runs, it was no faster between places at the same offset
// within a page, a third slower between others (each page then written in two pieces, fsync
// included), and it kept threads that share an output file from reading while one writes. Runs of
// a few kilobytes are not worth the system call anywhere.
#pragma once

#include <cstdint>

namespace gemftools {

// Runs shorter than this go through memory.
inline constexpr uint64_t KERNEL_COPY_MIN = uint64_t{64} << 10;

// Whether a run of len bytes from inpos of a file to outpos of the open file out is worth a kernel
// copy: long enough, and out on a file system that clones (the places then at the same offset
// within a page) or copies on its server.
bool kernelcopysuits(int out, uint64_t inpos, uint64_t outpos, uint64_t len);

struct KernelCopied {
  enum class Stop {
    finished,      // every byte copied
    source_ended,  // the input holds fewer bytes than asked for
    refused,       // not between these files (another file system, a special file): use memory
    failed,        // a copy failed; error tells why
  };
  Stop stop = Stop::finished;
  uint64_t bytes = 0;  // copied before the stop
  int error = 0;       // errno of a failed copy
};

// Copies len bytes from inpos of in to outpos of out, going on after short copies and
// interruptions.
KernelCopied kernelcopy(int in, uint64_t inpos, int out, uint64_t outpos, uint64_t len);

}  // namespace gemftools
