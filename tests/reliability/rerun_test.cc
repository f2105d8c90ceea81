// Both programs run twice in one process: a whole combine and a whole inspection, each run again
// right after the first with nothing reset in between, give the same files and the same reports as
// a run of the program in a process of its own.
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

}  // namespace

TEST(Rerun, CombineAndInspectTwiceInOneProcess) {
  TempDir dir;
  std::string fresh = folder(dir, 0);
  std::vector<std::string> meldargs = {MAPMELD_PATH}, siftargs = {MAPSIFT_PATH};
  meldargs.insert(meldargs.end(), MELD.begin(), MELD.end());
  siftargs.insert(siftargs.end(), SIFT.begin(), SIFT.end());
  RunResult meldrun = runprogram(MAPMELD_PATH, meldargs, "", fresh);
  ASSERT_EQ(meldrun.status, 0) << meldrun.out;
  RunResult siftrun = runprogram(MAPSIFT_PATH, siftargs, "", fresh);
  ASSERT_EQ(siftrun.status, 0) << siftrun.out;
  std::vector<std::string> twice = {folder(dir, 1), folder(dir, 2)};

  RunResult r = runchild([&] {
    for (const std::string& f : twice) {
      if (chdir(f.c_str()) != 0) std::_Exit(90);
      if (std::freopen("stdout.txt", "w", stdout) == nullptr) std::_Exit(91);
      std::vector<const char*> meld = argvof(MAPMELD_PATH, MELD);
      if (runmapmeld(static_cast<int>(meld.size()), meld.data()) != 0) std::_Exit(92);
      std::vector<const char*> sift = argvof(MAPSIFT_PATH, SIFT);
      if (mapsift(static_cast<int>(sift.size()), sift.data()) != 0) std::_Exit(93);
    }
  });
  ASSERT_EQ(r.status, 0) << r.err;

  Bytes map = readfile(fresh + "/out.gemf");
  ASSERT_GT(map.size(), 200u);
  std::string meldlog = readtext(fresh + "/a_@.txt"), siftlog = readtext(fresh + "/out_@.txt");
  ASSERT_NE(meldlog.find("out done, file density"), std::string::npos) << meldlog;
  ASSERT_NE(siftlog.find("Total: "), std::string::npos) << siftlog;
  for (const std::string& f : twice) {
    EXPECT_EQ(readfile(f + "/out.gemf"), map) << f;
    EXPECT_EQ(readfile(f + "/a@.gemf"), readfile(fresh + "/a@.gemf")) << f;
    EXPECT_EQ(readtext(f + "/a_@.txt"), meldlog) << f;
    EXPECT_EQ(readtext(f + "/out_@.txt"), siftlog) << f;
  }
  // What both programs print on the console, here nothing but the same lines each time.
  EXPECT_EQ(readtext(twice[0] + "/stdout.txt"), readtext(twice[1] + "/stdout.txt"));
}
