// The event loops that carry a TileServer's connections (Boost.Beast over Asio).
//
// Each thread runs its own io_context; the listening socket hands new connections to the loops in
// turn, and a connection stays on its loop. A connection reads one request whole (header size,
// line lengths and body are limited), has the routes answer it, and writes the answer's header and
// body with one gathered write. A request that cannot be read gets 400 (414 for an overlong
// request line) and the connection is closed after the client has had time to read the answer.
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <unordered_set>

#include "mapview/httpmessage.h"
#include "mapview/server.h"

namespace gemftools {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;

// Something on a loop that ends when its deadline has passed (a connection waiting to read or
// write).
class Watched {
 public:
  Clock::time_point deadline = Clock::time_point::max();
  virtual void expire() = 0;

 protected:
  ~Watched() = default;
};

// How often a loop looks for connections past their deadline: a timeout ends up to this much late.
constexpr auto SWEEP_PERIOD = std::chrono::milliseconds(200);

// One event loop: its io_context, run by one thread, and the connections it owns. Deadlines are
// kept by one periodic sweep per loop rather than a timer per read and write.
struct EventLoop {
  std::unordered_set<Watched*> watched;  // outlives the context, whose connections leave it
  asio::io_context context{1};
  asio::steady_timer sweep{context};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(context);

  void startsweep() {
    sweep.expires_after(SWEEP_PERIOD);
    sweep.async_wait([this](beast::error_code ec) {
      if (ec) return;
      Clock::time_point now = Clock::now();
      std::vector<Watched*> late;
      for (Watched* w : watched) {
        if (w->deadline <= now) late.push_back(w);
      }
      for (Watched* w : late) w->expire();
      startsweep();
    });
  }
};

}  // namespace

struct TileServer::Loops {
  std::vector<std::unique_ptr<EventLoop>> loops;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptpause;  // after a failed accept (out of descriptors)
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

class Connection final : public std::enable_shared_from_this<Connection>, public Watched {
 public:
  Connection(tcp::socket socket, EventLoop& loop, TileServer& server,
             const ServerSettings& settings, std::atomic<size_t>& count)
      : stream_(std::move(socket)),
        loop_(loop),
        server_(server),
        settings_(settings),
        count_(count),
        buffer_(MAX_HEADER + MAX_BODY + 4096) {}

  ~Connection() { loop_.watched.erase(this); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // On the connection's own loop.
  void start() {
    loop_.watched.insert(this);
    beast::error_code ec;
    stream_.set_option(tcp::no_delay(true), ec);
    readheaderstart(std::chrono::seconds(settings_.timeoutseconds));
  }

 private:
  // Waits for the first bytes of the next request (unless some are already here), then reads it.
  void readheaderstart(std::chrono::seconds wait) {
    if (buffer_.size() > 0) return readrequest();
    expiresafter(wait);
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
    expiresafter(std::chrono::seconds(settings_.timeoutseconds));
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onrequest(ec); });
  }

  void onrequest(beast::error_code ec) {
    // A request cut short, a reset or a timeout ends the connection; a request that is not
    // well-formed HTTP gets its answer first.
    static const beast::error_code parseerror = http::error::bad_method;
    if (ec && (ec.category() != parseerror.category() || ec == http::error::end_of_stream ||
               ec == http::error::partial_message)) {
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
    expiresafter(std::chrono::seconds(settings_.timeoutseconds));
    http::async_write(
        stream_, res.message,
        [self = shared_from_this()](beast::error_code wec, size_t) { self->onwritten(wec); });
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
    stream_.shutdown(tcp::socket::shutdown_send, ec);
    buffer_.clear();
    expiresafter(std::chrono::seconds(1));
    drain();
  }

  void drain() {
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec || (self->drained_ += n) > 1 << 20) return self->close();
                              self->drain();
                            });
  }

  // Whatever the connection waits for is cancelled; its handler sees operation_aborted.
  void expire() override { close(); }

  void expiresafter(std::chrono::seconds wait) { deadline = Clock::now() + wait; }

  void close() {
    beast::error_code ec;
    stream_.close(ec);
    deadline = Clock::time_point::max();
  }

  tcp::socket stream_;
  EventLoop& loop_;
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
    : maps_(std::move(maps)),
      assets_(std::move(assets)),
      loops_(std::make_unique<Loops>()),
      cors_(settings.cors) {
  size_t threads = settings.threads;
  if (threads == 0) threads = std::max<size_t>(1, std::thread::hardware_concurrency());
  loops_->settings = settings;
  for (size_t i = 0; i < threads; i++) {
    loops_->loops.push_back(std::make_unique<EventLoop>());
  }
}

TileServer::~TileServer() {
  // Connections are closed before the loops that own them go.
  if (loops_ != nullptr) {
    loops_->acceptor.reset();
    loops_->acceptpause.reset();
    loops_->loops.clear();
  }
}

bool TileServer::running() const { return loops_->running.load(); }

int TileServer::bind(const std::string& host, int port) {
  Loops& l = *loops_;
  l.acceptor.reset();
  beast::error_code ec;
  tcp::resolver resolver(l.loops[0]->context);
  auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
  if (ec || found.empty()) return -1;
  tcp::endpoint at = found.begin()->endpoint();
  tcp::acceptor acceptor(l.loops[0]->context);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return -1;
  int bound = acceptor.local_endpoint(ec).port();
  if (ec) return -1;
  l.acceptor.emplace(std::move(acceptor));
  l.acceptpause.emplace(l.loops[0]->context);
  return bound;
}

namespace {

// Accepts connections one after another on the first loop, giving each to the next loop in turn.
void accept(TileServer::Loops& loops, TileServer& server) {
  EventLoop& target = *loops.loops[loops.next];
  loops.next = (loops.next + 1) % loops.loops.size();
  loops.acceptor->async_accept(
      target.context, [&loops, &target, &server](beast::error_code ec, tcp::socket s) {
        if (ec == asio::error::operation_aborted || !loops.acceptor->is_open()) return;
        if (!ec) {
          if (loops.connections.load() >= MAX_CONNECTIONS) {
            beast::error_code ignored;
            s.close(ignored);
          } else {
            auto c = std::make_shared<Connection>(std::move(s), target, server, loops.settings,
                                                  loops.connections);
            // The connection's own loop starts it, and holds it from then on.
            asio::post(target.context, [c = std::move(c)] { c->start(); });
          }
        }
        if (!ec) return accept(loops, server);
        // Out of descriptors, most likely: try again a little later rather than at once.
        loops.acceptpause->expires_after(std::chrono::milliseconds(50));
        loops.acceptpause->async_wait([&loops, &server](beast::error_code wec) {
          if (!wec) accept(loops, server);
        });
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
  auto loop = [&anyfailed, this](EventLoop& one) {
    try {
      one.startsweep();
      one.context.run();
    } catch (const std::exception&) {
      anyfailed = true;
      stop();
    }
  };
  for (size_t i = 1; i < l.loops.size(); i++) {
    others.emplace_back([&loop, &l, i] { loop(*l.loops[i]); });
  }
  loop(*l.loops[0]);
  for (std::thread& t : others) t.join();
  l.running = false;
  return !anyfailed.load();
}

void TileServer::stop() {
  for (auto& one : loops_->loops) one->context.stop();
}

}  // namespace gemftools
