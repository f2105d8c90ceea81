// Map file names: base names, split file names, directory parts.
#include "core/files/names.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/testsupport.h"

using namespace gemftools;

namespace {

// Tables of literal names check how a path is cut into base, file part and split file name, while
// the tests that depend on what exists on disk create it in their own temporary folder. Both slash
// and backslash separate folders, and a dot before the last separator belongs to a folder:
// "../maps.v2/city.gemf" loses ".gemf" but keeps ".v2". The base keeps its folders and the file
// part drops them, so "dir/" has an empty file part and ".gemf" an empty base.
TEST(Names, ExtensionIsCutOnlyInTheLastPart) {
  struct Case {
    const char* name;
    const char* base;
    const char* file;
  };
  const Case cases[] = {
      {"city.gemf", "city", "city.gemf"},
      {"city.north.gemf", "city.north", "city.north.gemf"},
      {"city", "city", "city"},
      {"C:\\maps\\city.north.gemf", "C:\\maps\\city.north", "city.north.gemf"},
      {"..\\maps\\city", "..\\maps\\city", "city"},
      {"../maps/city", "../maps/city", "city"},
      {"../maps.v2/city.gemf", "../maps.v2/city", "city.gemf"},
      {"dir.d\\sub/x", "dir.d\\sub/x", "x"},
      {"a/b\\c.d", "a/b\\c", "c.d"},
      {".gemf", "", ".gemf"},
      {"dir/", "dir/", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stripextension(c.name), c.base) << c.name;
    EXPECT_EQ(filepart(c.name), c.file) << c.name;
  }
}

TEST(Names, SplitFileNames) {
  // The argument is a base already stripped, so its own dot stays. File 0 has no number after the
  // extension.
  EXPECT_EQ(splitfilename("a.b", 0), "a.b.gemf");
  EXPECT_EQ(splitfilename("a.b", 1), "a.b.gemf-1");
  EXPECT_EQ(splitfilename("x/y", 7), "x/y.gemf-7");
}

// The files of a set are read under the spelling given only for an extension "gemf" in another
// case that names a regular file; every other name reads the "gemf" set, as it always did.
TEST(Names, ReadExtensionFollowsTheNameGiven) {
  TempDir dir;
  for (const char* f : {"X.GEMF", "town.gemfs", "town.GeMf-1", "y.gemf"}) writetext(dir / f, "x");
  // A folder with a matching name must not count, so existence alone does not decide the spelling.
  std::filesystem::create_directory(dir / "D.Gemf");
  struct Case {
    const char* name;
    const char* ext;
  };
  const Case cases[] = {
      {"X.GEMF", "GEMF"}, {"Z.GEMF", "gemf"}, {"town.gemfs", "gemf"}, {"town.GeMf-1", "gemf"},
      {"y.gemf", "gemf"}, {"D.Gemf", "gemf"}, {"X", "gemf"},
  };
  for (const Case& c : cases) EXPECT_EQ(readextension(dir / c.name), c.ext) << c.name;
  // The spelling found for the first file is passed on, so the later files of the set carry it
  // too.
  EXPECT_EQ(splitfilename(dir / "X", 2, "GEMF"), dir / "X.GEMF-2");
}

TEST(Names, SameFileAndExistence) {
  TempDir dir;
  writetext(dir / "f", "x");
  EXPECT_TRUE(fileexists(dir / "f"));
  EXPECT_FALSE(fileexists(dir / "g"));
  // The two paths differ as text and still name one file. Equal names match even where no such
  // file exists.
  EXPECT_TRUE(samefile(dir / "f", dir.path + "/./f"));
  EXPECT_TRUE(samefile("no such", "no such"));
  EXPECT_FALSE(samefile(dir / "f", dir / "g"));
}

// The last extension of the last path part decides, and it may go on after "gemf": "city.gemfs"
// passes, "city.gemf.db" and "maps.gemf/city" do not.
TEST(IsGemfName, ExtensionBeginsWithGemfInAnyCase) {
  struct Case {
    const char* name;
    bool gemf;
  } cases[] = {{"city.gemf", true},       {"city.GEMF", true},        {"city.GeMf", true},
               {"city.gemfs", true},      {"a.b.gemf", true},         {"city.sqlitedb", false},
               {"city", false},           {"city.gem", false},        {"city.gemf.db", false},
               {"maps.gemf/city", false}, {"maps.d/city.gemf", true}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(isgemfname(c.name), c.gemf) << c.name;
}

}  // namespace
