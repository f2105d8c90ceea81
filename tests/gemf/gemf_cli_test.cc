// gemf's command line end to end (the built program): every refusal says what is wrong on standard
// error, ends with its status and writes nothing; help and version go to standard output; and no
// run waits on standard input, even a pipe that is never closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testsupport.h"

namespace {

const std::string GEMF = GEMF_PATH;

Bytes smallmap(uint32_t tag) {
  GemfBuild b;
  b.ranges = {{2, 0, 1, 0, 1}};
  b.tiles = tilearea(2, 0, 1, 0, 1, tag);
  return buildgemf(b);
}

// A folder with maps a.gemf and b.gemf, an earlier output out.gemf, a folder sub and a symbolic
// link link.gemf to a.gemf.
struct Workspace {
  TempDir dir;
  Workspace() {
    writefile(dir / "a.gemf", smallmap(1));
    writefile(dir / "b.gemf", smallmap(2));
    writetext(dir / "out.gemf", "an earlier output");
    EXPECT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    EXPECT_EQ(symlink("a.gemf", (dir / "link.gemf").c_str()), 0);
  }
};

struct Refusal {
  std::vector<std::string> args;
  int status;
  std::vector<std::string> said;  // each on standard error
};

TEST(GemfCli, RefusalsSayWhyAndWriteNothing) {
  const std::string tryc = "Try 'gemf combine --help'.";
  const std::vector<Refusal> cases = {
      // Unknown options, anywhere on the line, in both forms.
      {{"combine", "a.gemf", "-o", "new.gemf", "--bogus"}, 2, {"--bogus", tryc}},
      {{"combine", "-x", "a.gemf", "-o", "new.gemf"}, 2, {"-x", tryc}},
      {{"--bogus=3", "info", "a.gemf"}, 2, {"--bogus=3", "Try 'gemf info --help'."}},
      {{"info", "a.gemf", "--json", "--jsonx"}, 2, {"--jsonx", "Try 'gemf info --help'."}},
      {{"frobnicate", "a.gemf"}, 2, {"frobnicate", "Try 'gemf --help'."}},
      // Missing or malformed values.
      {{"combine", "a.gemf", "-o"}, 2, {"--output", tryc}},
      {{"combine", "a.gemf", "--output="}, 2, {"--output", tryc}},
      {{"combine", "a.gemf", "-o", "new.gemf", "--density", "11"}, 2, {"--density", "0..10", tryc}},
      {{"combine", "a.gemf", "-o", "new.gemf", "--rounds=x"}, 2, {"--rounds", "whole number"}},
      {{"combine", "a.gemf", "-o", "new.gemf", "--exclude-zoom", "3,9-7"}, 2, {"--exclude-zoom"}},
      {{"combine", "a.gemf", "-o", "new.gemf", "--split-size", "3G"}, 2, {"--split-size"}},
      {{"combine", "a.gemf", "-o", "new.gemf", "--format", "tiff"}, 2, {"--format", "tiff"}},
      {{"combine", "a.gemf", "-o", "new.tiff"}, 2, {"new.tiff", "--format"}},
      {{"convert", "a.gemf", "new.gemf", "-j", "-1"}, 2, {"--threads"}},
      {{"serve", "a.gemf", "--port", "http"}, 2, {"--port", "Try 'gemf serve --help'."}},
      // Missing arguments.
      {{"combine", "-o", "new.gemf"}, 2, {"no input", tryc}},
      {{"combine", "a.gemf", "b.gemf"}, 2, {"--output", tryc}},
      {{"convert", "a.gemf"}, 2, {"OUT", "Try 'gemf convert --help'."}},
      {{"info"}, 2, {"MAP", "Try 'gemf info --help'."}},
      {{"convert", "a.gemf", "x.gemf", "y.gemf"}, 2, {"y.gemf"}},
      {{}, 2, {"Try 'gemf --help'."}},
      // An existing output without -f.
      {{"combine", "a.gemf", "b.gemf", "-o", "out.gemf"}, 4, {"out.gemf exists", "-f"}},
      {{"convert", "a.gemf", "out.gemf"}, 4, {"out.gemf exists"}},
      // The output named as an input, under any spelling, with or without -f.
      {{"combine", "a.gemf", "b.gemf", "-o", "a.gemf", "-f"}, 4, {"is the input a.gemf"}},
      {{"combine", "a.gemf", "b.gemf", "-f", "-o", "sub/../b.gemf"}, 4, {"is the input b.gemf"}},
      {{"combine", "a.gemf", "-f", "-o", "link.gemf"}, 4, {"is the input a.gemf"}},
      {{"convert", "./a.gemf", "a.gemf", "--force"}, 4, {"is the input ./a.gemf"}},
      {{"combine", "new.gemf-1", "a.gemf", "-o", "new.gemf"}, 4, {"is the input new.gemf-1"}},
      // A missing input, named.
      {{"combine", "a.gemf", "missing.gemf", "-o", "new.gemf"}, 3, {"missing.gemf", "no such"}},
      {{"combine", "--inputs-from", "nolist.txt", "-o", "new.gemf"}, 3, {"nolist.txt"}},
      {{"convert", "missing.mbtiles", "new.gemf"}, 3, {"missing.mbtiles"}},
      {{"info", "missing.gemf"}, 3, {"missing.gemf"}},
      {{"serve", "a.gemf", "missing.gemf"}, 3, {"missing.gemf"}},
  };
  for (const Refusal& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += " " + a;
    Workspace w;
    // new.gemf-1 names an input that does not exist: an output new.gemf would write it.
    std::set<std::string> before = filesin(w.dir.path);
    FileState earlier = filestate(w.dir / "out.gemf");
    RunResult r = runin(w.dir.path, GEMF, c.args, "", 20000);
    EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
    EXPECT_EQ(r.out, "") << line;
    for (const std::string& s : c.said) {
      EXPECT_NE(r.err.find(s), std::string::npos) << line << ": no '" << s << "' in\n" << r.err;
    }
    EXPECT_EQ(filesin(w.dir.path), before) << line;
    EXPECT_EQ(filesin(w.dir / "sub"), std::set<std::string>{}) << line;
    EXPECT_EQ(filestate(w.dir / "out.gemf"), earlier) << line;
  }
}

TEST(GemfCli, HelpAndVersionOnStandardOutput) {
  Workspace w;
  const std::vector<std::vector<std::string>> helps = {
      {"--help"},
      {"-h"},
      {"combine", "--help"},
      {"convert", "-h"},
      {"info", "--help"},
      {"serve", "--help"},
      {"combine", "a.gemf", "-o", "out.gemf", "--help"}};
  for (const std::vector<std::string>& h : helps) {
    RunResult r = runin(w.dir.path, GEMF, h, "", 20000);
    std::string usage = "\nUsage: gemf" + (h[0][0] == '-' ? std::string() : " " + h[0]) + " [";
    EXPECT_EQ(r.status, 0) << h[0];
    EXPECT_EQ(r.err, "") << h[0];
    EXPECT_NE(r.out.find(usage), std::string::npos) << h[0] << ":\n" << r.out;
    // Every help names the exit statuses.
    EXPECT_NE(r.out.find("5  partial"), std::string::npos) << h[0];
  }
  RunResult v = runin(w.dir.path, GEMF, {"--version"}, "", 20000);
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, std::string("gemf ") + TOOLS_VERSION + "\n");
  EXPECT_EQ(v.err, "");
  EXPECT_EQ(filestate(w.dir / "out.gemf").bytes,
            Bytes(std::begin("an earlier output"), std::end("an earlier output") - 1));
}

