// The event loops that carry a TileServer's connections (Boost.Beast over Asio).
//
// Each thread runs its own io_context; the listening socket hands new connections to the loops in
// turn, and a connection stays on its loop. A connection reads one request whole (header size,
// line lengths and body are limited), has the routes answer it, and writes the answer's header and
// body with one gathered write. A request that cannot be read gets 400 (414 for an overlong
// request line) and the connection is closed after the client has had time to read the answer.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include "mapview/httpmessage.h"
#include "mapview/server.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct TileServer::Loops {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::optional<tcp::acceptor> acceptor;
  size_t next = 0;  // the loop the next connection goes to (used by the accepting loop only)
  std::atomic<size_t> connections{0};
  std::atomic<bool> running{false};
  ServerSettings settings;
};

namespace {

// Counts a connection for as long as it lives.
class ConnectionCount {
 public:
  explicit ConnectionCount(std::atomic<size_t>& n) : n_(n) { n_.fetch_add(1); }
  ~ConnectionCount() { n_.fetch_sub(1); }
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;

 private:
  std::atomic<size_t>& n_;
};

// The status for a request whose header could not be read: 414 when its first line alone is longer
// than a request line may be, else 400.
unsigned readfailurestatus(const beast::error_code& ec, const beast::flat_buffer& buffer) {
  if (ec != http::error::header_limit) return 400;
  std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
  size_t eol = seen.find("\r\n");
  if (eol == std::string_view::npos) eol = seen.size();
  return eol > MAX_REQUEST_LINE ? 414 : 400;
}

// The first length limit a read request breaks: 414 for its target, 400 for a header line; 0 when
// it keeps them all.
unsigned linelimitstatus(const http::request<http::string_body>& req) {
  if (req.method_string().size() + req.target().size() + 10 > MAX_REQUEST_LINE) return 414;
  for (const auto& field : req) {
    if (field.name_string().size() + field.value().size() + 2 > MAX_HEADER_LINE) return 400;
  }
  return 0;
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, TileServer& server, const ServerSettings& settings,
             std::atomic<size_t>& count)
      : stream_(std::move(socket)),
        server_(server),
        settings_(settings),
        count_(count),
        buffer_(MAX_HEADER + MAX_BODY + 4096) {}

  beast::tcp_stream::executor_type executor() { return stream_.get_executor(); }

  void start() {
    beast::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    readheaderstart(std::chrono::seconds(settings_.timeoutseconds));
  }

 private:
  // Waits for the first bytes of the next request (unless some are already here), then reads it.
  void readheaderstart(std::chrono::seconds wait) {
    if (buffer_.size() > 0) return readrequest();
    stream_.expires_after(wait);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->readrequest();
                            });
  }

  void readrequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(MAX_HEADER));
    parser_->body_limit(MAX_BODY);
    stream_.expires_after(std::chrono::seconds(settings_.timeoutseconds));
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->onrequest(ec);
                     });
  }

  void onrequest(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted) {
      return close();
    }
    res_.emplace();
    HttpResponse& res = *res_;
    res.message.version(11);
    if (ec) {
      failrequest(readfailurestatus(ec, buffer_));
    } else {
      HttpRequest req{parser_->release(), {}};
      if (unsigned status = linelimitstatus(req.message); status != 0) {
        failrequest(status);
      } else {
        req.path = targetpath(req.message.target());
        try {
          server_.handle(req, res);
        } catch (const std::exception&) {
          res.message = {};
          res.message.version(11);
          res.message.result(500);
          res.message.set(http::field::content_type, "text/plain; charset=utf-8");
          res.message.body() = "The request could not be answered\n";
          res.message.prepare_payload();
        }
        served_++;
        if (!req.message.keep_alive() || served_ >= MAX_REQUESTS_PER_CONNECTION) res.close = true;
        res.message.keep_alive(!res.close);
      }
    }
    parser_.reset();
    stream_.expires_after(std::chrono::seconds(settings_.timeoutseconds));
    http::async_write(stream_, res.message,
                      [self = shared_from_this()](beast::error_code wec, size_t) {
                        self->onwritten(wec);
                      });
  }

  void failrequest(unsigned status) {
    HttpResponse& res = *res_;
    res.message.result(status);
    res.message.set(http::field::content_type, "text/plain; charset=utf-8");
    res.message.body() = status == 414 ? "Request line too long\n" : "Bad request\n";
    res.close = true;
    res.message.keep_alive(false);
    res.message.prepare_payload();
  }

  void onwritten(beast::error_code ec) {
    bool closing = ec || res_->close;
    res_.reset();
    if (ec) return close();
    if (closing) return linger();
    readheaderstart(std::chrono::seconds(settings_.keepaliveseconds));
  }

  // Ends the sending side and reads what the client still sends for a short while, so that its
  // unread request bytes do not reset the connection before it has read the answer.
  void linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    buffer_.clear();
    stream_.expires_after(std::chrono::seconds(1));
    drain();
  }

  void drain() {
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec || (self->drained_ += n) > 1 << 20) return self->close();
                              self->drain();
                            });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  TileServer& server_;
  const ServerSettings& settings_;
  ConnectionCount count_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<HttpResponse> res_;
  unsigned served_ = 0;
  size_t drained_ = 0;
};

}  // namespace

