// Map files written unseen and given their final names only when the set is committed.
#include "core/files/staged_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

using namespace gemftools;

namespace {

// Stages files under the names, writing "new" and the file's number into each.
void stage(std::vector<StagedFile>& files, const std::vector<std::string>& names) {
  files.resize(names.size());
  for (size_t n = 0; n < names.size(); n++) {
    FILE* f = createstaged(names[n], files[n]);
    ASSERT_NE(f, nullptr) << names[n];
    std::fputs(("new" + std::to_string(n)).c_str(), f);
    ASSERT_EQ(std::fclose(f), 0);
  }
}

TEST(StagedFile, TheCommitReplacesTheSetAndRemovesOnlyItsStaleFiles) {
  TempDir dir;
  for (const char* name : {"m.gemf", "m.gemf-1", "m.gemf-2", "m.gemf-3", "m.gemf-5", "other"})
    writetext(dir / name, std::string("old ") + name);
  std::vector<StagedFile> files;
  stage(files, {dir / "m.gemf", dir / "m.gemf-1"});
  // Until the commit every final name still holds the earlier map.
  EXPECT_EQ(readtext(dir / "m.gemf"), "old m.gemf");
  EXPECT_EQ(readtext(dir / "m.gemf-1"), "old m.gemf-1");
  ASSERT_EQ(commitstaged(files), "");
  EXPECT_EQ(readtext(dir / "m.gemf"), "new0");
  EXPECT_EQ(readtext(dir / "m.gemf-1"), "new1");
  // The earlier map's files 2 and 3 would be read as part of the new map; 5, after a gap, would
  // not.
  EXPECT_EQ(filesin(dir.path), (std::set<std::string>{"m.gemf", "m.gemf-1", "m.gemf-5", "other"}));
  EXPECT_EQ(readtext(dir / "m.gemf-5"), "old m.gemf-5");
}

TEST(StagedFile, ASetNeverCommittedLeavesNothing) {
  TempDir dir;
  writetext(dir / "m.gemf", "old");
  {
    std::vector<StagedFile> files;
    stage(files, {dir / "m.gemf", dir / "m.gemf-1"});
    files[0].discard();
  }  // the rest is discarded as the set goes
  EXPECT_EQ(filesin(dir.path), std::set<std::string>{"m.gemf"});
  EXPECT_EQ(readtext(dir / "m.gemf"), "old");
  // A file that cannot be created: no stream, and no name left behind.
  StagedFile s;
  EXPECT_EQ(createstaged(dir / "missing/m.gemf", s), nullptr);
  EXPECT_EQ(filesin(dir.path), std::set<std::string>{"m.gemf"});
}

}  // namespace
