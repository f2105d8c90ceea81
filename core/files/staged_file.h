// A map file written where no reader can see it, and given its final name only once it is complete.
//
// Every file of a map being written is created without a name in the directory of its final name
// (O_TMPFILE), so that nothing is ever written through a file or link that stands at the final
// name, a run that ends early leaves nothing behind, and two runs writing the same map never touch
// each other's bytes. Where the file system cannot create unnamed files, the file is created under
// a unique temporary name beside its final name instead (and removed when the set is discarded).
//
// commitstaged() publishes a finished set: each file is linked under a unique temporary name and
// renamed over its final name, and the split files of an earlier, larger map of the same name that
// readers would otherwise count as part of the new one are removed (and only those).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace gemftools {

struct StagedFile {
  StagedFile() = default;
  StagedFile(StagedFile&& o) noexcept;
  StagedFile& operator=(StagedFile&& o) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  std::string final;  // the name the file gets
  std::string temp;   // a named temporary file (fallback), or "" for an unnamed one
  int fd = -1;        // the file, open for reading and writing until the StagedFile goes

  // Closes the file and removes its temporary name, if it has one.
  void discard();
};

// Creates a staged file for final and returns a stream writing it (buffered by the caller), or
// nullptr when it cannot be created (errno tells why).
FILE* createstaged(const std::string& final, StagedFile& staged);

// Gives every file of a finished set (files[n] is file number n, already closed without error) its
// final name, then removes the stale split files numbered from files.size() on; the files stay open
// (fd), so that the map can be read through them whatever is renamed over its names later. Returns
// "" on success, or the name of the file that could not be committed (errno tells why); the files
// not yet committed are then discarded.
std::string commitstaged(std::vector<StagedFile>& files);

// Writes every file of a finished set to the disk (fdatasync) before commitstaged(), so that the
// names committed next never stand for bytes a crash could still lose. Returns "" on success, or
// the name of the file that could not be written (errno tells why).
std::string syncstaged(const std::vector<StagedFile>& files);

// Writes the folder holding final to the disk (fsync), after commitstaged(): the new names
// themselves then survive a crash. False when it fails (errno tells why).
bool syncfolder(const std::string& final);

// A fresh name "<final>.~<pid>.<token>" beside final, for an output that must be written under a
// name of its own (a database, a folder). The caller creates it exclusively (O_EXCL, mkdir) and
// asks again when it exists.
std::string stagingname(const std::string& final);

// Removes the files that runs killed before their rename left under such names beside final (those
// of processes that no longer exist).
void removeorphans(const std::string& final);

}  // namespace gemftools
