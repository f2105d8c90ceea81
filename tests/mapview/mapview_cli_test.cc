// The Mapview program as a user runs it: its usage, --help and --version, its failures and exit
// statuses, the address it prints (a free port when the default one is taken), and Ctrl-C.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "mapview/cmdline.h"
#include "tests/support/testsupport.h"

using namespace gemftools;

namespace {

// Runs the built Mapview binary as a separate process and checks it from outside, through its
// output, exit status and HTTP replies. Runs that end by themselves go through runprogram. Those
// that serve maps are held by Running: waitfor has to see the printed address before a client
// connects, and stop then ends the program and gives its status. TakenPort holds a loopback port,
// either to be in Mapview's way or to learn a free number for it. Both structs own descriptors,
// and Running its child too, so neither can be copied.
const std::string REAL = std::string(REAL_FIXTURES) + "/testzoom4.gemf";

// A listening socket on a loopback port (0: any free one), closed at the end.
struct TakenPort {
  explicit TakenPort(int want) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(want));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0) {
      // With want 0 the kernel picks the port at bind, so the number has to be read back from the
      // socket.
      socklen_t len = sizeof a;
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
    }
  }
  ~TakenPort() { ::close(fd); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  int fd = -1;
  int port = -1;  // -1 when another program holds the port already
};

