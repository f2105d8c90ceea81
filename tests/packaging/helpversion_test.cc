// --help and --version of both programs, run as a user would: the answer on standard output,
// status 0, no wait for Enter, nothing else of a run; every other argument keeps its old meaning.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace {

const std::string MAPMELD = MAPMELD_PATH;
const std::string MAPSIFT = MAPSIFT_PATH;

struct HeldRun {
  int status = -1;
  bool waited = false;  // still running when the time was up: it was waiting for Enter
  std::string out;
};

// Runs the program in cwd with a standard input that stays open and never sends a line, so any
// wait for Enter shows as a program that does not end. Bounded to a few seconds.
HeldRun runheld(const std::string& program, const std::vector<std::string>& args,
                const std::string& cwd) {
  HeldRun res;
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return res;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      res.waited = true;
      kill(pid, SIGKILL);
      break;
    }
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;  // the program closed its standard output: it has ended
    res.out.append(buf, static_cast<size_t>(n));
  }
  int st = 0;
  waitpid(pid, &st, 0);
  close(in[1]);
  close(out[0]);
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return res;
}

std::string firstline(const std::string& text) { return text.substr(0, text.find('\n')); }

std::vector<std::string> folder(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

struct Answer {
  std::string program;
  std::vector<std::string> args;  // after the program name
  std::string first;              // the expected first line of standard output
};

// Each answers at once, whatever else stands on the command line: no map is opened or converted,
// no log file made (the folder stays as it was), no wait.
TEST(HelpVersion, AnswersWithStatusZeroAndNoWait) {
  const std::string meldversion = std::string("Mapmeld ") + TOOLS_VERSION;
  const std::string siftversion = std::string("Mapsift ") + TOOLS_VERSION;
  const std::vector<Answer> cases = {
      {MAPMELD, {"--help"}, "Usage: Mapmeld MAP... [SWITCH...]"},
      {MAPMELD, {"--version"}, meldversion},
      {MAPMELD,
       {"city.gemf", "-l", "-ocombined.gemf", "--help"},
       "Usage: Mapmeld MAP... [SWITCH...]"},
      {MAPMELD, {"city.sqlitedb", "--version", "--help"}, meldversion},
      {MAPMELD, {"-p", "--help", "--version"}, "Usage: Mapmeld MAP... [SWITCH...]"},
      {MAPSIFT, {"--help"}, "Usage: Mapsift MAP.gemf [SWITCH...]"},
      {MAPSIFT, {"--version"}, siftversion},
      {MAPSIFT, {"city.gemf", "-l", "--version"}, siftversion},
      {MAPSIFT, {"missing.gemf", "--help"}, "Usage: Mapsift MAP.gemf [SWITCH...]"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writefile(dir / "city.gemf", Bytes{1, 2, 3});
    writefile(dir / "city.sqlitedb", Bytes{4, 5, 6});
    std::vector<std::string> args = {c.program};
    args.insert(args.end(), c.args.begin(), c.args.end());
    HeldRun r = runheld(c.program, args, dir.path);
    std::string what = c.program + " " + c.args.back();
    EXPECT_FALSE(r.waited) << what;
    EXPECT_EQ(r.status, 0) << what;
    EXPECT_EQ(firstline(r.out), c.first) << what;
    EXPECT_EQ(r.out.find("Press enter"), std::string::npos) << what;
    auto names = folder(dir.path);
    EXPECT_EQ(names.size(), 2u) << what << ": the run made files";
  }
}

// The version is the one line "NAME VERSION"; the help fits an 80-column terminal and ends its
// last line.
TEST(HelpVersion, WholeVersionAndHelpEnding) {
  TempDir dir;
  EXPECT_EQ(runheld(MAPMELD, {MAPMELD, "--version"}, dir.path).out,
            std::string("Mapmeld ") + TOOLS_VERSION + "\n");
  EXPECT_EQ(runheld(MAPSIFT, {MAPSIFT, "--version"}, dir.path).out,
            std::string("Mapsift ") + TOOLS_VERSION + "\n");
  for (const auto& p : {MAPMELD, MAPSIFT}) {
    std::string help = runheld(p, {p, "--help"}, dir.path).out;
    ASSERT_FALSE(help.empty());
    EXPECT_EQ(help.back(), '\n') << p;
    for (size_t at = 0, end; at < help.size(); at = end + 1) {
      end = help.find('\n', at);
      EXPECT_LE(end - at, 80u) << p << ": " << help.substr(at, end - at);
    }
  }
}

struct Unchanged {
  std::string program;
  std::vector<std::string> args;
  int status;
  std::string first;
};

// Only the whole arguments are new: near misses are switches as before, and a run without a map
// still shows the old usage text after its wait.
TEST(HelpVersion, OtherArgumentsKeepTheirMeaning) {
  const std::vector<Unchanged> cases = {
      {MAPMELD, {}, 1, "Usage "},
      {MAPMELD, {"-help"}, 1, "Usage "},
      {MAPMELD, {"--helpx"}, 1, "Usage "},
      {MAPMELD, {"--HELP", "-V"}, 1, "Usage "},
      {MAPSIFT, {}, 1, "Usage "},
      {MAPSIFT, {"--helpx"}, 1, "Cannot init blob files: --helpx"},
      {MAPSIFT, {"-version"}, 1, "Cannot init blob files: -version"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::vector<std::string> args = {c.program};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = runprogram(c.program, args, "", dir.path, 10000);
    std::string what = c.program + (c.args.empty() ? "" : " " + c.args[0]);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(firstline(r.out), c.first) << what;
    EXPECT_NE(r.out.find("Press enter\n"), std::string::npos) << what << ": no wait";
  }
}

// A help that cannot be written is not a success.
TEST(HelpVersion, UnwritableOutputFails) {
  for (const auto& p : {MAPMELD, MAPSIFT}) {
    pid_t pid = fork();
    if (pid == 0) {
      int full = open("/dev/full", O_WRONLY);
      if (full < 0) _exit(100);
      dup2(full, 1);
      execl(p.c_str(), p.c_str(), "--help", static_cast<char*>(nullptr));
      _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 100) GTEST_SKIP() << "no /dev/full";
    EXPECT_EQ(WEXITSTATUS(st), 4) << p;
  }
}

struct Documented {
  std::string program;
  std::string page;                   // the manual page's source, in the repository
  std::vector<std::string> switches;  // as the usage text lists them, with --help and --version
};

// The switches that head the entries of a help text: the first word of each line that begins
// with two blanks and "-", without a value name in capitals ("-oNAME" gives "-o").
std::vector<std::string> helpswitches(const std::string& help) {
  std::vector<std::string> found;
  size_t at = 0;
  while (at < help.size()) {
    size_t end = help.find('\n', at);
    if (end == std::string::npos) end = help.size();
    std::string line = help.substr(at, end - at);
    at = end + 1;
    if (line.rfind("  -", 0) != 0) continue;
    std::string word = line.substr(2, line.find_first_of(" ,", 2) - 2);
    while (word.size() > 2 && std::isupper(static_cast<unsigned char>(word.back())))
      word.pop_back();
    found.push_back(word);
  }
  return found;
}

// The switches that head the entries of a manual page: the first word after the font macro on
// the line that follows each ".TP", with its roff escapes undone ("\-l\-" gives "-l-").
std::vector<std::string> pageswitches(const std::string& page) {
  std::vector<std::string> found;
  for (size_t at = page.find("\n.TP\n"); at != std::string::npos;
       at = page.find("\n.TP\n", at + 1)) {
    size_t begin = at + 5, end = page.find('\n', begin);
    std::string line = page.substr(begin, end - begin);
    if (line.rfind(".B", 0) != 0) continue;
    size_t word = line.find(' ');
    if (word == std::string::npos) continue;
    std::string token = line.substr(word + 1, line.find(' ', word + 1) - word - 1), name;
    for (size_t i = 0; i < token.size(); i++) {
      if (token[i] == '\\' && i + 1 < token.size() && token[i + 1] == '-') continue;
      name += token[i];
    }
    found.push_back(name);
  }
  return found;
}

bool has(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Every switch that the usage text lists, and --help and --version, has an entry in the help and
// in the manual page, so the three cannot drift apart unnoticed.
TEST(HelpVersion, HelpAndManualPageListEverySwitch) {
  const std::vector<Documented> cases = {
      {MAPMELD,
       "combiner/Mapmeld.1",
       {"-o", "-z", "-a", "-r", "-s", "-l", "-l-", "-p", "-d", "--help", "--version"}},
      {MAPSIFT, "inspector/Mapsift.1", {"-l", "-l-", "-p", "-d", "-a", "--help", "--version"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto help = helpswitches(runheld(c.program, {c.program, "--help"}, dir.path).out);
    auto page = pageswitches(readtext(std::string(SOURCE_DIR) + "/" + c.page));
    for (const auto& s : c.switches) {
      EXPECT_TRUE(has(help, s)) << c.program << " --help lacks " << s;
      EXPECT_TRUE(has(page, s)) << c.page << " has no entry for " << s;
    }
  }
}

}  // namespace
