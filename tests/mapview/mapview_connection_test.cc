// How Mapview's connections behave over their life: requests sent together are answered in order,
// the whole header is limited as well as each line, and a connection left idle is closed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/mapview/liveserver.h"

namespace {

const std::string REAL_MAP = std::string(REAL_FIXTURES) + "/testzoom4.gemf";

// A connected loopback socket, closed at the end of the scope.
struct Client {
  int fd = -1;
  explicit Client(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool send(const std::string& bytes) const {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Everything received until the server closes the connection or `seconds` pass; `closed` tells
  // which.
  std::string readall(double seconds, bool& closed) const {
    std::string got;
    closed = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

}  // namespace

TEST(MapviewConnection, PipelinedRequestsAreAnsweredInOrder) {
  LiveServer live({REAL_MAP});
  Client c(live.port);
  ASSERT_GE(c.fd, 0);
  // Three requests in one write; the last one ends the connection.
  ASSERT_TRUE(
      c.send("GET /maps/0.json HTTP/1.1\r\n\r\n"
             "GET /maps/9.json HTTP/1.1\r\n\r\n"
             "GET /maps/0/4/0/0/0 HTTP/1.1\r\nConnection: close\r\n\r\n"));
  bool closed = false;
  std::string got = c.readall(5, closed);
  EXPECT_TRUE(closed);
  size_t first = got.find("HTTP/1.1 200"), second = got.find("HTTP/1.1 404"),
         third = got.find("HTTP/1.1 404", second + 1);
  ASSERT_NE(first, std::string::npos) << got.substr(0, 200);
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(third, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_EQ(count(got, "HTTP/1.1 "), 3u);
  EXPECT_NE(got.find("\"provider\""), std::string::npos);
}

TEST(MapviewConnection, ManyHeaderLinesTogetherAreLimited) {
  LiveServer live({REAL_MAP});
  struct Case {
    int lines;
    int status;
  };
  // Lines of 1,000 bytes, each within the line limit: 20 of them pass, 40 break the header's.
  for (const Case& k : {Case{20, 200}, Case{40, 400}}) {
    std::string request = "GET /maps/0.json HTTP/1.1\r\nConnection: close\r\n";
    for (int i = 0; i < k.lines; i++)
      request += "X-" + std::to_string(i) + ": " + std::string(994, 'a') + "\r\n";
    request += "\r\n";
    EXPECT_EQ(statusof(rawrequest(live.port, request)), k.status) << k.lines;
  }
}

TEST(MapviewConnection, IdleConnectionsAreClosed) {
  LiveServer live({REAL_MAP});
  // After an answer, a kept-alive connection with no next request is closed by the server (after
  // about a second), as is one that never sends a whole request (after about five).
  Client answered(live.port), silent(live.port);
  ASSERT_GE(answered.fd, 0);
  ASSERT_GE(silent.fd, 0);
  ASSERT_TRUE(answered.send("GET /maps/0.json HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(silent.send("GET /maps/0.json HTTP/1.1\r\n"));
  bool closed = false;
  std::string got = answered.readall(4, closed);
  EXPECT_EQ(statusof(got), 200);
  EXPECT_TRUE(closed);
  got = silent.readall(6, closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(got.empty());
}
