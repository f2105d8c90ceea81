#include "core/files/split_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/files/names.h"
#include "core/files/positioned_io.h"

namespace gemftools {

namespace {

// How often a set that changes while its files are opened (or has no file 0, as while a writer
// replaces it) is opened again, after a growing pause, before it counts as unreadable or missing:
// a writer renames its files within moments. The pauses add up to about 20 ms.
constexpr int OPEN_TRIES = 12;

// A request that begins where the previous one ended, or a little after it (other writers may pad
// their tiles), continues a walk through the file: worth reading ahead for. Only a small gap is
// allowed, so that a walk which skips through the file never reads much that it does not use.
// Large requests are read on their own.
constexpr uint64_t SEQUENTIAL_GAP = 4096;

// Opens a regular file for reading; anything else (a directory, a device) counts as missing.
int openregular(const std::string& file, struct stat& st) {
  if (file.size() >= NAME_SIZE) return -1;
  // Without O_NONBLOCK the open of a named pipe would wait for a writer; for a regular file the
  // flag changes nothing.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True while the name leads to the file opened as st.
bool stillnamed(const std::string& file, const struct stat& st) {
  struct stat now {};
  return ::stat(file.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

uint64_t measured(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return UINT64_MAX;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

bool SplitReader::setname(const std::string& name) {
  close();
  base_ = stripextension(name);
  bool fits = base_.size() < NAME_SIZE;
  if (!fits) base_.resize(NAME_SIZE - 1);
  return fits;
}

std::string SplitReader::filename(int n) const { return splitfilename(base_, n, ext_); }

uint64_t SplitReader::size() const {
  uint64_t total = 0;
  for (const File& f : files_) total += f.size;
  return total;
}

void SplitReader::close() {
  files_.clear();
  current_ = -1;
  winlen_ = 0;
  lastend_ = UINT64_MAX;
}

bool SplitReader::openonce() {
  files_.clear();
  std::vector<struct stat> opened;
  uint64_t start = 0;
  // The count is handed back as an int: a set of more files than that is not looked at further.
  for (int i = 0; i < INT32_MAX; i++) {
    struct stat st {};
    int fd = openregular(filename(i), st);
    if (fd < 0) break;
    File f;
    f.fd.reset(fd);
    f.size = static_cast<uint64_t>(st.st_size);
    f.start = start;
    // Sizes that would add up beyond 64 bits cannot be addressed by any set offset.
    start = f.size > UINT64_MAX - start ? UINT64_MAX : start + f.size;
    files_.push_back(std::move(f));
    opened.push_back(st);
  }
  // A writer replacing the set removes its file 0 first and renames it in last: should that have
  // happened while the files were opened, some name now leads to another file; and until it is
  // done, there is no file 0.
  if (files_.empty()) return false;
  for (size_t i = 0; i < files_.size(); i++) {
    if (!stillnamed(filename(static_cast<int>(i)), opened[i])) return false;
  }
  return true;
}

int SplitReader::open(const std::string& name, Log& log) {
  int n = open(name);
  log_ = &log;
  return n;
}

int SplitReader::open(const std::string& name) {
  bool fits = setname(name);
  log_ = nullptr;
  ext_ = readextension(name);
  if (!fits) return 0;
  for (int tries = 0; tries < OPEN_TRIES; tries++) {
    // The set was being replaced: give the writer a moment to finish its renames.
    if (tries > 0) usleep(static_cast<useconds_t>(300 * tries));
    if (openonce()) {
      // Tiles are read in the order they were written: let the kernel read ahead generously.
      for (const File& f : files_) posix_fadvise(f.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
      return files();
    }
  }
  files_.clear();
  return 0;
}

int SplitReader::adopt(const std::string& name, std::vector<UniqueFd> written, Log& log) {
  int n = adopt(name, std::move(written));
  log_ = &log;
  return n;
}

int SplitReader::adopt(const std::string& name, std::vector<UniqueFd> written) {
  setname(name);
  log_ = nullptr;
  ext_ = "gemf";
  uint64_t start = 0;
  for (UniqueFd& fd : written) {
    File f;
    f.size = measured(fd.get());
    if (f.size == UINT64_MAX) break;
    f.fd = std::move(fd);
    f.start = start;
    start = f.size > UINT64_MAX - start ? UINT64_MAX : start + f.size;
    posix_fadvise(f.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    files_.push_back(std::move(f));
  }
  return files();
}

Fault SplitReader::checkunchanged() const {
  for (size_t i = 0; i < files_.size(); i++) {
    if (measured(files_[i].fd.get()) != files_[i].size) {
      return readchanged(filename(static_cast<int>(i)));
    }
  }
  return {};
}

SplitPosition SplitReader::locate(uint64_t offs, uint32_t len) const {
  // Requests follow each other through the current file: try it first. For a request of at least
  // one byte this finds the file that the walk from file 0 below would find. The tests are written
  // so that they cannot wrap.
  if (current_ >= 0 && len > 0) {
    const File& f = files_[static_cast<size_t>(current_)];
    if (offs >= f.start && len <= f.size && offs - f.start <= f.size - len) {
      return SplitPosition{current_, offs - f.start};
    }
  }
  uint64_t at = offs;
  for (size_t i = 0; i < files_.size(); i++) {
    uint64_t size = files_[i].size;
    if (len <= size && at <= size - len) {
      if (size == 0) break;
      return SplitPosition{static_cast<int32_t>(i), at};
    }
    if (at < size) break;
    at -= size;
  }
  return SplitPosition{};
}

uint64_t SplitReader::pread(const SplitPosition& at, std::span<uint8_t> to) const {
  return preadall(files_[static_cast<size_t>(at.file)].fd.get(), to, at.pos);
}

bool SplitReader::readahead(uint64_t q, uint32_t len) {
  if (lastend_ == UINT64_MAX || q < lastend_ || q - lastend_ > SEQUENTIAL_GAP) return false;
  if (len > READ_WINDOW / 4) return false;
  if (window_.data == nullptr && !reserveblob(window_, READ_WINDOW)) return false;
  winofs_ = q;
  winlen_ = pread(SplitPosition{current_, q}, {window_.data.get(), READ_WINDOW});
  return true;
}

// Makes the located request's file the one the walk is in, with the traces of entering it and of
// the request.
void SplitReader::enter(const SplitPosition& at, uint64_t offs, uint32_t len) {
  if (at.file != current_) {
    current_ = at.file;
    winlen_ = 0;
    lastend_ = UINT64_MAX;
    if (log_ != nullptr && log_->dumplevel() > 1)
      log_->printf("reading from (%d) %s\n", at.file, filename(at.file).c_str());
  }
  if (log_ != nullptr && log_->dumplevel() > 2) {
    log_->printf("reading from %llx(%llx), len %x\n", static_cast<unsigned long long>(offs),
                 static_cast<unsigned long long>(at.pos), len);
  }
}

// The steps every request shares: find the file, make room for a direct read, enter the file.
// Sets fault when one of them fails.
uint64_t SplitReader::prepare(uint64_t offs, uint32_t len, Blob& room, Fault& fault,
                              int32_t& file) {
  SplitPosition at = locate(offs, len);
  if (!at) {
    fault = readpastend(base_.c_str(), offs, len);
    return 0;
  }
  if (!reserveblob(room, len)) {
    fault = readnomemory(len, offs);
    return 0;
  }
  enter(at, offs, len);
  file = at.file;
  return at.pos;
}

SplitPosition SplitReader::place(uint64_t offs, uint32_t len, Fault& fault) {
  SplitPosition at = locate(offs, len);
  if (!at) {
    fault = readpastend(base_.c_str(), offs, len);
    return at;
  }
  enter(at, offs, len);
  return at;
}

// Serves a request at position q of the current file, from the window when it holds the bytes (or
// a read ahead brings them in), else by reading them into direct. Points *from at the bytes.
uint32_t SplitReader::fetch(int32_t file, uint64_t q, uint32_t len, uint8_t* direct,
                            const uint8_t** from) {
  uint64_t got;
  bool inwindow = q >= winofs_ && q - winofs_ <= winlen_ && len <= winlen_ - (q - winofs_);
  if (inwindow || readahead(q, len)) {
    uint64_t avail = winlen_ - (q - winofs_);
    got = avail < len ? avail : len;
    *from = window_.data.get() + (q - winofs_);
  } else {
    got = pread(SplitPosition{file, q}, {direct, len});
    *from = direct;
  }
  lastend_ = q + len;
  return static_cast<uint32_t>(got);
}

uint32_t SplitReader::readat(uint64_t offs, uint32_t len, Blob& out, Fault& fault) {
  int32_t file = -1;
  uint64_t q = prepare(offs, len, out, fault, file);
  if (fault) return 0;
  const uint8_t* from = nullptr;
  uint32_t got = fetch(file, q, len, out.data.get(), &from);
  // A request of no bytes may be served from a window never allocated (from is then null).
  if (got != 0 && from != out.data.get()) std::memcpy(out.data.get(), from, got);
  return got;
}

uint32_t SplitReader::viewat(uint64_t offs, uint32_t len, std::span<const uint8_t>& view,
                             Fault& fault) {
  int32_t file = -1;
  uint64_t q = prepare(offs, len, spill_, fault, file);
  if (fault) {
    view = {};
    return 0;
  }
  const uint8_t* from = nullptr;
  uint32_t got = fetch(file, q, len, spill_.data.get(), &from);
  view = {from, got};
  return got;
}

}  // namespace gemftools
