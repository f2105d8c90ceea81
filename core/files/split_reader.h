// Reading a split file set (blobset.h): the bytes of one map, whatever number of files it spans.
//
// open() opens every file of the set at once, up to the first number that has none, and keeps the
// descriptors until close(): every later read goes through them, never again through a name, so a
// map replaced under its name while it is read is still read whole as the version that was opened.
// Opening checks that the files are one set: each name still leads to the file opened under it
// once all are open (a set being replaced shows a new file under one of its names then, and is
// opened again). adopt() takes the files of a set that this run has just written instead
// (SplitWriter::finish), so a run reads its own maps through the files it wrote.
//
// The sizes are measured through the open descriptors when the set is opened; a request beyond them
// is past the end of the set, and so is one that a file, become shorter, no longer holds.
// checkunchanged() measures the files again: a reader that has read what it needs calls it before
// it reports success, so a file that changed size while it was read fails the run instead of giving
// a mixture of two versions.
//
// readat()/viewat() serve a walk through the map: requests that follow each other through a file
// (tiles read in the order they were written) are served from a read-ahead window of READ_WINDOW
// bytes, so that such a walk costs about one system call per window instead of one per tile. The
// positioned read pread() keeps no state: any number of threads may use it on one set at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/files/blobset.h"
#include "core/format/limits.h"
#include "core/run/fault.h"
#include "core/run/log.h"

namespace gemftools {

// Where a request lies: file number file, from byte pos of it. Empty (file -1) when the request
// straddles two files or runs past the end of the set.
struct SplitPosition {
  int32_t file = -1;
  uint64_t pos = 0;
  explicit operator bool() const { return file >= 0; }
};

class SplitReader {
 public:
  SplitReader() = default;
  SplitReader(SplitReader&&) noexcept = default;
  SplitReader& operator=(SplitReader&&) noexcept = default;
  SplitReader(const SplitReader&) = delete;
  SplitReader& operator=(const SplitReader&) = delete;

  // Opens the set of the map named name: X.gemf, X.gemf-1, ... or, where the name is spelled
  // X.GEMF and that file exists, X.GEMF, X.GEMF-1, ... (readextension). Returns the number of files
  // opened, 0 when file 0 cannot be opened, the name does not fit, or the files never held still
  // as one set. The log, kept until close, receives the traces of later reads.
  int open(const std::string& name, Log& log);
  int open(const std::string& name);  // the same, for a reader without a log (no traces)

  // Takes the open files of a set written under name (file n at n). Returns their number.
  int adopt(const std::string& name, std::vector<UniqueFd> written, Log& log);
  int adopt(const std::string& name, std::vector<UniqueFd> files);  // without a log

  // Closes the files; the set reads nothing more.
  void close();

  // Reads len bytes at set offset offs into out (grown as needed). Returns the number of bytes
  // read, which is len unless the file has become shorter than measured. A request that cannot be
  // served sets fault (readpastend, readnomemory) and returns 0.
  uint32_t readat(uint64_t offs, uint32_t len, Blob& out, Fault& fault);

  // The same request with the same traces and failures, the bytes handed back as a view of memory
  // that the set owns, valid until the next read from the set: for a caller that only looks at the
  // bytes, this saves copying them.
  uint32_t viewat(uint64_t offs, uint32_t len, std::span<const uint8_t>& view, Fault& fault);

  // The file and position of a request of len bytes at set offset offs.
  SplitPosition locate(uint64_t offs, uint32_t len) const;

  // A request located as readat() and viewat() locate theirs, with the same traces and the same
  // failure (readpastend), but not read: for a caller that has the kernel copy the bytes from
  // descriptor(file). Fewer bytes than asked are there only when the file has become shorter.
  SplitPosition place(uint64_t offs, uint32_t len, Fault& fault);

  // Reads to.size() bytes at a located position; returns the number read, fewer only when the file
  // has become shorter. Keeps no state.
  uint64_t pread(const SplitPosition& at, std::span<uint8_t> to) const;

  // The failure (readchanged) when a file of the set no longer has the size it had when opened.
  Fault checkunchanged() const;

  const std::string& name() const { return base_; }  // the set's name less its extension
  std::string filename(int n) const;
  int files() const { return static_cast<int>(files_.size()); }
  uint64_t filesize(int n) const { return files_[static_cast<size_t>(n)].size; }
  int descriptor(int n) const { return files_[static_cast<size_t>(n)].fd.get(); }
  uint64_t size() const;  // the sum of the files' sizes

 private:
  struct File {
    UniqueFd fd;
    uint64_t size = 0;   // as measured when opened
    uint64_t start = 0;  // the set offset of its first byte
  };

  bool setname(const std::string& name);
  bool openonce();
  void enter(const SplitPosition& at, uint64_t offs, uint32_t len);
  uint64_t prepare(uint64_t offs, uint32_t len, Blob& room, Fault& fault, int32_t& file);
  uint32_t fetch(int32_t file, uint64_t q, uint32_t len, uint8_t* direct, const uint8_t** from);
  bool readahead(uint64_t q, uint32_t len);

  std::string base_;
  std::string ext_ = "gemf";  // the extension's spelling in the file names
  std::vector<File> files_;
  Log* log_ = nullptr;
  // The file the walk is in, and the bytes [winofs_, winofs_ + winlen_) of it read ahead into
  // window_; lastend_ is where the previous request in it ended (UINT64_MAX: none yet).
  int32_t current_ = -1;
  Blob window_;
  uint64_t winofs_ = 0;
  uint64_t winlen_ = 0;
  uint64_t lastend_ = UINT64_MAX;
  Blob spill_;  // viewat: a request the window does not serve
};

}  // namespace gemftools
