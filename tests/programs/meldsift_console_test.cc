// The console conventions of Mapmeld and Mapsift: the Enter wait, how a run ends early (message,
// prompt, wait, status), how it ends when its report is lost, and the usage texts.
#include "programs/meldsift_console.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "core/run/console.h"
#include "core/run/fault.h"
#include "core/run/log.h"
#include "programs/enter_wait.h"
#include "programs/exit_status.h"
#include "tests/support/testsupport.h"

using namespace gemftools;

namespace {

Console console;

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

TEST(WaitEnter, EndsAtTheFirstNewlineOrAtTheEndOfInput) {
  TempDir dir;
  writetext(dir / "in", "typed first\nnext");
  ASSERT_NE(std::freopen((dir / "in").c_str(), "r", stdin), nullptr);
  waitenter();
  EXPECT_EQ(std::getchar(), 'n');
  waitenter();  // runs into the end of input
  EXPECT_EQ(std::getchar(), EOF);
  writetext(dir / "empty", "");
  ASSERT_NE(std::freopen((dir / "empty").c_str(), "r", stdin), nullptr);
  waitenter();
  EXPECT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
}

TEST(FatalPaths, WaitThenReturnTheStatus) {
  // The end of a run on a fault of the library or on the driver's own end: its message and the
  // wait (which takes the line typed, and no more), or neither for a quiet end, and its status.
  struct Case {
    RunEnd end;
    int status;
    std::string out;
    int left;  // the first character left on standard input
  };
  const std::vector<Case> cases = {
      {readpastend("m", 356, 14), 3, "readblob, file m too short, requested 356+14\n. Press enter",
       'n'},
      {readchanged("m.gemf-1"), 3, "readblob, file m.gemf-1 changed while read\n. Press enter",
       'n'},
      {readnomemory(70000, 12), 3, "readblob, out of memory 70000 at 12. Press enter", 'n'},
      {mergenomemory(), 2, "Combine, out of memory. Press enter", 'n'},
      {RunEnd::quiet(5), 5, "", 'x'},
      {tilenomemory(70000, 17, -1, 2), 3, "sqltile, out of memory 70000 at 17,-1,2. Press enter\n",
       'n'},
      {tileslost("m.gemf-1", "m.gemf"), 4,
       "Cannot create m.gemf-1: tiles were left out, the map m.gemf is incomplete. Press enter\n",
       'n'},
      {lookupfailed(), 1, "", 'x'},
      {tileunreadable(), 1, "", 'x'},
      {RunEnd::pressenter(1), 1, "Press enter\n", 'n'},
      {RunEnd::afterwait(2, "No good input maps, press enter"), 2,
       "No good input maps, press enter", 'n'},
  };
  for (const Case& c : cases) {
    int status = -1;
    int left = 0;
    std::string out = withinput("x\nnext", [&] {
      status = endrun(c.end, console);
      left = std::getchar();
    });
    EXPECT_EQ(status, c.status) << c.out;
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(left, c.left) << c.out;
  }
  std::string out = withinput("", [] {
    pressenter(console);
    console.printf("after\n");
  });
  EXPECT_EQ(out, "Press enter\nafter\n");
}

TEST(Usage, TextsOfBothPrograms) {
  EXPECT_EQ(withinput("", [] { printmapsiftusage(console, "sift"); }),
            "Usage \n"
            "sift map.gemf [-switches]\n"
            "Displays info about GEMF map\n"
            "-l writes information about conversion to mapname_@.txt file.\n"
            "-l- runs quietly\n"
            "-p exit without pause.\n"
            "Mapsift beta.001 2011-10-07\n"
            "PS This program should be run in Win32 (or compatibility mode)!\n");
  EXPECT_EQ(withinput("", [] { printmapmeldusage(console, "meld"); }),
            "Usage \n"
            "meld map1 [map2] [map3...] [-switches]\n"
            "Combines .gemf (and Logus sqlitedb) maps into single GEMF map \n"
            "  (gemf maps are identified by their .GEMF extension, others are sqlite maps)\n"
            "-onewname.gemf sets the path and name for the outputfile\n"
            "-znn removes zoomlevel nn from map (gemf zoom level 0...19).\n"
            "-aApplication;Maptype Includes info for the gemf reading application.\n"
            "-rn n = number of rounds during empty removal, default = 5.\n"
            "-sn n = desired density of map (0..10 * 10%), default = 8.\n"
            "-l writes information about conversion to mapname_@.txt file.\n"
            "-l- runs quietly\n"
            "-p exit without pause.\n"
            "-d dump tile tbl data.\n"
            "Mapmeld beta.005 2011-10-30\n"
            "PS This program should be run in Win32 (or compatibility mode)!\n");
}

// A run whose reports went whole ends with its own status; one that lost a line of its log file
// ends with status 4.
TEST(FinishRun, ALostReportLineGivesStatusFour) {
  Log out(console);
  EXPECT_EQ(finishrun(out, EXIT_MAPS_LEFT_OUT), EXIT_MAPS_LEFT_OUT);
  FILE* full = std::fopen("/dev/full", "w");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  Log log(console);
  log.own(full);
  log.printf("%s\n", std::string(100000, 'x').c_str());
  testing::internal::CaptureStderr();
  EXPECT_EQ(finishrun(log, EXIT_OK), EXIT_WRITE);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Cannot write the log file: ", 0), 0u);
}

}  // namespace