TileServer::TileServer(std::vector<std::unique_ptr<ServedMap>> maps, std::vector<WebAsset> assets,
                       ServerSettings settings)
    : maps_(std::move(maps)), assets_(std::move(assets)), loops_(std::make_unique<Loops>()) {
  size_t threads = settings.threads;
  if (threads == 0) threads = std::max<size_t>(1, std::thread::hardware_concurrency());
  loops_->settings = settings;
  for (size_t i = 0; i < threads; i++) {
    loops_->contexts.push_back(std::make_unique<asio::io_context>(1));
    loops_->guards.push_back(asio::make_work_guard(*loops_->contexts.back()));
  }
}

TileServer::~TileServer() {
  // Connections are closed before the loops that own them go.
  if (loops_ != nullptr) {
    loops_->acceptor.reset();
    loops_->guards.clear();
    loops_->contexts.clear();
  }
}

bool TileServer::running() const { return loops_->running.load(); }

int TileServer::bind(const std::string& host, int port) {
  Loops& l = *loops_;
  l.acceptor.reset();
  beast::error_code ec;
  tcp::resolver resolver(*l.contexts[0]);
  auto found = resolver.resolve(host, std::to_string(port),
                                tcp::resolver::passive | tcp::resolver::address_configured, ec);
  if (ec || found.empty()) return -1;
  tcp::endpoint at = found.begin()->endpoint();
  tcp::acceptor acceptor(*l.contexts[0]);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return -1;
  int bound = acceptor.local_endpoint(ec).port();
  if (ec) return -1;
  l.acceptor.emplace(std::move(acceptor));
  return bound;
}

namespace {

// Accepts connections one after another on the first loop, giving each to the next loop in turn.
void accept(TileServer::Loops& loops, TileServer& server) {
  asio::io_context& target = *loops.contexts[loops.next];
  loops.next = (loops.next + 1) % loops.contexts.size();
  loops.acceptor->async_accept(target, [&loops, &server](beast::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || !loops.acceptor->is_open()) return;
    if (!ec) {
      if (loops.connections.load() >= MAX_CONNECTIONS) {
        beast::error_code ignored;
        s.close(ignored);
      } else {
        auto c = std::make_shared<Connection>(std::move(s), server, loops.settings,
                                              loops.connections);
        // The connection's own loop starts it.
        asio::post(c->executor(), [c] { c->start(); });
      }
    }
    accept(loops, server);
  });
}

}  // namespace

bool TileServer::run() {
  Loops& l = *loops_;
  if (!l.acceptor) return false;
  l.running = true;
  accept(l, *this);
  std::vector<std::thread> others;
  std::atomic<bool> anyfailed{false};
  auto loop = [&anyfailed, this](asio::io_context& ctx) {
    try {
      ctx.run();
    } catch (const std::exception&) {
      anyfailed = true;
      stop();
    }
  };
  for (size_t i = 1; i < l.contexts.size(); i++) {
    others.emplace_back([&loop, &l, i] { loop(*l.contexts[i]); });
  }
  loop(*l.contexts[0]);
  for (std::thread& t : others) t.join();
  l.running = false;
  return !anyfailed.load();
}

void TileServer::stop() {
  for (auto& ctx : loops_->contexts) ctx->stop();
}
