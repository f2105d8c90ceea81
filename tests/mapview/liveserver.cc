/*
 * Runs a tile server on a thread of the test process and sends it raw HTTP bytes over loopback.
 * The constructor loads the maps, binds a port that the system picks and waits up to 5 seconds for
 * the server to run; the destructor ends it. A test gives the port to rawrequest, which gathers
 * the answer until responsecomplete accepts it, and statusof takes the code from the first line.
 */
#include "tests/mapview/liveserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>

LiveServer::LiveServer(const std::vector<std::string>& maps, std::vector<WebAsset> extra) {
  // This holds for the whole process: writing to a connection the peer has closed then fails with
  // an error instead of ending the tests.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::unique_ptr<ServedMap>> served;
  for (const std::string& name : maps) {
    LoadResult r = loadsnapshot(name);
    if (r.map == nullptr) ADD_FAILURE() << "cannot load " << name << ": " << r.error;
    served.push_back(std::make_unique<ServedMap>(name, r.map));
  }
  std::vector<WebAsset> assets(builtinassets().begin(), builtinassets().end());
  assets.insert(assets.end(), extra.begin(), extra.end());
  ServerSettings settings;
  settings.threads = 8;
  server = std::make_unique<TileServer>(std::move(served), std::move(assets), settings);
  port = server->bind("127.0.0.1", 0);
  EXPECT_GT(port, 0);
  thread = std::thread([this] { server->run(); });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!server->running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

LiveServer::~LiveServer() {
  // The stop comes first, because the thread is inside run() and the join would otherwise keep
  // waiting for it.
  server->stop();
  thread.join();
}

std::string LiveServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

namespace {

// True once the answer holds a whole response: its header and as many body bytes as it announces.
bool responsecomplete(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string head = answer.substr(0, end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line break ties the match to the start of a header line. The text searched for is
  // 17 characters long, so the number follows at at + 17.
  size_t at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return true;
  size_t length = std::stoul(head.substr(at + 17));
  return answer.size() >= end + 4 + length;
}

}  // namespace

std::string rawrequest(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server may answer and close before it has read everything
      sent += static_cast<size_t>(n);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
      // A connection kept open gives no end of input, so without this check such a request would
      // last the full 5 seconds.
      if (responsecomplete(answer)) break;
    }
  }
  ::close(fd);
  return answer;
}

int statusof(const std::string& answer) {
  if (answer.compare(0, 9, "HTTP/1.1 ") != 0 || answer.size() < 12) return -1;
  return std::stoi(answer.substr(9, 3));
}