// Runs gemf in dir with standard input a pipe whose writing end this process holds open, and
// gives up after limitms. Returns the exit status, or -1 when the run had not ended by then.
int runwithopenpipe(const std::string& dir, const std::vector<std::string>& args, int limitms) {
  int fds[2];
  if (pipe(fds) != 0) return -2;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[0], 0);
    close(fds[0]);
    close(fds[1]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    if (chdir(dir.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[0]);
  int status = -1;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitms);
  while (std::chrono::steady_clock::now() < until) {
    int ws = 0;
    if (waitpid(pid, &ws, WNOHANG) == pid) {
      status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  close(fds[1]);
  return status;
}

TEST(GemfCli, NeverWaitsOnStandardInput) {
  Workspace w;
  const std::vector<std::pair<std::vector<std::string>, int>> runs = {
      {{"info", "a.gemf"}, 0},
      {{"info", "--json", "b.gemf"}, 0},
      {{"combine", "a.gemf", "-o", "out.gemf"}, 4},
      {{"combine", "a.gemf", "--bogus"}, 2},
      {{"info", "missing.gemf"}, 3},
      {{"--help"}, 0},
  };
  for (const auto& [words, status] : runs) {
    std::vector<std::string> args = {GEMF};
    args.insert(args.end(), words.begin(), words.end());
    EXPECT_EQ(runwithopenpipe(w.dir.path, args, 20000), status) << words[0] << " " << words[1];
  }
}

}  // namespace
