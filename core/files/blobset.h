// What the split file set's reader and writer share: a map is one chain of files "%s.gemf",
// "%s.gemf-1", ... holding the bytes of the map back to back, and a set offset is a position in
// that concatenation. The reader is split_reader.h, the writer split_writer.h; here are the limits
// of a set, the descriptors and streams they hold, and the byte buffers they read into.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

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

}  // namespace gemftools
