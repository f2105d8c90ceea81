// The split file set: one map's chain of files "%s.gemf", "%s.gemf-1", ... holding the bytes of the
// map back to back. A set offset is a position in that concatenation.
//
// A set is opened either for writing (initwrblob, writeblob; file 0 stays open for the header
// rewrite, see map_writer.h) or for reading (initrdblob, readblob). Reading keeps one file open
// between requests. Requests that follow each other through a file (tiles read in the order they
// were written) are served from a read-ahead window of READ_WINDOW bytes, so that such a walk costs
// about one system call per window instead of one per tile; other requests read just their bytes.
//
// A request that cannot be served (no memory, a request past the end of the set, or a file that
// cannot be opened) and a write that fails hand back a Fault (fault.h) for the driver to report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/fault.h"
#include "core/limits.h"
#include "core/log.h"
#include "core/staged_file.h"

namespace gemftools {

inline constexpr uint64_t SPLIT_LIMIT = 2000000000;
// Readers find every split file up to the first number that has none, however many there are.
// This is only the number of split file names that the guards of a run look at even where no file
// exists yet (the names a set of up to 16 GB may take).
inline constexpr int MAX_SPLIT_FILES = 8;
inline constexpr uint32_t READ_WINDOW = 1u << 20;
// Output streams write in pieces of this size. Small enough that the bytes copied into the buffer
// are still in the processor's cache when the kernel copies them out (with 1 MB the copy of a map
// took half again as long), large enough that a system call moves ten tiles or more.
inline constexpr size_t WRITE_BUFFER = size_t{1} << 17;

struct FileCloser {
  void operator()(FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// A file descriptor closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A growable byte buffer reused from one read to the next.
struct Blob {
  std::unique_ptr<uint8_t[]> data;
  uint64_t cap = 0;
};

// Makes room for n bytes (contents not kept). False when the memory cannot be had.
bool reserveblob(Blob& b, uint64_t n);

struct BlobSet {
  FILE* fp = nullptr;            // writing: the stream of the current file, or none
  char name[NAME_SIZE] = {};     // base name (the name less its extension)
  char ext[5] = "gemf";          // the extension's spelling in the file names (see readextension)
  int32_t fno = -1;              // writing: current file; reading: the open file, -1 for none
  uint64_t fileofs = 0;          // writing: bytes in the current file
  std::vector<uint64_t> fsize;   // reading: the size of each file found, file n at entry n
  std::vector<uint64_t> fstart;  // reading: the set offset at which file n begins
  uint64_t splitlimit = SPLIT_LIMIT;  // a file is never let grow to this size by a tile
  // The run's log, given when the set is opened: its traces (by dump level) and the reports of
  // split files go there. A set never opened has none and writes nothing.
  Log* log = nullptr;

  // Writing: file 0 belongs to the set's owner (it is rewritten at the end); later files are
  // closed by writeblob when the next one begins. Each stream writes through a buffer of
  // WRITE_BUFFER bytes held here, declared before the streams so that it outlives them.
  std::unique_ptr<char[]> firstbuf;
  std::unique_ptr<char[]> splitbuf;
  UniqueFile first;
  UniqueFile split;
  std::string lostfile;  // a split file that could not be created: tiles were lost
  // Every file written so far, number n at n: unnamed until finishmap() commits the set.
  std::vector<StagedFile> staged;

  // Reading: the open file, and the bytes [winofs, winofs + winlen) of it read ahead into window.
  // lastend is where the previous request in the open file ended (UINT64_MAX: none yet).
  UniqueFd rdfd;
  Blob window;
  uint64_t winofs = 0;
  uint64_t winlen = 0;
  uint64_t lastend = UINT64_MAX;
  Blob spill;  // readblobview: a request the window does not serve
};

// Opens the set for writing: creates file 0, staged (see staged_file.h): nothing appears under
// the set's names, and no earlier file there is touched, until finishmap() commits the set.
// Returns 1, or 0 when it cannot be created or its name does not fit; prints nothing.
int initwrblob(BlobSet& set, const char* name, Log& log);

// Appends one tile, beginning a new split file first when the file would reach the limit.
// Returns len, or 0 when the new file could not be created (nothing written; reported on the
// log, and remembered in lostfile). A failing write sets fault (writefailed) and returns 0.
uint32_t writeblob(const uint8_t* buf, uint32_t len, BlobSet& set, Fault& fault);

// Opens the set for reading: measures files 0, 1, 2, ... up to the first that is missing (split
// files are numbered without a gap; later ones are ignored). The files are those of the name given,
// X.GEMF, X.GEMF-1, ..., where that name is a file (readextension). Returns the number of files
// found; no file is left open.
int initrdblob(BlobSet& set, const char* name, Log& log);

// Reads len bytes at set offset offs into out (grown as needed). Returns the number of bytes read,
// which is len unless the file is shorter than its measured size. A request that cannot be served
// sets fault (readpastend, readnomemory, readcannotopen) and returns 0.
uint32_t readblob(BlobSet& set, uint64_t offs, uint32_t len, Blob& out, Fault& fault);

// The same request with the same traces and failures, but the bytes are handed back as a view of
// memory that the set owns, valid until the next read from the set. For a caller that only looks at
// the bytes, this saves copying them. Returns the number of bytes read (view.size()).
uint32_t readblobview(BlobSet& set, uint64_t offs, uint32_t len, std::span<const uint8_t>& view,
                      Fault& fault);

// The name of file n of the set.
std::string blobfilename(const BlobSet& set, int n);

}  // namespace gemftools
