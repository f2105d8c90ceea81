// A map is read as one version or not at all, by runs of the combiner in processes of their own at
// once, with a small split limit so that every map spans many split files: runs with different
// settings on one input (their temporary maps share a name), and a split map combined while another
// run rewrites it. Every run that reports success gives exactly the output of one single run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "combiner/driver.h"
#include "core/files/split_writer.h"
#include "core/run/console.h"
#include "core/run/log.h"
#include "tests/support/testsupport.h"

using namespace gemftools;

namespace {

constexpr uint64_t LIMIT = 40000;  // about eight tiles a file

// Starts a run of the combiner with the small split limit in a child process in folder, its
// output discarded.
pid_t startmeld(const std::string& folder, const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int null = ::open("/dev/null", O_RDWR);
  if (chdir(folder.c_str()) != 0 || null < 0) _exit(90);
  dup2(null, 0);
  dup2(null, 1);
  dup2(null, 2);
  std::vector<const char*> argv = {"Mapmeld"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  MapmeldHooks hooks;
  hooks.splitlimit = LIMIT;
  _exit(runmapmeld(static_cast<int>(argv.size()), argv.data(), hooks));
}

int waitfor(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int meld(const std::string& folder, const std::vector<std::string>& args) {
  return waitfor(startmeld(folder, args));
}

// The bytes of every file of a map, back to back, with the number of files.
struct MapBytes {
  Bytes bytes;
  size_t files = 0;
  bool operator==(const MapBytes&) const = default;
};

MapBytes mapbytes(const std::string& base) {
  MapBytes m;
  for (const std::string& f : setfiles(base)) {
    Bytes b = readfile(f);
    m.bytes.insert(m.bytes.end(), b.begin(), b.end());
    m.files++;
  }
  return m;
}

// About 1.5 MB of tiles of 5,000 bytes with holes, so that the density setting changes the ranges
// (and the bytes of the maps made from it) while every map holds the same tiles.
void writeinput(const std::string& file) {
  GemfBuild b;
  b.sources = {"Shared"};
  b.ranges = {{12, 0, 23, 0, 23}};
  for (uint32_t x = 0; x < 24; x++)
    for (uint32_t y = 0; y < 24; y++)
      if ((x / 4 + y / 3) % 3 != 0) b.tiles[{12, x, y}] = pngtile(x * 24 + y, 5000);
  writefile(file, buildgemf(b));
}

// Two runs at once on one input with different densities: both write the temporary map s@.gemf.
// Each run reads its own temporary map through the files it wrote, so each gives its own output.
TEST(ConcurrentRuns, DifferentSettingsOnOneInputGiveEachTheOutputOfASingleRun) {
  TempDir dir;
  writeinput(dir / "s.gemf");
  ASSERT_EQ(meld(dir.path, {"s.gemf", "-s2", "-oref2", "-p", "-l-"}), 0);
  ASSERT_EQ(meld(dir.path, {"s.gemf", "-s10", "-oref10", "-p", "-l-"}), 0);
  const MapBytes ref2 = mapbytes(dir / "ref2"), ref10 = mapbytes(dir / "ref10");
  ASSERT_GT(ref2.files, 8u);
  ASSERT_FALSE(ref2 == ref10) << "the settings make no difference: the test shows nothing";
  for (int round = 0; round < 10; round++) {
    pid_t a = startmeld(dir.path, {"s.gemf", "-s2", "-oa", "-p", "-l-"});
    pid_t b = startmeld(dir.path, {"s.gemf", "-s10", "-ob", "-p", "-l-"});
    EXPECT_EQ(waitfor(a), 0) << round;
    EXPECT_EQ(waitfor(b), 0) << round;
    EXPECT_TRUE(mapbytes(dir / "a") == ref2) << "round " << round;
    EXPECT_TRUE(mapbytes(dir / "b") == ref10) << "round " << round;
  }
}

// The files of a map, each whole.
std::vector<Bytes> mapfiles(const std::string& base) {
  std::vector<Bytes> files;
  for (const std::string& f : setfiles(base)) files.push_back(readfile(f));
  return files;
}

// Publishes the files as the map named name, the way every run writes a map (split_writer.h):
// staged, then renamed into place file 0 last. Each file after the first is one append that the
// split limit sends to a file of its own, so the files come out as given.
bool publish(const std::string& name, const std::vector<Bytes>& files, Log& log) {
  SplitWriter out;
  if (!out.create(name, log, LIMIT) || out.writefirst(files[0])) return false;
  Fault fault;
  for (size_t n = 1; n < files.size(); n++) {
    if (out.append(files[n].data(), static_cast<uint32_t>(files[n].size()), fault) == 0)
      return false;
  }
  return !out.finish(files[0]);
}

// A split map combined while it is replaced again and again by the other of two versions: a run
// that succeeds has read one version whole, and its output is that of a single run on it.
TEST(ConcurrentRuns, SplitMapRewrittenWhileCombinedGivesTheOutputOfOneVersion) {
  TempDir dir;
  writeinput(dir / "s.gemf");
  ASSERT_EQ(meld(dir.path, {"s.gemf", "-s2", "-omv2", "-p", "-l-"}), 0);
  ASSERT_EQ(meld(dir.path, {"s.gemf", "-s10", "-omv10", "-p", "-l-"}), 0);
  const std::vector<Bytes> versions[2] = {mapfiles(dir / "mv2"), mapfiles(dir / "mv10")};
  ASSERT_GT(versions[0].size(), 8u);
  Console console;
  Log log(console);
  log.quiet();
  ASSERT_TRUE(publish(dir / "mv.gemf", versions[0], log));
  ASSERT_EQ(meld(dir.path, {"mv.gemf", "-onext2", "-p", "-l-"}), 0);
  ASSERT_TRUE(publish(dir / "mv.gemf", versions[1], log));
  ASSERT_EQ(meld(dir.path, {"mv.gemf", "-onext10", "-p", "-l-"}), 0);
  const MapBytes next2 = mapbytes(dir / "next2"), next10 = mapbytes(dir / "next10");
  ASSERT_FALSE(next2 == next10) << "both versions combine alike: the test shows nothing";

  // One process replaces mv.gemf over and over (until it is stopped) while runs that combine it
  // follow each other.
  pid_t replacer = fork();
  if (replacer == 0) {
    // While a map of several files is replaced its file 0 is missing for a moment (it goes first
    // and comes back last): a pause between replacements lets most runs find a map to read.
    for (int k = 0; k < 100000; k++) {
      if (!publish(dir / "mv.gemf", versions[k % 2], log)) _exit(1);
      usleep(3000);
    }
    _exit(0);
  }
  int succeeded = 0, runs = 0;
  for (; runs < 24; runs++) {
    // A run that did not find one whole version says so and fails; one that succeeds has read one.
    if (meld(dir.path, {"mv.gemf", "-onext", "-p", "-l-"}) != 0) continue;
    succeeded++;
    MapBytes got = mapbytes(dir / "next");
    EXPECT_TRUE(got == next2 || got == next10) << "run " << runs << ": a mixture of versions";
  }
  int st = 0;
  EXPECT_EQ(waitpid(replacer, &st, WNOHANG), 0) << "the replacer stopped early";
  kill(replacer, SIGKILL);
  waitpid(replacer, &st, 0);
  EXPECT_GT(succeeded, 0) << runs << " runs";
}

}  // namespace
