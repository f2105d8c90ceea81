// Writing a split file set (blobset.h): the files of one map, a new split file begun whenever the
// next tile would make the current one reach the split limit.
//
// Every file is staged (staged_file.h): nothing appears under the set's names, and no earlier file
// there is touched, until finish() commits the set. File 0 stays open to the end, so that the
// header written first as a placeholder can be written again over it; each later file is closed
// when the next one begins. After finish() the committed files are still open: takefiles() hands
// them to a reader (SplitReader::adopt), so a run reads the map it wrote through the files it
// wrote.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/files/blobset.h"
#include "core/files/staged_file.h"
#include "core/run/fault.h"
#include "core/run/log.h"

namespace gemftools {

// Bytes that lie in an open file: from position pos of descriptor fd (their count given beside).
struct FileBytes {
  int fd = -1;
  uint64_t pos = 0;
};

class SplitWriter {
 public:
  SplitWriter() = default;
  SplitWriter(const SplitWriter&) = delete;
  SplitWriter& operator=(const SplitWriter&) = delete;

  // Creates file 0 of the set named name (the extension is dropped: the files are X.gemf,
  // X.gemf-1, ...). No file grows to splitlimit bytes by a tile. Returns false, printing nothing,
  // when the file cannot be created or the name does not fit; name() is set either way. The log,
  // kept until the set is finished, receives the traces and the reports of split files.
  bool create(const std::string& name, Log& log, uint64_t splitlimit = SPLIT_LIMIT);

  // Writes bytes at the start of file 0 and counts them as written (the header's placeholder).
  [[nodiscard]] Fault writefirst(std::span<const uint8_t> bytes);

  // Appends one tile, beginning a new split file first when the file would reach the limit.
  // Returns len, or 0 when the new file could not be created (nothing written; reported on the
  // log, and the tiles lost are reported by finish). A failing write sets fault (writefailed) and
  // returns 0.
  uint32_t append(const uint8_t* buf, uint32_t len, Fault& fault);

  // Appends len bytes that lie in an open file, as append() appends bytes: the same traces, split
  // files, result and failures, and the same bytes in the map. The bytes of appends that follow
  // each other there and here make one run, which the kernel copies (copy_file_range) once it
  // ends (at the next append that does not continue it, at a new split file, at finish()) where
  // that suits it (kernel_copy.h); where it cannot (another file system, a short copy), for runs of
  // a few kilobytes and for runs at another place within a page here than there the bytes go
  // through memory. A file that has become shorter than the run leaves the missing bytes
  // unwritten: the reader's checkunchanged() fails such a read.
  uint32_t appendfrom(const FileBytes& from, uint32_t len, Fault& fault);

  // Writes header over the start of file 0, closes every file and only then gives the files their
  // names (commitstaged). Returns the failure of a write, close or rename (writefailed), or of a
  // map in which tiles were lost because a split file could not be created (tileslost): such a map
  // is never named, and the earlier map under its name is left as it was.
  [[nodiscard]] Fault finish(std::span<const uint8_t> header);

  // After a successful finish: the committed files, file n at n, open for reading.
  std::vector<UniqueFd> takefiles();

  const std::string& name() const { return base_; }  // the set's name less its extension
  std::string filename(int n) const;
  uint64_t splitlimit() const { return splitlimit_; }
  int32_t currentfile() const { return fno_; }   // the file being written
  uint64_t written() const { return fileofs_; }  // bytes in the current file

 private:
  FILE* createfile(const std::string& file, std::unique_ptr<char[]>& buf);
  // The steps of an append before its bytes are written: its trace, then the current run ended
  // and, where the bytes would make the current file reach the limit, the next split file begun.
  // False when there is no file to write them to (fault set when a write or close failed).
  bool prepareappend(uint32_t len, Fault& fault);
  void trace(uint32_t len) const;
  // Writes the run of appendfrom() bytes not yet written.
  [[nodiscard]] Fault endrun();

  // A run of bytes of an open file appended but not yet written: len bytes from pos of fd, at
  // position at of the current file.
  struct Run {
    int fd = -1;
    uint64_t pos = 0;
    uint64_t at = 0;
    uint64_t len = 0;
  };
  Run run_;
  Blob runbuf_;  // a run that goes through memory, a piece at a time

  std::string base_;
  uint64_t splitlimit_ = SPLIT_LIMIT;
  Log* log_ = nullptr;
  int32_t fno_ = -1;
  uint64_t fileofs_ = 0;
  FILE* fp_ = nullptr;  // the stream of the current file, or none after a file was lost
  // Each stream writes through a buffer of WRITE_BUFFER bytes held here, declared before the
  // streams so that it outlives them.
  std::unique_ptr<char[]> firstbuf_;
  std::unique_ptr<char[]> splitbuf_;
  UniqueFile first_;
  UniqueFile split_;
  std::string lostfile_;  // a split file that could not be created: tiles were lost
  // Every file written so far, number n at n: unnamed until finish() commits the set.
  std::vector<StagedFile> staged_;
};

}  // namespace gemftools
