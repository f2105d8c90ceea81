#include "core/blobset.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "core/console.h"
#include "core/fault.h"
#include "core/log.h"
#include "core/names.h"

namespace gemftools {

namespace {

// Stores the base name of name in set.name. False when it does not fit (the stored name is cut).
bool setbasename(BlobSet& set, const char* name) {
  std::string base = stripextension(name);
  bool fits = base.size() < NAME_SIZE;
  if (!fits) base.resize(NAME_SIZE - 1);
  std::memcpy(set.name, base.c_str(), base.size() + 1);
  return fits;
}

// Creates a staged file for writing through buf, a buffer of WRITE_BUFFER bytes allocated on
// first use. The C library takes the size of a buffer it allocates itself from the file system's
// block size (a few KB, a system call per tile or two), so the set supplies its own. Without the
// memory the stream keeps the library's buffer: slower, the same bytes.
FILE* createfile(BlobSet& set, const std::string& file, std::unique_ptr<char[]>& buf) {
  if (file.size() >= NAME_SIZE) return nullptr;
  set.staged.emplace_back();
  FILE* f = createstaged(file, set.staged.back());
  if (f == nullptr) {
    set.staged.pop_back();
    return nullptr;
  }
  if (buf == nullptr) buf.reset(new (std::nothrow) char[WRITE_BUFFER]);
  if (buf != nullptr) std::setvbuf(f, buf.get(), _IOFBF, WRITE_BUFFER);
  return f;
}

// Opens a regular file for reading; anything else (a directory, a device) counts as missing.
int openregular(const std::string& file, uint64_t* size) {
  if (file.size() >= NAME_SIZE) return -1;
  // Without O_NONBLOCK the open of a named pipe would wait for a writer; for a regular file the
  // flag changes nothing.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

}  // namespace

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
  b.data.reset();
  b.cap = 0;
  if (want > SIZE_MAX) return false;
  auto* p = new (std::nothrow) uint8_t[static_cast<size_t>(want)];
  if (p == nullptr) return false;
  b.data.reset(p);
  b.cap = want;
  return true;
}

std::string blobfilename(const BlobSet& set, int n) { return splitfilename(set.name, n, set.ext); }

int initwrblob(BlobSet& set, const char* name, Log& log) {
  set.log = &log;
  set.fp = nullptr;
  set.first.reset();
  set.split.reset();
  set.lostfile.clear();
  set.staged.clear();
  set.fno = 0;
  set.fileofs = 0;
  std::memcpy(set.ext, "gemf", sizeof set.ext);
  if (!setbasename(set, name)) return 0;
  set.first.reset(createfile(set, blobfilename(set, 0), set.firstbuf));
  if (set.first == nullptr) return 0;
  set.fp = set.first.get();
  return 1;
}

uint32_t writeblob(const uint8_t* buf, uint32_t len, BlobSet& set, Fault& fault) {
  if (set.log != nullptr && set.log->dumplevel() > 1) {
    set.log->printf("writing to %llx, len %x\n", static_cast<unsigned long long>(set.fileofs), len);
  }
  // After a split file could not be created the set has no file to write to; later tiles are
  // lost the same way instead of being written to the wrong place.
  if (set.fp == nullptr) return 0;
  if (set.fileofs + len >= set.splitlimit) {
    // A split file is finished here: its last buffered bytes reach the disk as it is closed, so a
    // failure to close is a failed write.
    if (set.fno != 0) {
      errno = 0;
      if (std::fclose(set.split.release()) != 0) {
        set.fp = nullptr;
        fault = writefailed(blobfilename(set, set.fno));
        return 0;
      }
    }
    set.fp = nullptr;
    set.fno++;
    std::string file = blobfilename(set, set.fno);
    set.split.reset(createfile(set, file, set.splitbuf));
    if (set.split == nullptr) {
      if (set.log != nullptr) set.log->printf("Cannot open output file: %s\n", file.c_str());
      set.lostfile = file;
      return 0;
    }
    set.fp = set.split.get();
    if (set.log != nullptr)
      set.log->printf("Writing to %s, prev fileofs=%llx, cur len=%x\n", file.c_str(),
                      static_cast<unsigned long long>(set.fileofs), len);
    set.fileofs = 0;
  }
  errno = 0;
  if (len > 0 && std::fwrite(buf, 1, len, set.fp) != len) {
    fault = writefailed(blobfilename(set, set.fno));
    return 0;
  }
  set.fileofs += len;
  return len;
}

int initrdblob(BlobSet& set, const char* name, Log& log) {
  set.log = &log;
  bool fits = setbasename(set, name);
  set.fno = -1;
  set.rdfd.reset();
  set.winlen = 0;
  set.lastend = UINT64_MAX;
  set.fsize.clear();
  set.fstart.clear();
  std::string ext = readextension(name);
  std::memcpy(set.ext, ext.c_str(), sizeof set.ext);
  if (!fits) return 0;
  uint64_t start = 0;
  // The count is returned as an int: a set of more files than that is not looked at further.
  for (int i = 0; i < INT32_MAX; i++) {
    uint64_t size = 0;
    int fd = openregular(blobfilename(set, i), &size);
    if (fd < 0) break;
    ::close(fd);
    set.fsize.push_back(size);
    set.fstart.push_back(start);
    // Sizes that would add up beyond 64 bits cannot be addressed by any set offset.
    start = size > UINT64_MAX - start ? UINT64_MAX : start + size;
  }
  return static_cast<int>(set.fsize.size());
}

namespace {

// Finds the file that holds the whole request and the request's position q in it. A request that
// straddles two files, or runs past the last one, is past the end of the set: -1 then.
// The tests are written so that they cannot wrap.
int locate(const BlobSet& set, uint64_t offs, uint32_t len, uint64_t* q) {
  // Requests follow each other through the open file: try it first. For a request of at least one
  // byte this finds the file that the walk from file 0 below would find.
  if (set.fno >= 0 && static_cast<size_t>(set.fno) < set.fsize.size() && len > 0) {
    auto n = static_cast<size_t>(set.fno);
    uint64_t start = set.fstart[n], size = set.fsize[n];
    if (offs >= start && len <= size && offs - start <= size - len) {
      *q = offs - start;
      return set.fno;
    }
  }
  uint64_t at = offs;
  for (size_t i = 0; i < set.fsize.size(); i++) {
    uint64_t size = set.fsize[i];
    if (len <= size && at <= size - len) {
      if (size == 0) break;
      *q = at;
      return static_cast<int>(i);
    }
    if (at < size) break;
    at -= size;
  }
  return -1;
}

// False when the file cannot be opened.
bool openforreading(BlobSet& set, int n) {
  if (set.fno == n) return true;
  set.rdfd.reset();
  set.fno = -1;
  set.winlen = 0;
  set.lastend = UINT64_MAX;
  std::string file = blobfilename(set, n);
  int fd = openregular(file, nullptr);
  if (fd < 0) return false;
  // Tiles are read in the order they were written: let the kernel read ahead generously.
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  set.rdfd.reset(fd);
  set.fno = n;
  if (set.log != nullptr && set.log->dumplevel() > 1)
    set.log->printf("reading from (%d) %s\n", n, file.c_str());
  return true;
}

// Reads up to len bytes at position q of the open file; fewer only at its end.
uint64_t readat(const BlobSet& set, uint8_t* to, uint64_t len, uint64_t q) {
  uint64_t done = 0;
  while (done < len) {
    ssize_t got = ::pread(set.rdfd.get(), to + done, static_cast<size_t>(len - done),
                          static_cast<off_t>(q + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<uint64_t>(got);
  }
  return done;
}

bool inwindow(const BlobSet& set, uint64_t q, uint32_t len) {
  return q >= set.winofs && q - set.winofs <= set.winlen && len <= set.winlen - (q - set.winofs);
}

// A request that begins where the previous one ended, or a little after it (other writers may pad
// their tiles), continues a walk through the file: worth reading ahead for. Only a small gap is
// allowed, so that a walk which skips through the file never reads much that it does not use.
// Large requests are read on their own.
constexpr uint64_t SEQUENTIAL_GAP = 4096;

bool readahead(BlobSet& set, uint64_t q, uint32_t len) {
  if (set.lastend == UINT64_MAX || q < set.lastend || q - set.lastend > SEQUENTIAL_GAP)
    return false;
  if (len > READ_WINDOW / 4) return false;
  if (set.window.data == nullptr && !reserveblob(set.window, READ_WINDOW)) return false;
  set.winofs = q;
  set.winlen = readat(set, set.window.data.get(), READ_WINDOW, q);
  return true;
}

// Serves a request at position q of the open file, from the window when it holds the bytes (or a
// read ahead brings them in), else by reading them into direct. Points *from at the bytes.
uint32_t fetch(BlobSet& set, uint64_t q, uint32_t len, uint8_t* direct, const uint8_t** from) {
  uint64_t got;
  if (inwindow(set, q, len) || readahead(set, q, len)) {
    uint64_t avail = set.winlen - (q - set.winofs);
    got = avail < len ? avail : len;
    *from = set.window.data.get() + (q - set.winofs);
  } else {
    got = readat(set, direct, len, q);
    *from = direct;
  }
  set.lastend = q + len;
  return static_cast<uint32_t>(got);
}

// The steps every request shares: find the file, make room for a direct read, open the file.
// Sets fault when one of them fails.
uint64_t prepare(BlobSet& set, uint64_t offs, uint32_t len, Blob& room, Fault& fault) {
  uint64_t q = 0;
  int n = locate(set, offs, len, &q);
  if (n < 0) {
    fault = readpastend(set.name, offs, len);
    return 0;
  }
  if (!reserveblob(room, len)) {
    fault = readnomemory(len, offs);
    return 0;
  }
  if (!openforreading(set, n)) {
    fault = readcannotopen(blobfilename(set, n));
    return 0;
  }
  if (set.log != nullptr && set.log->dumplevel() > 2) {
    set.log->printf("reading from %llx(%llx), len %x\n", static_cast<unsigned long long>(offs),
                    static_cast<unsigned long long>(q), len);
  }
  return q;
}

}  // namespace

uint32_t readblob(BlobSet& set, uint64_t offs, uint32_t len, Blob& out, Fault& fault) {
  uint64_t q = prepare(set, offs, len, out, fault);
  if (fault) return 0;
  const uint8_t* from = nullptr;
  uint32_t got = fetch(set, q, len, out.data.get(), &from);
  // A request of no bytes may be served from a window never allocated (from is then null).
  if (got != 0 && from != out.data.get()) std::memcpy(out.data.get(), from, got);
  return got;
}

uint32_t readblobview(BlobSet& set, uint64_t offs, uint32_t len, std::span<const uint8_t>& view,
                      Fault& fault) {
  uint64_t q = prepare(set, offs, len, set.spill, fault);
  if (fault) {
    view = {};
    return 0;
  }
  const uint8_t* from = nullptr;
  uint32_t got = fetch(set, q, len, set.spill.data.get(), &from);
  view = {from, got};
  return got;
}

}  // namespace gemftools
