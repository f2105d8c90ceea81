#include "core/files/staged_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <utility>

#include "core/files/names.h"
#include "core/files/positioned_io.h"

namespace gemftools {

namespace {

// The directory that holds a file: what comes before its last "/", "/" itself, or ".".
std::string directoryof(const std::string& file) {
  size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return file.substr(0, slash);
}

// A name beside final that no other file has yet, at the time of asking.
std::string tempname(const std::string& final, std::mt19937_64& rng) {
  char token[40];
  std::snprintf(token, sizeof token, ".~%ld.%08llx", static_cast<long>(getpid()),
                static_cast<unsigned long long>(rng() & 0xFFFFFFFFull));
  return final + token;
}

std::mt19937_64 seeded() {
  std::random_device rd;
  return std::mt19937_64((uint64_t{rd()} << 32) ^ rd() ^ static_cast<uint64_t>(getpid()));
}

constexpr int NAME_TRIES = 100;

// Links an unnamed file under a fresh temporary name (or keeps the name it was created under).
bool nametemp(StagedFile& f, std::mt19937_64& rng) {
  if (!f.temp.empty()) return true;
  std::string proc = "/proc/self/fd/" + std::to_string(f.fd);
  for (int i = 0; i < NAME_TRIES; i++) {
    std::string name = tempname(f.final, rng);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      f.temp = name;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// True when readers would take the file for a split file of a set: a regular file, or a link to
// one.
bool readable(const std::string& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The base name of a set from the name of its file 0.
std::string basefrom(const std::string& file0) { return stripextension(file0); }

}  // namespace

StagedFile::StagedFile(StagedFile&& o) noexcept
    : final(std::move(o.final)), temp(std::move(o.temp)), fd(o.fd) {
  o.temp.clear();
  o.fd = -1;
}

StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
  if (this != &o) {
    discard();
    final = std::move(o.final);
    temp = std::move(o.temp);
    fd = o.fd;
    o.temp.clear();
    o.fd = -1;
  }
  return *this;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
  if (!temp.empty()) ::unlink(temp.c_str());
  temp.clear();
  if (fd >= 0) ::close(fd);
  fd = -1;
}

FILE* createstaged(const std::string& final, StagedFile& staged) {
  staged = StagedFile{};
  staged.final = final;
  // A folder at the final name could never be replaced by the file: refuse it before any byte.
  struct stat st {};
  if (::stat(final.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return nullptr;
  }
  int fd = ::open(directoryof(final).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No unnamed files here: a named one, created new (never an existing file or link).
    std::mt19937_64 rng = seeded();
    for (int i = 0; i < NAME_TRIES && fd < 0; i++) {
      std::string name = tempname(final, rng);
      fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0) {
        staged.temp = name;
      } else if (errno != EEXIST) {
        break;
      }
    }
  }
  if (fd < 0) return nullptr;
  staged.fd = fd;
  // The stream writes through a descriptor of its own, so that closing it leaves the file open
  // here until it is committed.
  int writer = ::dup(fd);
  if (writer < 0) return nullptr;
  FILE* f = ::fdopen(writer, "wb");
  if (f == nullptr) ::close(writer);
  return f;
}

std::string stagingname(const std::string& final) {
  std::mt19937_64 rng = seeded();
  return tempname(final, rng);
}

// A run killed between naming its finished file and renaming it leaves a complete copy under its
// temporary name "<final>.~<pid>.<token>". Such names of processes that no longer exist are removed
// by the next run that writes the same file.
void removeorphans(const std::string& final) {
  std::string dir = directoryof(final);
  size_t slash = final.rfind('/');
  std::string prefix = (slash == std::string::npos ? final : final.substr(slash + 1)) + ".~";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    char* end = nullptr;
    long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
    if (end == nullptr || *end != '.' || pid <= 0 || pid == static_cast<long>(getpid())) continue;
    std::string token = end + 1;
    if (token.size() != 8 || token.find_first_not_of("0123456789abcdef") != std::string::npos)
      continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    ::unlink((dir + "/" + name).c_str());
  }
  ::closedir(d);
}

namespace {

std::string publishset(std::vector<StagedFile>& files) {
  if (files.empty()) return "";
  std::mt19937_64 rng = seeded();
  for (auto& f : files) {
    if (!nametemp(f, rng)) return f.final;
  }
  auto publish = [](StagedFile& f) {
    if (::rename(f.temp.c_str(), f.final.c_str()) != 0) return false;
    f.temp.clear();
    return true;
  };
  // A set of one file replaces the earlier map in one step. A set of several files cannot: file 0
  // (the header) goes first, so that no reader ever finds the earlier header with the new split
  // files, and comes back last, after them.
  if (files.size() > 1 && ::unlink(files[0].final.c_str()) != 0 && errno != ENOENT) {
    return files[0].final;
  }
  for (size_t n = 1; n < files.size(); n++) {
    if (!publish(files[n])) return files[n].final;
  }
  if (!publish(files[0])) return files[0].final;
  // Readers count split files up to the first number that is missing: those of an earlier,
  // larger map would be taken for part of this one.
  std::string base = basefrom(files[0].final);
  for (auto n = static_cast<int>(files.size());; n++) {
    std::string stale = splitfilename(base, n);
    if (!readable(stale)) break;
    if (::unlink(stale.c_str()) != 0) return stale;
  }
  // The files stay open: the writer hands them to a reader of the map it wrote.
  for (auto& f : files) removeorphans(f.final);
  return "";
}

}  // namespace

std::string commitstaged(std::vector<StagedFile>& files) {
  int saved = 0;
  std::string failed = publishset(files);
  if (!failed.empty()) {
    saved = errno;
    for (auto& f : files) f.discard();
    errno = saved;
  }
  return failed;
}

std::string syncstaged(const std::vector<StagedFile>& files) {
  for (const StagedFile& f : files)
    if (!syncfile(f.fd)) return f.final;
  return "";
}

bool syncfolder(const std::string& final) {
  int fd = ::open(directoryof(final).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = syncfile(fd, true);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  // A folder that cannot be flushed as a file (some network and special file systems) holds the
  // names as the file system keeps them.
  return synced || errno == EINVAL || errno == EROFS;
}

}  // namespace gemftools
