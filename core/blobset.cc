#include "core/blobset.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "core/console.h"
#include "core/names.h"
#include "core/options.h"
#include "core/status.h"

namespace {

constexpr size_t WRITE_BUFFER = size_t{1} << 20;

// Stores the base name of name in set.name. False when it does not fit (the stored name is cut).
bool setbasename(BlobSet& set, const char* name) {
  std::string base = stripextension(name);
  bool fits = base.size() < NAME_SIZE;
  if (!fits) base.resize(NAME_SIZE - 1);
  std::memcpy(set.name, base.c_str(), base.size() + 1);
  return fits;
}

FILE* createfile(const std::string& file) {
  if (file.size() >= NAME_SIZE) return nullptr;
  FILE* f = std::fopen(file.c_str(), "wb");
  if (f != nullptr) std::setvbuf(f, nullptr, _IOFBF, WRITE_BUFFER);
  return f;
}

// Opens a regular file for reading; anything else (a directory, a device) counts as missing.
int openregular(const std::string& file, uint64_t* size) {
  if (file.size() >= NAME_SIZE) return -1;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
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

std::string blobfilename(const BlobSet& set, int n) { return splitfilename(set.name, n); }

void writefailed(const std::string& file) {
  fatalwait(EXIT_WRITE, "Cannot write %s: %s\nThe map is incomplete. Press enter\n", file.c_str(),
            std::strerror(errno != 0 ? errno : EIO));
}

int initwrblob(BlobSet& set, const char* name) {
  set.fp = nullptr;
  set.first.reset();
  set.split.reset();
  set.lostfile.clear();
  set.fno = 0;
  set.fileofs = 0;
  if (!setbasename(set, name)) return 0;
  set.first.reset(createfile(blobfilename(set, 0)));
  if (set.first == nullptr) return 0;
  set.fp = set.first.get();
  return 1;
}

uint32_t writeblob(const uint8_t* buf, uint32_t len, BlobSet& set) {
  if (options.dumplevel > 1) {
    logprintf("writing to %llx, len %x\n", static_cast<unsigned long long>(set.fileofs), len);
  }
  // After a split file could not be created the set has no file to write to; later tiles are
  // lost the same way instead of being written to the wrong place.
  if (set.fp == nullptr) return 0;
  if (set.fileofs + len >= set.splitlimit) {
    if (set.fno != 0) set.split.reset();
    set.fp = nullptr;
    set.fno++;
    std::string file = blobfilename(set, set.fno);
    set.split.reset(createfile(file));
    if (set.split == nullptr) {
      logprintf("Cannot open output file: %s\n", file.c_str());
      set.lostfile = file;
      return 0;
    }
    set.fp = set.split.get();
    logprintf("Writing to %s, prev fileofs=%llx, cur len=%x\n", file.c_str(),
              static_cast<unsigned long long>(set.fileofs), len);
    set.fileofs = 0;
  }
  errno = 0;
  if (len > 0 && std::fwrite(buf, 1, len, set.fp) != len) writefailed(blobfilename(set, set.fno));
  set.fileofs += len;
  return len;
}

int initrdblob(BlobSet& set, const char* name) {
  bool fits = setbasename(set, name);
  set.fno = -1;
  set.rdfd.reset();
  for (auto& s : set.fsize) s = 0;
  if (!fits) return 0;
  for (int i = 0; i < MAX_SPLIT_FILES; i++) {
    uint64_t size = 0;
    int fd = openregular(blobfilename(set, i), &size);
    if (fd < 0) return i;
    ::close(fd);
    set.fsize[i] = size;
  }
  return MAX_SPLIT_FILES;
}

uint32_t readblob(BlobSet& set, uint64_t offs, uint32_t len, Blob& out) {
  // Find the file that holds the whole request; a request that straddles two files, or runs past
  // the last one, is past the end of the set. The test is written so that it cannot wrap.
  uint64_t q = offs;
  int found = -1;
  for (int i = 0; i < MAX_SPLIT_FILES; i++) {
    if (len <= set.fsize[i] && q <= set.fsize[i] - len) {
      found = i;
      break;
    }
    if (q < set.fsize[i]) break;
    q -= set.fsize[i];
  }
  if (found < 0 || set.fsize[found] == 0) {
    fatalwait(EXIT_READ, "readblob, file %s too short, requested %llu+%u\n. Press enter", set.name,
              static_cast<unsigned long long>(offs), len);
  }
  if (!reserveblob(out, len)) {
    fatalwait(EXIT_READ, "readblob, out of memory %u at %llu. Press enter", len,
              static_cast<unsigned long long>(offs));
  }
  if (set.fno != found) {
    set.rdfd.reset();
    set.fno = -1;
    std::string file = blobfilename(set, found);
    int fd = openregular(file, nullptr);
    if (fd < 0) fatalwait(EXIT_READ, "readblob, can't open %s\n. Press enter", file.c_str());
    set.rdfd.reset(fd);
    set.fno = found;
    if (options.dumplevel > 1) logprintf("reading from (%d) %s\n", found, file.c_str());
  }
  if (options.dumplevel > 2) {
    logprintf("reading from %llx(%llx), len %x\n", static_cast<unsigned long long>(offs),
              static_cast<unsigned long long>(q), len);
  }
  uint32_t done = 0;
  while (done < len) {
    ssize_t got = ::pread(set.rdfd.get(), out.data.get() + done, len - done,
                          static_cast<off_t>(q + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<uint32_t>(got);
  }
  return done;
}
