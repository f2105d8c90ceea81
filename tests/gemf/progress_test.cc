// The progress bar: its line as a function of counts and times, and that it draws only on a
// terminal and never when quiet.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "gemf/terminal_progress.h"

namespace {

using gemftools::formatprogress;
using gemftools::ProgressCounts;

TEST(ProgressLine, CountsRateAndTimeLeft) {
  struct Case {
    ProgressCounts counts;
    size_t width;
    std::string line;
  };
  const std::vector<Case> cases = {
      // Half of the bytes in 2 s: 1 MB/s, 2 s left; the bar follows the bytes, not the items.
      {{10, 100, 1000000, 2000000, 2.0},
       200,
       "copying [##########          ]  50% 10/100 tiles 1.0 MB/2.0 MB 500.0 kB/s 0:02 left"},
      // Without a byte total the items give the fraction.
      {{250, 1000, 5000, 0, 10.0},
       200,
       "copying [#####               ]  25% 250/1,000 tiles 5.0 kB 500 B/s 0:30 left"},
      // Too early for a rate.
      {{1, 4, 10, 40, 0.1}, 200, "copying [#####               ]  25% 1/4 tiles 10 B/40 B"},
      // No totals: no bar and no time left.
      {{1234567, 0, 3000000000, 0, 3.0}, 200, "copying 1,234,567 tiles 3.0 GB 1.0 GB/s"},
      // Done: no time left; long runs count hours.
      {{8, 8, 80, 80, 4000.0},
       200,
       "copying [####################] 100% 8/8 tiles 80 B/80 B 0 B/s"},
      {{1, 3, 0, 0, 3600.0},
       200,
       "copying [######              ]  33% 1/3 tiles 0 B 0 B/s 2:00:00 left"},
      // Cut to the width.
      {{10, 100, 1000000, 2000000, 2.0}, 12, "copying [###"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatprogress("copying", c.counts, c.width), c.line);
}

std::string readall(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  int ch;
  while ((ch = std::fgetc(f)) != EOF) out += static_cast<char>(ch);
  return out;
}

void work(gemftools::Progress& p) {
  p.begin("copying tiles", 1000, 1000000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&p] {
      for (int i = 0; i < 250; i++) {
        p.advance(1, 1000);
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  p.end();
}

TEST(ProgressBar, NothingDrawnWhenNotATerminalOrQuiet) {
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  work(*gemftools::makeprogress(file, false));
  EXPECT_EQ(readall(file), "");
  std::fclose(file);

  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  FILE* terminal = fdopen(slave, "w");
  ASSERT_NE(terminal, nullptr);
  work(*gemftools::makeprogress(terminal, true));
  std::fflush(terminal);
  char buf[256];
  fcntl(master, F_SETFL, O_NONBLOCK);
  EXPECT_LE(read(master, buf, sizeof buf), 0) << "quiet drew on the terminal";

  // On a terminal without --quiet the bar is drawn and erased at the end.
  work(*gemftools::makeprogress(terminal, false));
  std::fflush(terminal);
  std::string drawn;
  ssize_t n;
  while ((n = read(master, buf, sizeof buf)) > 0) drawn.append(buf, static_cast<size_t>(n));
  EXPECT_NE(drawn.find("copying tiles ["), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("tiles"), std::string::npos);
  EXPECT_EQ(drawn.substr(drawn.size() - 4), "\r\033[K");
  std::fclose(terminal);
  close(master);
}

}  // namespace
