// The values of gemf's options: zoom lists, sizes, list files, and the sameness of file names.
#include "gemf/option_values.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "tests/support/testsupport.h"

namespace {

using namespace gemftools;

TEST(OptionValues, ZoomLists) {
  struct Case {
    const char* text;
    std::vector<uint32_t> zooms;  // empty: refused
  };
  // Zooms come back sorted and without duplicates: "5-7,6,0" gives 0, 5, 6, 7. 32 is the highest
  // zoom taken. 4294967299 is 2^32 + 3, so a parser that let 32 bits wrap would take it for zoom
  // 3.
  const std::vector<Case> cases = {
      {"3", {3}},         {"3,5-7", {3, 5, 6, 7}},
      {"7-5", {}},        {"5-7,6,0", {0, 5, 6, 7}},
      {"32", {32}},       {"33", {}},
      {"0-33", {}},       {"", {}},
      {"3,", {}},         {",3", {}},
      {"3-", {}},         {"-3", {}},
      {"a", {}},          {"3 ,4", {}},
      {"4294967299", {}}, {"1-1", {1}},
  };
  for (const Case& c : cases) {
    Parsed<std::vector<uint32_t>> got = parsezoomlist(c.text);
    // No valid list is empty, so an empty expectation can stand for refusal, which needs both a
    // missing value and a message.
    if (c.zooms.empty()) {
      EXPECT_FALSE(got.value) << c.text;
      EXPECT_FALSE(got.error.empty()) << c.text;
    } else {
      ASSERT_TRUE(got.value) << c.text << ": " << got.error;
      EXPECT_EQ(*got.value, c.zooms) << c.text;
    }
  }
}

TEST(OptionValues, Sizes) {
  struct Case {
    const char* text;
    uint64_t bytes;  // 0: refused
  };
  // K, M and G count in thousands, KiB and GiB in 1024s: 64K is 64000, 64KiB is 65536. The limit
  // itself passes and one byte more fails; 2GiB is 2147483648, also above it. The last number
  // overflows 64 bits even before its suffix is applied.
  const std::vector<Case> cases = {
      {"1", 1},
      {"1500000", 1500000},
      {"64K", 64000},
      {"64KiB", 65536},
      {"700M", 700000000},
      {"2G", 2000000000},
      {"1GiB", 1073741824},
      {"2000000000", 2000000000},
      {"2000000001", 0},
      {"2GiB", 0},
      {"0", 0},
      {"0K", 0},
      {"", 0},
      {"K", 0},
      {"1.5G", 0},
      {"-1", 0},
      {"12k", 0},
      {"99999999999999999999G", 0},
  };
  for (const Case& c : cases) {
    Parsed<uint64_t> got = parsesize(c.text, MAX_SPLIT_SIZE);
    // Zero can mark a refusal because a size of zero is itself refused.
    if (c.bytes == 0) {
      EXPECT_FALSE(got.value) << c.text;
    } else {
      ASSERT_TRUE(got.value) << c.text << ": " << got.error;
      EXPECT_EQ(*got.value, c.bytes) << c.text;
    }
  }
}

TEST(OptionValues, SameFileUnderAnySpelling) {
  TempDir dir;
  // Both files hold the same text, so equal contents must not make them the same file.
  writetext(dir / "a.gemf", "x");
  writetext(dir / "b.gemf", "x");
  // The folder has to exist, or the system could not resolve "sub/../a.gemf".
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink((dir / "a.gemf").c_str(), (dir / "link.gemf").c_str()), 0);
  ASSERT_EQ(link((dir / "a.gemf").c_str(), (dir / "hard.gemf").c_str()), 0);
  EXPECT_TRUE(samefileorname(dir / "a.gemf", dir / "sub/../a.gemf"));
  EXPECT_TRUE(samefileorname(dir / "a.gemf", dir.path + "/./a.gemf"));
  EXPECT_TRUE(samefileorname(dir / "a.gemf", dir / "link.gemf"));
  EXPECT_TRUE(samefileorname(dir / "a.gemf", dir / "hard.gemf"));
  EXPECT_FALSE(samefileorname(dir / "a.gemf", dir / "b.gemf"));
  // Names of files that do not exist (yet) compare as normalised paths, through symbolic links of
  // the folders that exist.
  ASSERT_EQ(symlink((dir / "sub").c_str(), (dir / "sublink").c_str()), 0);
  // Neither name exists, so there is no inode to compare; the match has to come from resolving
  // sublink to sub.
  EXPECT_TRUE(samefileorname(dir / "sub/new.gemf", dir / "sublink/new.gemf"));
  EXPECT_TRUE(samefileorname(dir / "new.gemf", dir / "sub/../new.gemf"));
  EXPECT_FALSE(samefileorname(dir / "new.gemf", dir / "sub/new.gemf"));
}

TEST(OptionValues, NameLists) {
  TempDir dir;
  // The list mixes a CRLF ending, an empty line, a name with a space and a last line without a
  // newline.
  writetext(dir / "list", "a.gemf\r\n\nb dir/c.mbtiles\nlast");
  Parsed<std::vector<std::string>> got = readnamelist(dir / "list");
  ASSERT_TRUE(got.value);
  EXPECT_EQ(*got.value, (std::vector<std::string>{"a.gemf", "b dir/c.mbtiles", "last"}));
  Parsed<std::vector<std::string>> none = readnamelist(dir / "missing");
  EXPECT_FALSE(none.value);
  // The message has to name the list that could not be read.
  EXPECT_NE(none.error.find("missing"), std::string::npos);
}

}  // namespace
