// Re-ranging one GEMF map into its temporary map, in process: the temporary map's name, its single
// source, its log lines, and each result code with its message and what it leaves on disk.
#include "combiner/gemfrerange.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "combiner/driver.h"
#include "core/format/limits.h"
#include "tests/support/settings.h"
#include "tests/support/testsupport.h"

using namespace gemftools;

namespace {

// The settings and the log of the runs in this file, as a program owns them.
TestRun run;

namespace fs = std::filesystem;

struct Reranged {
  int32_t result;
  std::string name;  // the name buffer afterwards
  std::string out;   // standard output
  std::string log;
};

Reranged rerange(const std::string& name, uint64_t splitlimit = SPLIT_LIMIT) {
  run.reset();
  LogCapture log(run.log);
  testing::internal::CaptureStdout();
  ConvertOutcome made = gemfrerange(run.options, run.log, name, splitlimit);
  EXPECT_FALSE(made.fault()) << made.fault().message;
  std::string out = testing::internal::GetCapturedStdout();
  return {resultnumber(made.result()), made.written() ? made.map() : name, out, log.text()};
}

GemfBuild twosources() {
  GemfBuild b;
  b.sources = {"First", "Second"};
  b.ranges = {{4, 0, 1, 0, 1, 0}, {4, 2, 3, 0, 1, 1}};
  for (uint32_t x = 0; x < 4; x++)
    for (uint32_t y = 0; y < 2; y++) b.tiles[{4, x, y}] = pngtile(10 * x + y);
  return b;
}

}  // namespace

TEST(GemfRerange, TemporaryMapBesideTheInputWithOneSource) {
  TempDir dir;
  fs::create_directory(dir / "maps.v2");
  GemfBuild b = twosources();
  writefile(dir / "maps.v2/base.old.gemf", buildgemf(b));
  Reranged r = rerange(dir / "maps.v2/base.old.gemf");
  ASSERT_EQ(r.result, 0) << r.out << r.log;
  EXPECT_EQ(r.name, dir / "maps.v2/base.old@.gemf");
  EXPECT_EQ(r.out, "");
  std::string temp = dir / "maps.v2/base.old@";
  EXPECT_EQ(r.log, "Making " + temp +
                       "\nZoom 4: 1(1) ranges, 4 tiles\nZoom 4: 1(1) ranges, 4 tiles\n"
                       "Gemf: 2 ranges, 8 tiles at 189\nDone map " +
                       temp + ": 2 ranges, 8 tiles, file size " +
                       std::to_string(fs::file_size(temp + ".gemf")) + "\n");
  ParsedMap m = parsegemf(temp);
  EXPECT_EQ(m.sources, std::vector<std::string>{"First"});
  ASSERT_EQ(m.ranges.size(), 2u);
  EXPECT_EQ(m.ranges[0].source, 0u);
  EXPECT_EQ(m.ranges[1].source, 0u);
  EXPECT_EQ(m.firsttile, b.tiles);
  EXPECT_EQ(m.headersize, 189u);
}

TEST(GemfRerange, ResultCodesAndWhatTheyLeave) {
  TempDir dir;
  GemfBuild good = twosources();
  Bytes bad = buildgemf(good);
  bad[3] = 3;  // version 3
  GemfBuild longprovider = good;
  longprovider.sources = {std::string(400, 'p')};
  writefile(dir / "bad.gemf", bad);
  writefile(dir / "long.gemf", buildgemf(longprovider));
  writefile(dir / "big.gemf", buildgemf(good));

  struct Case {
    std::string input;
    uint64_t splitlimit;
    int32_t result;
    std::string out;  // expected standard output, or a part of it
    std::string log;  // a part of the log
  };
  // 399 characters: it fits its buffer, but its temporary name with "@.gemf" would not.
  const std::string sub = dir / std::string(200, 'd');
  fs::create_directory(sub);
  const std::string longname = sub + "/" + std::string(NAME_SIZE - 7 - sub.size(), 'n') + ".gemf";
  const std::vector<Case> cases = {
      {dir / "missing.gemf", SPLIT_LIMIT, 1,
       "g1:cannot init rd blob files: " + (dir / "missing") + "\n", ""},
      {dir / "bad.gemf", SPLIT_LIMIT, 3, "Bad Gemf header\n", "Making " + (dir / "bad@") + "\n"},
      // The header of the temporary map must stay below the split limit, lowered here.
      {dir / "big.gemf", 100, 5, "", "Map header too big(189 bytes), reduce zooms or size!\n"},
      {dir / "long.gemf", SPLIT_LIMIT, 7, "does not fit in 399 characters", ""},
      {longname, SPLIT_LIMIT, 7, "g1:name too long: " + longname + "\n", ""},
  };
  for (const Case& c : cases) {
    Reranged r = rerange(c.input, c.splitlimit);
    EXPECT_EQ(r.result, c.result) << c.input;
    EXPECT_EQ(r.name, c.input) << "the name is left as it was";
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.input << "\n" << r.out;
    EXPECT_NE(r.log.find(c.log), std::string::npos) << c.input << "\n" << r.log;
    std::string temp = c.input.substr(0, c.input.size() - 5) + "@.gemf";
    // A failed conversion leaves no temporary map behind, not even an empty one.
    EXPECT_FALSE(exists(temp)) << temp;
  }
}
