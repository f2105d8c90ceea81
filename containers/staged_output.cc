#include "containers/staged_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/files/positioned_io.h"
#include "core/files/staged_file.h"

namespace gemftools {

namespace {

constexpr int NAME_TRIES = 100;

TileSetError unwritable(const std::string& name, const char* what, int err) {
  return {TileSetFailure::output_unwritable, name + ": " + what + ": " + std::strerror(err)};
}

TileSetError exists(const std::string& name) {
  return {TileSetFailure::output_exists, name + ": exists (replacing it was not asked for)"};
}

bool standing(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

// Removes a file or folder tree without following links; errors are left unreported (what could
// not be removed stays).
void removetree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Renames from to to unless something stands at to: in one step where the file system can, else
// by a link and an unlink for files, and by a check just before the rename for folders. False with
// errno EEXIST when something stands there.
bool renamenoreplace(const std::string& from, const std::string& to, StagedShape shape) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (shape == StagedShape::file) {
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
  }
  struct stat st {};
  if (standing(to, st)) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

TileSetResult<StagedOutput> StagedOutput::create(const std::string& final, StagedShape shape,
                                                 bool replace) {
  struct stat st {};
  if (standing(final, st)) {
    if (!replace) return exists(final);
    // A file cannot take a folder's place in one rename: refuse it before any byte is written.
    if (shape == StagedShape::file && S_ISDIR(st.st_mode))
      return unwritable(final, "is a folder", EISDIR);
  }
  removeorphans(final);
  for (int i = 0; i < NAME_TRIES; i++) {
    std::string temp = stagingname(final);
    if (shape == StagedShape::file) {
      int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0) {
        ::close(fd);
        return StagedOutput(final, temp, shape, replace);
      }
    } else if (::mkdir(temp.c_str(), 0777) == 0) {
      return StagedOutput(final, temp, shape, replace);
    }
    if (errno != EEXIST) return unwritable(final, "cannot create a file beside it", errno);
  }
  return unwritable(final, "cannot create a file beside it", EEXIST);
}

StagedOutput::StagedOutput(StagedOutput&& o) noexcept
    : final_(std::move(o.final_)),
      temp_(std::move(o.temp_)),
      shape_(o.shape_),
      replace_(o.replace_) {
  o.temp_.clear();
}

StagedOutput& StagedOutput::operator=(StagedOutput&& o) noexcept {
  if (this != &o) {
    discard();
    final_ = std::move(o.final_);
    temp_ = std::move(o.temp_);
    shape_ = o.shape_;
    replace_ = o.replace_;
    o.temp_.clear();
  }
  return *this;
}

StagedOutput::~StagedOutput() { discard(); }

void StagedOutput::discard() {
  if (temp_.empty()) return;
  if (shape_ == StagedShape::folder) {
    removetree(temp_);
  } else {
    // SQLite's companions of a database, should it have made any.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((temp_ + suffix).c_str());
  }
  temp_.clear();
}

namespace {

// Writes the file's bytes to the disk; 0, or why not (errno).
int syncnamed(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = syncfile(fd) ? 0 : errno;
  ::close(fd);
  return err;
}

}  // namespace

TileSetStatus StagedOutput::commit() {
  if (temp_.empty()) return unwritable(final_, "nothing to commit", EINVAL);
  // A file on the disk before it takes its name (SQLite writes its databases here without syncs
  // of its own, as nothing reads them before the rename).
  if (shape_ == StagedShape::file) {
    if (int err = syncnamed(temp_); err != 0) {
      discard();
      return unwritable(final_, "cannot be written to the disk", err);
    }
  }
  if (!replace_) {
    if (!renamenoreplace(temp_, final_, shape_)) {
      int err = errno;
      discard();
      if (err == EEXIST || err == ENOTEMPTY) return exists(final_);
      return unwritable(final_, "cannot rename into place", err);
    }
    temp_.clear();
    if (!syncfolder(final_)) return unwritable(final_, "cannot be written to the disk", errno);
    return {};
  }
  struct stat st {};
  std::string aside;
  if (shape_ == StagedShape::folder && standing(final_, st)) {
    // A folder cannot be renamed over a folder that has entries: the earlier one steps aside.
    aside = stagingname(final_);
    if (::rename(final_.c_str(), aside.c_str()) != 0) {
      int err = errno;
      discard();
      return unwritable(final_, "cannot move the earlier output aside", err);
    }
  } else if (shape_ == StagedShape::file && standing(final_, st) && S_ISDIR(st.st_mode)) {
    discard();
    return unwritable(final_, "is a folder", EISDIR);
  }
  if (::rename(temp_.c_str(), final_.c_str()) != 0) {
    int err = errno;
    if (!aside.empty()) ::rename(aside.c_str(), final_.c_str());
    discard();
    return unwritable(final_, "cannot rename into place", err);
  }
  temp_.clear();
  if (!aside.empty()) removetree(aside);
  if (!syncfolder(final_)) return unwritable(final_, "cannot be written to the disk", errno);
  return {};
}

}  // namespace gemftools
