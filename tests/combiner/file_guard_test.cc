// The guard over the files a combiner run must not destroy: which files of a set are guarded, and
// which guarded file a set written under a base name would replace.
#include "combiner/file_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/testsupport.h"

using namespace gemftools;

namespace {

// The first eight names of a set are guarded whether they exist or not; after them every file that
// exists, up to the first gap.
TEST(FileGuard, SetsAreGuardedUpToTheFirstGapAfterTheEighthFile) {
  TempDir dir;
  writetext(dir / "m.gemf", "x");
  for (int n : {1, 8, 9, 11}) writetext(dir / ("m.gemf-" + std::to_string(n)), "x");
  FileGuard g;
  guardset(g, dir / "m");
  std::vector<std::string> want = {dir / "m.gemf"};
  for (int n = 1; n <= 9; n++) want.push_back(dir / ("m.gemf-" + std::to_string(n)));
  EXPECT_EQ(g.files, want);

  FileGuard none;
  guardset(none, dir / "absent", "GEMF");
  want = {dir / "absent.GEMF"};
  for (int n = 1; n < 8; n++) want.push_back(dir / ("absent.GEMF-" + std::to_string(n)));
  EXPECT_EQ(none.files, want);
}

TEST(FileGuard, SetClashNamesTheGuardedFileASetWouldReplace) {
  TempDir dir;
  writetext(dir / "in.gemf-3", "x");
  writetext(dir / "far.gemf", "x");
  for (int n = 1; n <= 9; n++) writetext(dir / ("far.gemf-" + std::to_string(n)), "x");
  FileGuard g;
  guardfile(g, dir / "in.gemf-3");
  guardfile(g, dir / "far.gemf-9");
  guardfile(g, dir / "db.sqlitedb");
  struct Case {
    std::string base;
    std::string clash;
  } cases[] = {
      {dir / "in", dir / "in.gemf-3"},
      {dir.path + "/./in", dir / "in.gemf-3"},  // another spelling of the same files
      {dir / "far", dir / "far.gemf-9"},        // beyond the eighth, the existing files count
      {dir / "db", ""},                         // a set never writes the database's name
      {dir / "other", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(setclash(g, c.base), c.clash) << c.base;
}

}  // namespace
