#include "mapview/server.h"

#include <cinttypes>
#include <cstdio>
#include <thread>

#include "mapview/mapjson.h"
#include "mapview/numbers.h"
#include "mapview/tilekind.h"

namespace {

void answer(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.body.assign(text);
  res.body += '\n';
  res.set_header("Content-Type", "text/plain; charset=utf-8");
}

void answerjson(httplib::Response& res, std::string json) {
  res.status = 200;
  res.body = std::move(json);
  res.set_header("Content-Type", "application/json");
  res.set_header("Cache-Control", "no-cache");
}

std::string etagof(const MapSnapshot& map, const TileIndexEntry& e) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%016" PRIx64 "-%" PRIx64 "-%" PRIx32 "\"", map.generation,
                e.offs, e.len);
  return buf;
}

// True when the If-None-Match list names the tag (or is "*"); weak tags compare equal too.
bool tagmatches(const std::string& header, const std::string& tag) {
  size_t i = 0;
  while (i < header.size()) {
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t' || header[i] == ',')) i++;
    size_t j = header.find(',', i);
    if (j == std::string::npos) j = header.size();
    std::string_view item(header.data() + i, j - i);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.substr(0, 2) == "W/") item.remove_prefix(2);
    if (item == "*" || item == tag) return true;
    i = j + 1;
  }
  return false;
}

