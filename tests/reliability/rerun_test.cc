// Both programs run twice in this process: a whole combine and a whole inspection, each run again
// right after the first with nothing reset in between, give the same files, the same console text,
// the same log and the same status as a run of the program in a process of its own; so do runs that
// end on a fault, which return their status instead of ending the process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "combiner/driver.h"
#include "inspector/inspector.h"
#include "tests/support/testsupport.h"

using namespace gemftools;

namespace {

GemfBuild input(uint32_t seed) {
  GemfBuild b;
  b.sources = {"Rerun" + std::to_string(seed)};
  b.ranges = {{7, 0, 3, 0, 2}, {8, 4 + seed, 9, 1, 6}};
  for (uint32_t x = 0; x <= 3; x++)
    for (uint32_t y = 0; y <= 2; y++)
      if ((x + y + seed) % 3 != 0) b.tiles[{7, x, y}] = pngtile(10 * seed + 3 * x + y, 40 + x);
  for (uint32_t x = 4 + seed; x <= 9; x++) b.tiles[{8, x, 1 + x % 5}] = jpegtile(seed + x, 50);
  return b;
}

// Folder k of the test, holding both inputs.
std::string folder(const TempDir& dir, int k) {
  std::string f = dir / ("run" + std::to_string(k));
  EXPECT_EQ(mkdir(f.c_str(), 0755), 0);
  writefile(f + "/a.gemf", buildgemf(input(1)));
  writefile(f + "/b.gemf", buildgemf(input(2)));
  return f;
}

const std::vector<std::string> MELD = {"a.gemf", "b.gemf", "-p", "-l", "-oout"};
const std::vector<std::string> SIFT = {"out.gemf", "-p", "-l"};

std::vector<const char*> argvof(const char* program, const std::vector<std::string>& args) {
  std::vector<const char*> argv = {program};
  for (const auto& a : args) argv.push_back(a.c_str());
  return argv;
}

struct Outcome {
  int status = -1;
  std::string console;  // standard output
};

// Runs the program's whole run in this process, in folder f, with an empty standard input.
Outcome inprocess(const std::string& f, int (*program)(int, const char* const*), const char* name,
                  const std::vector<std::string>& args) {
  std::vector<const char*> argv = argvof(name, args);
  RunResult r = runhere([&] { return program(static_cast<int>(argv.size()), argv.data()); }, "", f);
  return {r.status, r.out};
}

int meld(int argc, const char* const* argv) { return runmapmeld(argc, argv); }

// The same run as a program in a process of its own.
Outcome separate(const std::string& f, const char* path, const std::vector<std::string>& args) {
  std::vector<std::string> all = {path};
  all.insert(all.end(), args.begin(), args.end());
  RunResult r = runprogram(path, all, "", f);
  return {r.status, r.out};
}

}  // namespace

TEST(Rerun, CombineAndInspectTwiceInOneProcess) {
  TempDir dir;
  std::string fresh = folder(dir, 0);
  Outcome meldrun = separate(fresh, MAPMELD_PATH, MELD);
  ASSERT_EQ(meldrun.status, 0) << meldrun.console;
  Outcome siftrun = separate(fresh, MAPSIFT_PATH, SIFT);
  ASSERT_EQ(siftrun.status, 0) << siftrun.console;
  Bytes map = readfile(fresh + "/out.gemf");
  ASSERT_GT(map.size(), 200u);
  std::string meldlog = readtext(fresh + "/a_@.txt"), siftlog = readtext(fresh + "/out_@.txt");
  ASSERT_NE(meldlog.find("out done, file density"), std::string::npos) << meldlog;
  ASSERT_NE(siftlog.find("Total: "), std::string::npos) << siftlog;

  // Two folders, run one after the other in this process: the combine, then the inspection.
  for (const std::string& f : {folder(dir, 1), folder(dir, 2)}) {
    Outcome m = inprocess(f, meld, MAPMELD_PATH, MELD);
    Outcome s = inprocess(f, mapsift, MAPSIFT_PATH, SIFT);
    EXPECT_EQ(m.status, meldrun.status) << f;
    EXPECT_EQ(m.console, meldrun.console) << f;
    EXPECT_EQ(s.status, siftrun.status) << f;
    EXPECT_EQ(s.console, siftrun.console) << f;
    EXPECT_EQ(readfile(f + "/out.gemf"), map) << f;
    EXPECT_EQ(readfile(f + "/a@.gemf"), readfile(fresh + "/a@.gemf")) << f;
    EXPECT_EQ(readtext(f + "/a_@.txt"), meldlog) << f;
    EXPECT_EQ(readtext(f + "/out_@.txt"), siftlog) << f;
  }
}

TEST(Rerun, RunsThatEndOnAFaultReturnAndRunAgain) {
  // The inspection of a map cut short ends on a read past its end (status 3, its message and the
  // wait); the combine with an output that would replace an input is refused (status 1). Each ends
  // the same way twice in this process, its log file written whole and closed each time.
  TempDir dir;
  std::vector<std::string> folders = {folder(dir, 0), folder(dir, 1)};
  Bytes whole = buildgemf(input(1));
  for (const std::string& f : folders) {
    writefile(f + "/out.gemf", Bytes(whole.begin(), whole.end() - 30));
  }
  const std::vector<std::string> refused = {"a.gemf", "b.gemf", "-p", "-l", "-ob.gemf"};
  Outcome sift = separate(folders[0], MAPSIFT_PATH, SIFT);
  ASSERT_EQ(sift.status, 3) << sift.console;
  ASSERT_NE(sift.console.find("too short"), std::string::npos) << sift.console;
  Outcome meldrun = separate(folders[0], MAPMELD_PATH, refused);
  ASSERT_EQ(meldrun.status, 1) << meldrun.console;
  ASSERT_NE(meldrun.console.find("would replace"), std::string::npos) << meldrun.console;
  std::string siftlog = readtext(folders[0] + "/out_@.txt");
  std::string meldlog = readtext(folders[0] + "/a_@.txt");
  ASSERT_NE(siftlog.find("provider Rerun1"), std::string::npos) << siftlog;

  for (int round = 0; round < 2; round++) {
    const std::string& f = folders[1];
    Outcome s = inprocess(f, mapsift, MAPSIFT_PATH, SIFT);
    EXPECT_EQ(s.status, 3) << round;
    EXPECT_EQ(s.console, sift.console) << round;
    EXPECT_EQ(readtext(f + "/out_@.txt"), siftlog) << round;
    Outcome m = inprocess(f, meld, MAPMELD_PATH, refused);
    EXPECT_EQ(m.status, 1) << round;
    EXPECT_EQ(m.console, meldrun.console) << round;
    EXPECT_EQ(readtext(f + "/a_@.txt"), meldlog) << round;
  }
}
