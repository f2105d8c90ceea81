// The log of a run: its sinks, the file it owns, and the end of the reports.
#include "core/run/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/run/console.h"
#include "tests/support/testsupport.h"

using namespace gemftools;

namespace {

TEST(Log, LinesGoToTheSinkOfTheMoment) {
  TempDir dir;
  Console console;
  Log log(console);
  testing::internal::CaptureStdout();
  log.printf("on stdout %d\n", 1);
  log.quiet();
  log.printf("dropped\n");
  log.own(std::fopen((dir / "first.txt").c_str(), "w"));
  log.printf("first %s\n", "file");
  // Owning a second file closes the first, whose lines are then complete on disk.
  log.own(std::fopen((dir / "second.txt").c_str(), "w"));
  EXPECT_EQ(readtext(dir / "first.txt"), "first file\n");
  log.printf("second\n");
  log.tostdout();
  EXPECT_EQ(readtext(dir / "second.txt"), "second\n");
  log.printf("back %s\n", "again");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "on stdout 1\nback again\n");
}

TEST(Log, TwoLogsOfTwoRunsKeepTheirOwnSinksAndLevels) {
  TempDir dir;
  Console console;
  Log a(console), b(console);
  a.own(std::fopen((dir / "a.txt").c_str(), "w"));
  b.own(std::fopen((dir / "b.txt").c_str(), "w"));
  a.setdumplevel(3);
  a.printf("a\n");
  b.printf("b\n");
  EXPECT_EQ(a.dumplevel(), 3);
  EXPECT_EQ(b.dumplevel(), 0);
  EXPECT_TRUE(a.closereports());
  EXPECT_TRUE(b.closereports());
  EXPECT_EQ(readtext(dir / "a.txt"), "a\n");
  EXPECT_EQ(readtext(dir / "b.txt"), "b\n");
  // After the end of the reports the log has no sink: nothing more is written anywhere.
  EXPECT_EQ(a.sink(), nullptr);
}

TEST(Log, ALostLineOfTheLogFileFailsTheRun) {
  FILE* full = std::fopen("/dev/full", "w");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  Console console;
  Log log(console);
  log.own(full);
  log.printf("%s\n", std::string(100000, 'x').c_str());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(log.closereports());
  // The reason is the system's (the failed write's, or an I/O error when it left none).
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Cannot write the log file: ", 0), 0u);
  // A log on standard output owns no file: nothing of it is lost.
  Log out(console);
  EXPECT_TRUE(out.closereports());
}

}  // namespace
