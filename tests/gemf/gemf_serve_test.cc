// `gemf serve` end to end: the built program serves a map on loopback, prints the address on
// standard output, answers with the map's tile, and Ctrl-C (SIGINT) ends it with status 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "tests/mapview/liveserver.h"
#include "tests/support/testsupport.h"

namespace {

// Runs the server as a child process with its standard output on a pipe, while the parent plays
// the client. The port is known only from what the child prints, so the address is read before any
// request; a signal then ends the child.
const std::string GEMF = GEMF_PATH;

TEST(GemfServe, ServesTilesAndStopsOnCtrlC) {
  TempDir dir;
  GemfBuild b;
  b.ranges = {{2, 0, 1, 0, 1}};
  b.tiles = tilearea(2, 0, 1, 0, 1, 7, 60);
  writefile(dir / "a.gemf", buildgemf(b));

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    if (chdir(dir.path.c_str()) != 0) _exit(126);
    // Port 0 lets the system pick a free port.
    execl(GEMF.c_str(), GEMF.c_str(), "serve", "--port=0", "-q", "a.gemf", "-j", "2",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's writing end closed, read returns 0 once the child has exited, which ends the
  // loop below early.
  close(out[1]);
  // The address line, within 20 seconds.
  std::string printed;
  std::smatch m;
  std::regex address(R"(http://127\.0\.0\.1:(\d+)/)");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::regex_search(printed, m, address) && std::chrono::steady_clock::now() < until) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    printed.append(buf, static_cast<size_t>(n));
  }
  ASSERT_FALSE(m.empty()) << printed;
  EXPECT_EQ(printed.find("map 0"), std::string::npos) << "-q leaves out the line per map";
  // m points into printed, which must stay unchanged until here.
  int port = std::stoi(m[1]);

  std::string answer = rawrequest(port,
                                  "GET /maps/0/2/1/0 HTTP/1.1\r\nHost: x\r\n"
                                  "Connection: close\r\n\r\n");
  EXPECT_EQ(statusof(answer), 200) << answer.substr(0, 200);
  // The path's 2/1/0 after map 0 is zoom, column, row, hence this key.
  const Bytes& tile = b.tiles.at({2, 1, 0});
  EXPECT_EQ(answer.substr(answer.size() - tile.size()), std::string(tile.begin(), tile.end()));
  EXPECT_EQ(statusof(rawrequest(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
            200);

  kill(pid, SIGINT);
  int status = -1;
  until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    int ws = 0;
    if (waitpid(pid, &ws, WNOHANG) == pid) {
      // Death by an unhandled SIGINT would give 130, not 0.
      status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(status, 0);
  close(out[0]);
}

}  // namespace
