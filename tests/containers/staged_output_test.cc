/*
 * Checks that an output is built under a temporary name and takes its final name only when
 * committed. The tests create a staged output, fill what path() names, then commit it or let it go
 * out of scope, and list the folder to show that no temporary entry remains. Without replace, an
 * existing target is refused twice over: at creation, and again at commit if it appeared in
 * between.
 */
#include "containers/staged_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/testsupport.h"

using namespace gemftools;

namespace {

// A path that does not exist gives false, and a symbolic link to a folder counts as a folder
// because stat follows links.
bool isfolder(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Uses EXPECT because the ASSERT macros return without a value and so do not compile in a function
// that returns one.
StagedOutput staged(const std::string& final, StagedShape shape, bool replace) {
  auto s = StagedOutput::create(final, shape, replace);
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  // The local result is destroyed on return, so the move must hand over the pending path;
  // otherwise that destruction would remove what the caller is about to fill.
  return std::move(s.value());
}

}  // namespace

TEST(StagedOutput, FileAppearsOnlyAtCommit) {
  TempDir dir;
  std::string final = dir / "out.mbtiles";
  StagedOutput s = staged(final, StagedShape::file, false);
  EXPECT_NE(s.path(), final);
  // rfind with position 0 tests for a prefix. Sharing the final path as prefix puts the temporary
  // in the same folder, so the closing rename stays within one file system.
  EXPECT_EQ(s.path().rfind(final + ".~", 0), 0u) << s.path();
  writetext(s.path(), "done");
  EXPECT_FALSE(exists(final));
  ASSERT_TRUE(s.commit());
  EXPECT_EQ(readtext(final), "done");
  EXPECT_EQ(filesin(dir.path), std::set<std::string>{"out.mbtiles"});
}

TEST(StagedOutput, EveryUncommittedPathLeavesNothing) {
  TempDir dir;
  {
    StagedOutput f = staged(dir / "a.sqlitedb", StagedShape::file, false);
    writetext(f.path(), "partial");
    // SQLite keeps its rollback journal under the database name plus "-journal", so an abandoned
    // file has to take that companion away too.
    writetext(f.path() + "-journal", "journal");
    StagedOutput d = staged(dir / "tiles", StagedShape::folder, false);
    // Making a subfolder works only if create has already made the staged folder. With entries
    // inside, the cleanup must be recursive, as rmdir refuses a folder that is not empty.
    ASSERT_EQ(::mkdir((d.path() + "/3").c_str(), 0777), 0);
    writetext(d.path() + "/3/tile", "x");
  }
  EXPECT_EQ(filesin(dir.path), std::set<std::string>{});
}

TEST(StagedOutput, ExistingOutputsAreRefusedUnlessReplaceIsAsked) {
  TempDir dir;
  writetext(dir / "out.mbtiles", "earlier");
  ASSERT_EQ(::mkdir((dir / "tiles").c_str(), 0777), 0);
  writetext(dir / "tiles/keep", "earlier");
  // All four pairings are tried, so the refusal depends on the name being taken and not on the
  // kind of entry there.
  for (StagedShape shape : {StagedShape::file, StagedShape::folder}) {
    for (const char* name : {"out.mbtiles", "tiles"}) {
      auto s = StagedOutput::create(dir / name, shape, false);
      ASSERT_FALSE(s) << name;
      EXPECT_EQ(s.error().kind, TileSetFailure::output_exists) << s.error().message;
    }
  }
  // A file never takes a folder's place, even when asked to replace it.
  auto s = StagedOutput::create(dir / "tiles", StagedShape::file, true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, TileSetFailure::output_unwritable);
  EXPECT_EQ(readtext(dir / "out.mbtiles"), "earlier");
  EXPECT_EQ(readtext(dir / "tiles/keep"), "earlier");
  EXPECT_EQ(filesin(dir.path), (std::set<std::string>{"out.mbtiles", "tiles"}));
}

TEST(StagedOutput, TheFinalRenameDoesNotReplaceWhatAppearedMeanwhile) {
  TempDir dir;
  for (StagedShape shape : {StagedShape::file, StagedShape::folder}) {
    std::string final = dir / (shape == StagedShape::file ? "late.mbtiles" : "late");
    StagedOutput s = staged(final, shape, false);
    if (shape == StagedShape::file) writetext(s.path(), "new");
    // Another run finishes first.
    if (shape == StagedShape::file) {
      writetext(final, "other run");
    } else {
      // An empty folder is the telling case: a plain POSIX rename would silently put the new
      // folder in its place, so commit has to refuse it explicitly.
      ASSERT_EQ(::mkdir(final.c_str(), 0777), 0);
    }
    TileSetStatus r = s.commit();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TileSetFailure::output_exists) << r.error().message;
    if (shape == StagedShape::file) {
      EXPECT_EQ(readtext(final), "other run");
    } else {
      EXPECT_TRUE(filesin(final).empty());
    }
  }
  // Both staged outputs are out of scope by now, so a failed commit must not leave its temporary
  // behind either.
  EXPECT_EQ(filesin(dir.path), (std::set<std::string>{"late.mbtiles", "late"}));
}

TEST(StagedOutput, ReplaceSwapsFilesAndFolders) {
  TempDir dir;
  writetext(dir / "out.sqlitedb", "earlier");
  StagedOutput f = staged(dir / "out.sqlitedb", StagedShape::file, true);
  writetext(f.path(), "new");
  ASSERT_TRUE(f.commit());
  EXPECT_EQ(readtext(dir / "out.sqlitedb"), "new");

  // An earlier folder with entries, and a file where a folder goes: both are moved aside and
  // removed once the new folder stands.
  ASSERT_EQ(::mkdir((dir / "tiles").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((dir / "tiles/5").c_str(), 0777), 0);
  writetext(dir / "tiles/5/old", "earlier");
  writetext(dir / "flat", "a file");
  for (const char* name : {"tiles", "flat"}) {
    StagedOutput d = staged(dir / name, StagedShape::folder, true);
    writetext(d.path() + "/new", name);
    ASSERT_TRUE(d.commit());
    ASSERT_TRUE(isfolder(dir / name));
    // Only the new entry may be there: the earlier folder is replaced whole, not merged, so its
    // "5" is gone.
    EXPECT_EQ(filesin(dir / name), std::set<std::string>{"new"});
    EXPECT_EQ(readtext(dir / name + "/new"), name);
  }
  EXPECT_EQ(filesin(dir.path), (std::set<std::string>{"out.sqlitedb", "tiles", "flat"}));
}