// Mapview running in the background with its standard output on a pipe.
struct Running {
  explicit Running(const std::vector<std::string>& args) {
    int ends[2];
    // Without a pipe nothing is started: pid and fd stay -1 and the destructor has nothing to do.
    if (pipe(ends) != 0) return;
    pid = fork();
    if (pid == 0) {
      // Only standard output goes to the pipe; standard error stays the test's own, so its text
      // never reaches out.
      dup2(ends[1], 1);
      ::close(ends[0]);
      ::close(ends[1]);
      std::vector<char*> argv;
      std::string program = MAPVIEW_PATH;
      argv.push_back(program.data());
      // execv wants writable char pointers, and args is const. The pointers in argv lead into
      // program and copy, which must both live until the call.
      std::vector<std::string> copy = args;
      for (std::string& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      // Reached only when execv fails. _exit leaves at once, so the child doesn't run the test
      // program's exit handlers or flush its copied buffers.
      _exit(127);
    }
    ::close(ends[1]);
    // The parent keeps the read end alone. Were its write end still open, read would never report
    // the end of the output after the child exits.
    fd = ends[0];
  }
  ~Running() {
    // After stop has reaped the child pid is -1, and kill with -1 would signal every process the
    // user may reach.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (fd >= 0) ::close(fd);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // Reads output until it matches the pattern (at most 10 seconds); returns the first group.
  std::string waitfor(const std::regex& pattern) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::smatch m;
    while (std::chrono::steady_clock::now() < until) {
      if (std::regex_search(out, m, pattern)) return m.size() > 1 ? m[1].str() : m[0].str();
      // The short poll brings the loop back to its deadline when the child is silent. Text read
      // earlier stays in out and is searched again, so a match may span two reads.
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return {};
  }
  // Sends the signal and waits (at most 10 seconds) for the exit status.
  int stop(int sig) {
    kill(pid, sig);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        // Once reaped, the number may be given to another process, so the destructor must not use
        // it.
        pid = -1;
        // Called for what it appends to out, not for its result: tests look there for the last
        // lines printed.
        waitfor(std::regex("$^"));  // the rest of the output
        // A death by signal is told apart from an exit as shells do it: SIGINT, 2, gives 130, so a
        // 0 shows that the program ended by itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The child is still running and pid still set, so the destructor kills it.
    return -1;
  }

  pid_t pid = -1;
  int fd = -1;
  std::string out;
};

TEST(MapviewProgram, MessagesAndExitStatuses) {
  TempDir dir;
  Bytes bad = buildgemf(GemfBuild{{"x"}, {}, {}, false, false});
  bad[3] = 3;  // version 3
  writefile(dir / "bad.gemf", bad);
  // Stays in scope for the whole table, because the last case needs the port occupied when Mapview
  // starts.
  TakenPort taken(0);
  ASSERT_GT(taken.port, 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;  // a line the output holds
    bool waits;          // ends with "Press enter"
  };
  // Status 1 goes with bad arguments, 2 with a map that can't be opened, 5 with a port that can't
  // be had. One missing map fails the run even after a good one.
  const Case cases[] = {
      {{}, 1, "Usage \n", true},
      {{"--help"}, 0, "-tnnnn TCP port to listen on", false},
      {{REAL, "--help"}, 0, "--help shows this text", false},
      {{"--version"}, 0, "Mapview ", false},
      {{dir / "missing.gemf"}, 2, "Cannot open map: " + dir / "missing.gemf\n", true},
      {{dir / "bad.gemf"}, 2, "Bad Gemf header: " + dir / "bad.gemf\n", true},
      {{REAL, dir / "missing.gemf"}, 2, "Cannot open map:", true},
      {{REAL, "-t0"}, 1, "Bad port in -t0 (1 to 65535)\n", true},
      {{REAL, "-t65536"}, 1, "Bad port in -t65536", true},
      {{REAL, "-t+80"}, 1, "Bad port in -t+80", true},
      {{REAL, "-t"}, 1, "Bad port in -t ", true},
      {{REAL, "-j0"}, 1, "Bad thread count in -j0", true},
      {{REAL, "-jx"}, 1, "Bad thread count in -jx", true},
      {{REAL, "-b"}, 1, "No address in -b\n", true},
      {{REAL, "-cx"}, 1, "No value after -c in -cx\n", true},
      {{REAL, "-t" + std::to_string(taken.port)},
       5,
       "Cannot listen on 127.0.0.1:" + std::to_string(taken.port) + "\n",
       true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {MAPVIEW_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = runprogram(MAPVIEW_PATH, argv, "", "", 20000);
    std::string what = c.args.empty() ? "(none)" : c.args.back();
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.out;
    EXPECT_NE(r.out.find(c.output), std::string::npos) << what << "\n" << r.out;
    // "Press enter" and its newline are 12 characters. The size is checked first because a shorter
    // output would make the subtraction wrap and substr throw.
    bool waits = r.out.size() >= 12 && r.out.substr(r.out.size() - 12) == "Press enter\n";
    EXPECT_EQ(waits, c.waits) << what << "\n" << r.out;
  }
  // A waiting failure ends at Enter, not only at the end of the input.
  RunResult r = runprogram(MAPVIEW_PATH, {MAPVIEW_PATH, dir / "missing.gemf"}, "\n", "", 20000);
  EXPECT_EQ(r.status, 2);
}

TEST(MapviewProgram, ServesUntilCtrlC) {
  TakenPort taken(0);
  ASSERT_GT(taken.port, 0);
  int port = taken.port;
  ::close(taken.fd);  // free again: Mapview takes it
  // The descriptor number is free for reuse, perhaps by the pipe in Running, and the destructor of
  // taken must not close that.
  taken.fd = -1;
  Running mv({REAL, "-p", "-t" + std::to_string(port)});
  std::string address =
      mv.waitfor(std::regex("Open (http://127\\.0\\.0\\.1:[0-9]+/) in a web browser"));
  EXPECT_EQ(address, "http://127.0.0.1:" + std::to_string(port) + "/") << mv.out;
  // out holds what was read up to the address, so this line and the map's must come no later than
  // that read.
  EXPECT_NE(mv.out.find("switch -p ignored\n"), std::string::npos);
  EXPECT_NE(mv.out.find("map 0: " + REAL + ", provider cb-enrl, 1 ranges, 12 tiles"),
            std::string::npos);
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/maps/0/4/2/5");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));  // only with -c
  EXPECT_EQ(mv.stop(SIGINT), 0);
  EXPECT_NE(mv.out.find("Stopped.\n"), std::string::npos) << mv.out;
}

TEST(MapviewProgram, TakesAFreePortWhenTheDefaultIsTaken) {
  TakenPort taken(DEFAULT_PORT);  // -1 when another program has it: taken all the same
  Running mv({REAL});
  std::string port =
      mv.waitfor(std::regex("Open http://127\\.0\\.0\\.1:([0-9]+)/ in a web browser"));
  // Stops here on a timeout or an early exit, since std::stoi throws on an empty string.
  ASSERT_FALSE(port.empty()) << mv.out;
  EXPECT_NE(port, std::to_string(DEFAULT_PORT));
  httplib::Client client("127.0.0.1", std::stoi(port));
  auto res = client.Get("/maps.json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(mv.stop(SIGTERM), 0);
}

TEST(MapviewProgram, CorsSwitchLetsOtherPagesReadTheMaps) {
  Running mv({REAL, "-c"});
  std::string port =
      mv.waitfor(std::regex("Open http://127\\.0\\.0\\.1:([0-9]+)/ in a web browser"));
  ASSERT_FALSE(port.empty()) << mv.out;
  // An unknown switch such as -p is reported as ignored and the program goes on, so a silent start
  // shows that -c was understood.
  EXPECT_EQ(mv.out.find("ignored"), std::string::npos) << mv.out;
  httplib::Client client("127.0.0.1", std::stoi(port));
  // A tile, a TileJSON and the map list: the header has to be on each kind of reply, not just on
  // images.
  for (const char* path : {"/maps/0/4/2/5", "/maps/0.tilejson", "/maps.json"}) {
    auto res = client.Get(path, {{"Origin", "http://maps.example"}});
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*") << path;
  }
  EXPECT_EQ(mv.stop(SIGTERM), 0);
}

}  // namespace