// Splits "a/b/c" at its slashes.
std::vector<std::string_view> segments(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find('/', i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

bool endswith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

TileServer::TileServer(std::vector<std::unique_ptr<ServedMap>> maps, std::vector<WebAsset> assets,
                       ServerSettings settings)
    : maps_(std::move(maps)), assets_(std::move(assets)) {
  size_t threads = settings.threads;
  if (threads == 0) {
    // A keep-alive connection holds its thread between requests, so the pool is wider than the
    // processor count: a browser opens six connections, a load test dozens.
    threads = std::max<size_t>(16, 4 * std::thread::hardware_concurrency());
  }
  http_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http_.set_keep_alive_max_count(1000);
  http_.set_keep_alive_timeout(settings.keepaliveseconds);
  http_.set_read_timeout(settings.timeoutseconds, 0);
  http_.set_write_timeout(settings.timeoutseconds, 0);
  http_.set_payload_max_length(MAX_BODY);
  http_.set_tcp_nodelay(true);
  // Every request is answered here, before the library's own routing: paths are matched as plain
  // text, never as file names.
  http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    handle(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
}

int TileServer::bind(const std::string& host, int port) {
  if (port == 0) return http_.bind_to_any_port(host);
  return http_.bind_to_port(host, port) ? port : -1;
}

bool TileServer::run() { return http_.listen_after_bind(); }

void TileServer::stop() { http_.stop(); }

void TileServer::handle(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET" && req.method != "HEAD") return answer(res, 400, "Only GET and HEAD");
  // A GET or HEAD with a body is refused whole: the library does not read such a body, and its bytes
  // must not be taken for the next request on the connection.
  if (!req.body.empty() || req.has_header("Transfer-Encoding") ||
      (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0")) {
    res.set_header("Connection", "close");
    return answer(res, 400, "A GET has no body");
  }
  std::string_view path = req.path;
  for (const WebAsset& a : assets_) {
    if (a.path == path) {
      res.status = 200;
      res.body.assign(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size());
      std::string type(a.type);
      if (type.substr(0, 5) == "text/") type += "; charset=utf-8";
      res.set_header("Content-Type", type);
      res.set_header("Cache-Control", "no-cache");
      return;
    }
  }
  if (path == "/maps.json") {
    std::string json = "[";
    for (size_t n = 0; n < maps_.size(); n++) {
      std::shared_ptr<const MapSnapshot> snap = freshsnapshot(n);
      if (snap == nullptr) return answer(res, 503, "A map is being rewritten; try again");
      if (n > 0) json += ',';
      json += describemap(n, maps_[n]->name(), *snap);
    }
    return answerjson(res, json + "]");
  }
  if (path.substr(0, 6) == "/maps/") return handlemaps(path.substr(6), req, res);
  answer(res, 404, "Not found");
}

void TileServer::handlemaps(std::string_view rest, const httplib::Request& req,
                            httplib::Response& res) {
  std::vector<std::string_view> parts = segments(rest);
  bool json = endswith(parts.back(), ".json");
  if (json) parts.back().remove_suffix(5);
  if (parts.size() != 1 && parts.size() != 4) return answer(res, 404, "Not found");
  if (parts.size() == 1 && !json) return answer(res, 404, "Not found");
  uint32_t v[4] = {};
  for (size_t i = 0; i < parts.size(); i++) {
    std::optional<uint32_t> n = parseu32(parts[i]);
    if (!n) return answer(res, 400, "Bad number in the path");
    v[i] = *n;
  }
  if (v[0] >= maps_.size()) return answer(res, 404, "No such map");
  if (parts.size() == 1) {
    std::shared_ptr<const MapSnapshot> snap = freshsnapshot(v[0]);
    if (snap == nullptr) return answer(res, 503, "The map is being rewritten; try again");
    return answerjson(res, describemap(v[0], maps_[v[0]]->name(), *snap));
  }
  if (json) return handletileinfo(v[0], v[1], v[2], v[3], res);
  handletile(v[0], v[1], v[2], v[3], req, res);
}

std::shared_ptr<const MapSnapshot> TileServer::freshsnapshot(size_t n) {
  std::shared_ptr<const MapSnapshot> snap = maps_[n]->current();
  if (snap != nullptr && stillcurrent(*snap)) return snap;
  return maps_[n]->reload(snap);
}

void TileServer::handletile(size_t n, uint32_t z, uint32_t x, uint32_t y,
                            const httplib::Request& req, httplib::Response& res) {
  ServedMap& map = *maps_[n];
  std::shared_ptr<const MapSnapshot> snap = map.current();
  bool conditional = req.has_header("If-None-Match");
  // A conditional request needs only the entry: the bytes are read when they are sent.
  uint32_t limit = conditional ? 0 : UINT32_MAX;
  TileRead got;
  for (int attempt = 0; attempt < 2; attempt++) {
    if (snap == nullptr) break;
    got = readsnapshottile(*snap, z, x, y, res.body, limit);
    if (got.status != TileStatus::Changed) break;
    snap = map.reload(snap);
  }
  if (snap == nullptr || got.status == TileStatus::Changed) {
    return answer(res, 503, "The map is being rewritten; try again");
  }
  if (got.status == TileStatus::Broken) {
    return answer(res, 500, "The map's index points past the end of its files");
  }
  if (got.status == TileStatus::NoTile) return answer(res, 404, "No tile");
  std::string tag = etagof(*snap, got.entry);
  res.set_header("ETag", tag);
  res.set_header("Cache-Control", "public, max-age=" + std::to_string(TILE_MAX_AGE));
  if (conditional && tagmatches(req.get_header_value("If-None-Match"), tag)) {
    res.status = 304;
    return;
  }
  if (conditional) {
    got = readsnapshottile(*snap, z, x, y, res.body);
    if (got.status != TileStatus::Ok || etagof(*snap, got.entry) != tag) {
      res.body.clear();
      return answer(res, 503, "The map is being rewritten; try again");
    }
  }
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(res.body.data()), res.body.size());
  res.status = 200;
  res.set_header("Content-Type", std::string(contenttype(tilekind(bytes))));
}

void TileServer::handletileinfo(size_t n, uint32_t z, uint32_t x, uint32_t y,
                                httplib::Response& res) {
  ServedMap& map = *maps_[n];
  std::shared_ptr<const MapSnapshot> snap = map.current();
  std::string prefix;
  TileRead got;
  for (int attempt = 0; attempt < 2; attempt++) {
    if (snap == nullptr) break;
    got = readsnapshottile(*snap, z, x, y, prefix, KIND_PREFIX);
    if (got.status != TileStatus::Changed) break;
    snap = map.reload(snap);
  }
  if (snap == nullptr || got.status == TileStatus::Changed) {
    return answer(res, 503, "The map is being rewritten; try again");
  }
  TileInfo info{z, x, y, TileKind::Empty, 0, -1};
  if (got.status == TileStatus::NoTile) {
    info.range = rangeat(*snap, z, x, y);
  } else {
    info.range = rangeofentry(*snap, got.entrypos);
    info.length = got.entry.len;
    info.kind = got.status == TileStatus::Ok
                    ? tilekind(std::span(reinterpret_cast<const uint8_t*>(prefix.data()),
                                         prefix.size()))
                    : TileKind::Unknown;
  }
  answerjson(res, describetile(n, info));
}
