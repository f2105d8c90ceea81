// The switch parser and the log file.
#include "core/run/options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/run/console.h"
#include "programs/enter_wait.h"
#include "tests/support/settings.h"
#include "tests/support/testsupport.h"

using namespace gemftools;

namespace {

// Each test hands a command line to parseswitches() and then compares the settings, the log's sink
// and what was printed. The console, log and options objects are shared by the tests, so one
// call's leftovers reach the next unless the parser resets them. parse() is the usual way in: it
// captures stdout around the call and keeps the number of maps. The LogFile tests work in a
// temporary folder, because log names are relative, and close the log before they read it back.
struct Parsed {
  size_t maps;
  std::string out;  // what the parser printed on stdout
};

// The settings and the log that the parser fills, as a run owns them. Every parse() starts from
// the previous state, as a second call in one process would.
Console console;
// Declared after console because its constructor takes it; objects in one file are initialized in
// the order they are declared.
Log log(console);
ToolOptions options;

Parsed parse(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  // The pointers refer to the strings in args and hold while that vector lives. No null pointer
  // closes the list, so the count passed to the parser is its only bound.
  for (const auto& a : args) argv.push_back(a.c_str());
  testing::internal::CaptureStdout();
  size_t n = parseswitches(static_cast<int>(argv.size()), argv.data(), options, log).size();
  return Parsed{n, testing::internal::GetCapturedStdout()};
}

// Closes a log file the last parse opened.
void closelog() { log.tostdout(); }

// What f() prints on stdout while standard input holds input.
template <class F>
std::string withinput(const std::string& input, F f) {
  return runhere(
             [&] {
               f();
               return 0;
             },
             input)
      .out;
}

// Lists the switched-off levels in rising order, whatever the order of the switches: "-z19", "-z5"
// gives {5, 19}.
std::vector<int> zoomsoff() {
  std::vector<int> z;
  for (int i = 0; i < ZOOM_LEVELS; i++)
    if (options.zoomoff[i] != 0) z.push_back(i);
  return z;
}

// One command line with the state expected after it. The row without arguments states the
// defaults: dump level 0, pause 1, 5 rounds, density 8.
struct SwitchCase {
  std::vector<std::string> args;  // after the program name
  size_t maps;
  int32_t dumplevel, pause, rounds, density;
  std::vector<int> zooms;
  std::string apptext, outname, out;
};

// The maps come back in their order on the command line, switches between them or not.
TEST(ParseSwitches, MapsInTheirOrder) {
  // The program name is not a map. The parser is called directly here because parse() returns just
  // the count of maps, not their names.
  const char* argv[] = {"Mapmeld", "a.gemf", "-p", "-oout", "b.sqlitedb", "-l-", "c.mbtiles"};
  EXPECT_EQ(parseswitches(7, argv, options, log),
            (std::vector<std::string>{"a.gemf", "b.sqlitedb", "c.mbtiles"}));
}

TEST(ParseSwitches, TableOfSwitches) {
  // Each -a text is stored between "<" and ">", and all of them together may reach 399 characters:
  // 397 + 2 fits, 398 + 2 does not and the switch is refused whole.
  const std::string t397(397, 'q'), t398(398, 'q'), t390(390, 'w');
  const std::vector<SwitchCase> cases = {
      {{}, 0, 0, 1, 5, 8, {}, "", "", ""},
      {{"map.gemf", "other"}, 2, 0, 1, 5, 8, {}, "", "", ""},
      {{"-s15"}, 0, 0, 1, 5, 10, {}, "", "", ""},
      {{"-s-3"}, 0, 0, 1, 5, 0, {}, "", "", ""},
      {{"-sx"}, 0, 0, 1, 5, 0, {}, "", "", ""},
      {{"-s"}, 0, 0, 1, 5, 0, {}, "", "", ""},
      {{"-s7", "-s 4"}, 0, 0, 1, 5, 4, {}, "", "", ""},
      {{"-r-1"}, 0, 0, 1, 0, 8, {}, "", "", ""},
      {{"-r12"}, 0, 0, 1, 12, 8, {}, "", "", ""},
      {{"-z20", "-z-1"}, 0, 0, 1, 5, 8, {}, "", "", ""},
      {{"-z"}, 0, 0, 1, 5, 8, {0}, "", "", ""},
      {{"-z19", "-z5", "-z5x"}, 0, 0, 1, 5, 8, {5, 19}, "", "", ""},
      {{"-d"}, 0, 1, 1, 5, 8, {}, "", "", ""},
      {{"-d3"}, 0, 3, 1, 5, 8, {}, "", "", ""},
      {{"-d3", "-d0"}, 0, 0, 1, 5, 8, {}, "", "", ""},
      {{"-d3", "-d"}, 0, 1, 1, 5, 8, {}, "", "", ""},
      {{"-d-2"}, 0, -2, 1, 5, 8, {}, "", "", ""},
      {{"-dx"}, 0, 0, 1, 5, 8, {}, "", "", ""},
      {{"-p", "m"}, 1, 0, 0, 5, 8, {}, "", "", ""},
      {{"-aLocus", "x", "-aRaster"}, 1, 0, 1, 5, 8, {}, "<Locus><Raster>", "", ""},
      {{"-a" + t397}, 0, 0, 1, 5, 8, {}, "<" + t397 + ">", "", ""},
      {{"-a" + t398}, 0, 0, 1, 5, 8, {}, "", "", "switch -a" + t398 + " ignored\n"},
      // 392 characters already there: 7 more are taken, 8 refused.
      {{"-a" + t390, "-abcdefg", "-abcdef"},
       0,
       0,
       1,
       5,
       8,
       {},
       "<" + t390 + "><bcdef>",
       "",
       "switch -abcdefg ignored\n"},
      {{"-a"}, 0, 0, 1, 5, 8, {}, "<>", "", ""},
      {{"-oout.gemf"}, 0, 0, 1, 5, 8, {}, "", "out.gemf", ""},
      {{"-oa", "-ob"}, 0, 0, 1, 5, 8, {}, "", "b", ""},
      // Unknown letters, case, "-" alone: no effect, no message, not maps. An empty argument is
      // one.
      {{"-", "-x", "-P", "-S3", "-D", ""}, 1, 0, 1, 5, 8, {}, "", "", ""},
  };
  // Numbers are read up to the first other character, and none at all counts as 0: "-z5x" is 5 and
  // "-sx" is 0. Density is clamped to 0..10 ("-s15" gives 10), negative rounds become 0, and a
  // zoom outside the levels, such as 20 or -1, changes nothing. A bare "-d" is the exception and
  // means 1.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"prog"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    Parsed p = parse(args);
    EXPECT_EQ(p.maps, c.maps) << label;
    EXPECT_EQ(log.dumplevel(), c.dumplevel) << label;
    EXPECT_EQ(options.pause, c.pause) << label;
    EXPECT_EQ(options.rounds, c.rounds) << label;
    EXPECT_EQ(options.density, c.density) << label;
    EXPECT_EQ(zoomsoff(), c.zooms) << label;
    EXPECT_EQ(std::string(options.apptext), c.apptext) << label;
    EXPECT_EQ(std::string(options.outname), c.outname) << label;
    EXPECT_EQ(p.out, c.out) << label;
    EXPECT_EQ(log.sink(), stdout) << label;
  }
}

