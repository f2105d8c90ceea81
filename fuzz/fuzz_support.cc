/*
 * Gives the fuzz targets their file and settings plumbing. An input is cut into control bytes and
 * a map, and the map is written as one or two files in a per-process scratch folder, where a
 * reader can open them by name. That folder's path is the state shared between inputs, so writing
 * a set first deletes what an earlier input left under the same base name. Failures to set up the
 * folder or write a file abort the process.
 */
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/files/blobset.h"
#include "core/files/names.h"
#include "core/run/options.h"

using namespace gemftools;

namespace {

std::string makescratch() {
  const char* tmp = std::getenv("TMPDIR");
  std::string root = tmp != nullptr && *tmp != '\0' ? tmp : "/dev/shm";
  if (access(root.c_str(), W_OK) != 0) root = "/tmp";
  std::string tmpl = root + "/mapmeld-fuzz-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return tmpl;
}

void removescratch();

// Never destroyed: the folder is removed by an exit handler, which runs after static destructors.
const std::string& scratchpath() {
  static const std::string* path = [] {
    auto* p = new std::string(makescratch());
    std::atexit(removescratch);
    return p;
  }();
  return *path;
}

void removescratch() {
  std::error_code ec;
  std::filesystem::remove_all(scratchpath(), ec);
}

}  // namespace

const std::string& scratchdir() { return scratchpath(); }

void removeset(const std::string& base) {
  // Gaps among the first MAX_SPLIT_FILES names don't end the loop; beyond them it goes on only
  // while the next file exists.
  for (int n = 0; n < MAX_SPLIT_FILES || fileexists(splitfilename(base, n)); n++)
    ::unlink(splitfilename(base, n).c_str());
}

void putfile(const std::string& file, std::span<const uint8_t> bytes) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror(file.c_str());
    std::abort();
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A short write continues from done; zero counts as failure, so the loop cannot spin without
    // progress.
    if (n <= 0) {
      std::perror(file.c_str());
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::vector<uint8_t> readwhole(const std::string& file) {
  std::vector<uint8_t> bytes;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  uint8_t buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  ::close(fd);
  return bytes;
}

MapInput parsemapinput(const uint8_t* data, size_t size) {
  MapInput in;
  // Too short for control bytes: the whole input is the map, with default settings and no split.
  if (size < CONTROL_BYTES) {
    in.map = {data, size};
    return in;
  }
  in.settings = data[0];
  in.split = (data[1] & 1) != 0;
  in.noprovider = (data[1] & 2) != 0;
  in.map = {data + CONTROL_BYTES, size - CONTROL_BYTES};
  size_t at = size_t{data[2]} << 8 | data[3];
  // The + 1 allows a split at the very end and avoids a modulo by zero for an empty map. With 10
  // map bytes and control bytes 1, 2, at is 258 and splitat is 258 % 11 = 5.
  in.splitat = at % (in.map.size() + 1);
  return in;
}

std::string writemapset(const std::string& base, const MapInput& in) {
  removeset(base);
  std::string first = splitfilename(base, 0);
  if (!in.split) {
    putfile(first, in.map);
  } else {
    putfile(first, in.map.first(in.splitat));
    putfile(splitfilename(base, 1), in.map.subspan(in.splitat));
  }
  return first;
}

FuzzRun::FuzzRun(bool logged) {
  // When logged, the repeated -p only fills the slot, keeping the count at 3.
  const char* argv[] = {"fuzz", "-p", logged ? "-p" : "-l-"};
  parseswitches(3, argv, options, log);
}

void propertyfailed(const char* what) {
  std::fprintf(stderr, "property failed: %s\n", what);
  std::fflush(stderr);
  __builtin_trap();
}

// Run once by libFuzzer before the first input: the Enter waits of the fatal paths read an empty
// standard input, so they never block.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::freopen("/dev/null", "r", stdin) == nullptr) std::abort();
  scratchdir();
  return 0;
}