TEST(ParseSwitches, ResetsEverySettingOnEachCall) {
  // Moves each setting checked below away from its default, so a value that survives into the
  // second call shows up.
  parse({"prog", "-d5", "-p", "-r1", "-s2", "-z3", "-aA", "-oO", "-l-"});
  EXPECT_EQ(log.sink(), nullptr);
  parse({"prog"});
  EXPECT_EQ(log.dumplevel(), 0);
  EXPECT_EQ(options.pause, 1);
  EXPECT_EQ(options.rounds, 5);
  EXPECT_EQ(options.density, 8);
  EXPECT_TRUE(zoomsoff().empty());
  EXPECT_STREQ(options.apptext, "");
  EXPECT_STREQ(options.outname, "");
  EXPECT_EQ(log.sink(), stdout);
}

// 399 characters are taken and 400 refused. outnametoolong tells a refused name from one that was
// not given, since outname is empty in both cases; the next call clears it.
TEST(ParseSwitches, OutputNameTooLongIsRefusedNotCut) {
  std::string longname(400, 'n');
  Parsed p = parse({"prog", "-o" + longname});
  EXPECT_STREQ(options.outname, "");
  EXPECT_TRUE(options.outnametoolong);
  EXPECT_EQ(p.out, "switch -o" + longname + " ignored\n");
  parse({"prog", "-o" + std::string(399, 'n')});
  EXPECT_EQ(std::string(options.outname), std::string(399, 'n'));
  EXPECT_FALSE(options.outnametoolong);
}

// Runs the parser with the current directory set to a fresh folder.
class LogFile : public testing::Test {
 protected:
  void SetUp() override {
    // The old folder is saved before the change. If either step fails, the fatal assertion keeps
    // the test body from running in the wrong folder.
    ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    ASSERT_EQ(chdir(dir_.path.c_str()), 0);
  }
  // Runs after a failed test as well, so no open log reaches the next one. The process leaves the
  // temporary folder before dir_ is destroyed.
  void TearDown() override {
    closelog();
    EXPECT_EQ(chdir(cwd_), 0);
  }
  TempDir dir_;
  char cwd_[4096] = {};
};

// The first argument names the log even when it is a switch, and "-L" gives the name directly. The
// cut is at the last dot of the whole string, folders included: "sub.d/city" becomes "sub", and
// "..\\maps\\city" becomes ".".
TEST_F(LogFile, NamedAfterTheFirstArgumentCutAtItsLastDot) {
  struct Case {
    std::vector<std::string> args;
    std::string logname;
  };
  // Needed for "maps/city_@.txt" alone; on this platform a backslash is an ordinary character of a
  // file name.
  ASSERT_EQ(mkdir("maps", 0755), 0);
  const std::vector<Case> cases = {
      {{"prog", "C:\\maps\\city.north.gemf", "-l"}, "C:\\maps\\city.north_@.txt"},
      {{"prog", "..\\maps\\city", "-l"}, "._@.txt"},
      {{"prog", "sub.d/city", "-l"}, "sub_@.txt"},
      {{"prog", "maps/city.gemf", "-l"}, "maps/city_@.txt"},
      {{"prog", "city", "-p", "-lfoo"}, "city_@.txt"},
      {{"prog", "-Lrun1", "m.gemf", "-l"}, "run1_@.txt"},
      {{"prog", "-Lrun.2.x", "-l"}, "run.2_@.txt"},
      {{"prog", "-l", "m.gemf"}, "-l_@.txt"},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.out, "") << c.logname;
    ASSERT_NE(log.sink(), nullptr) << c.logname;
    EXPECT_NE(log.sink(), stdout) << c.logname;
    log.printf("line %d\n", 2);
    // Closing writes out what is buffered, so the file is complete when it is read.
    closelog();
    std::string expect;
    for (const auto& a : c.args) expect += a + " ";
    // A log opens with the arguments, each followed by a space, and a line end.
    EXPECT_EQ(readtext(c.logname), expect + "\nline 2\n") << c.logname;
  }
}

TEST_F(LogFile, LastOfDashLAndDashLMinusDecides) {
  // "-l-x" counts as "-l-". The file opened for "-l" keeps its first line, while later output is
  // dropped.
  parse({"prog", "a.gemf", "-l", "-l-x"});
  EXPECT_EQ(log.sink(), nullptr);
  log.printf("dropped\n");
  closelog();
  EXPECT_EQ(readtext("a_@.txt"), "prog a.gemf -l -l-x \n");

  parse({"prog", "b.gemf", "-l-", "-l"});
  ASSERT_NE(log.sink(), nullptr);
  EXPECT_NE(log.sink(), stdout);
}

TEST_F(LogFile, QuietLogStillShowsConsoleMessages) {
  // With standard input at its end, pressenter() returns instead of waiting for a key.
  ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
  std::string arg = "-a" + std::string(398, 'q');
  testing::internal::CaptureStdout();
  // The capture has to cover the log line and the prompt too, so parse(), which ends its capture
  // on return, does not fit here.
  const char* argv[] = {"prog", "m.gemf", "-l-", arg.c_str()};
  parseswitches(4, argv, options, log);
  log.printf("not shown\n");
  pressenter(console);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "switch " + arg + " ignored\nPress enter\n");
  EXPECT_FALSE(exists("m_@.txt"));
}

TEST_F(LogFile, NameThatCannotBeOpenedOrDoesNotFitLeavesNoLog) {
  // A folder that already has the log's name makes opening the file fail.
  ASSERT_EQ(mkdir("dir_@.txt", 0755), 0);
  Parsed p = parse({"prog", "dir.gemf", "-l"});
  EXPECT_EQ(p.out, "Cannot open log file: dir_@.txt\n");
  EXPECT_EQ(log.sink(), nullptr);

  // 393 characters and "_@.txt" make 399: taken. One more does not fit the name buffer. (Folders
  // keep each part of the name within what the file system allows.)
  std::string dirs =
      std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(100, 'c');
  // mkdir() creates one level at a time, so the prefixes of 100, 201 and 302 characters are made
  // in turn.
  ASSERT_EQ(mkdir(dirs.substr(0, 100).c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dirs.substr(0, 201).c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dirs.c_str(), 0755), 0);
  std::string fits = dirs + "/" + std::string(90, 'f'), toolong = dirs + "/" + std::string(91, 'g');
  ASSERT_EQ(fits.size(), 393u);
  p = parse({"prog", fits, "-l"});
  EXPECT_EQ(p.out, "");
  EXPECT_NE(log.sink(), nullptr);
  closelog();
  EXPECT_TRUE(exists(fits + "_@.txt"));
  // The extension is cut before the length counts: 302 + 1 + 91 = 394 characters remain, and
  // "_@.txt" makes 400.
  p = parse({"prog", toolong + ".gemf", "-l"});
  EXPECT_EQ(p.out, "Cannot open log file: " + toolong + "_@.txt\n");
  EXPECT_EQ(log.sink(), nullptr);
  EXPECT_FALSE(exists(toolong + "_@.txt"));
}

}  // namespace
