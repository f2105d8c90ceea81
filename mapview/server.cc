/*
 * Answers HTTP requests for tiles and for the JSON that describes maps. handle calls route, which
 * tries the fixed assets, then /maps.json, then the paths under /maps/, and afterwards finishes
 * the headers and the body length. Answers about a whole map use a snapshot first compared with
 * the disk, while tile requests take the current one and let the read report a change, then reload
 * and try once more. When a reload gives no snapshot, the map's fault decides the answer.
 */
#include "mapview/server.h"

#include <cinttypes>
#include <cstdio>

#include "core/format/tilekind.h"
#include "mapview/httpmessage.h"
#include "mapview/mapjson.h"
#include "mapview/numbers.h"

namespace gemftools {

namespace {

namespace http = boost::beast::http;

void answer(HttpResponse& res, unsigned status, std::string_view text) {
  res.message.result(status);
  res.message.body().assign(text);
  res.message.body() += '\n';
  res.message.set(http::field::content_type, "text/plain; charset=utf-8");
}

void answerjson(HttpResponse& res, std::string json) {
  res.message.result(http::status::ok);
  res.message.body() = std::move(json);
  res.message.set(http::field::content_type, "application/json");
  res.message.set(http::field::cache_control, "no-cache");
}

// A GEMF tile is told apart by where its bytes lie; a tile of another container by its position
// as well (a sqlitedb database's tiles have no address of their own).
std::string etagof(const MapSnapshot& map, const TileIndexEntry& e, uint32_t z, uint32_t x,
                   uint32_t y) {
  // The longest tag is 71 characters (two quotes, five dashes, 16 + 3 x 8 + 16 + 8 hex digits), so
  // snprintf does not cut one short.
  char buf[96];
  if (map.kind == ContainerKind::gemf) {
    // generation hashes the files' identities, so a changed map gets new tags even for a tile with
    // the same offset and length. Generation 0x1f, offset 0x200 and length 0x40 give
    // "000000000000001f-200-40", quotes included.
    std::snprintf(buf, sizeof buf, "\"%016" PRIx64 "-%" PRIx64 "-%" PRIx32 "\"", map.generation,
                  e.offs, e.len);
  } else {
    std::snprintf(buf, sizeof buf,
                  "\"%016" PRIx64 "-%" PRIx32 "-%" PRIx32 "-%" PRIx32 "-%" PRIx64 "-%" PRIx32 "\"",
                  map.generation, z, x, y, e.offs, e.len);
  }
  return buf;
}

// True when the If-None-Match list names the tag (or is "*"); weak tags compare equal too.
bool tagmatches(std::string_view header, const std::string& tag) {
  size_t i = 0;
  while (i < header.size()) {
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t' || header[i] == ',')) i++;
    // Cutting at commas is enough here, because the tags etagof makes hold only hex digits and
    // dashes between their quotes.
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
  // The result has at least one element, which handlemaps relies on for parts.back(): an empty
  // string gives one empty segment, and "0/" gives "0" and an empty one.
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

// The answer for a map that gave no snapshot: being rewritten, gone or damaged.
void answerfault(HttpResponse& res, const ServedMap& map) {
  MapFault f = map.fault();
  switch (f.kind) {
    case MapFaultKind::Rewriting:
      return answer(res, 503, "The map is being rewritten; try again");
    case MapFaultKind::Gone:
      return answer(res, 404, "The map is gone: " + map.name());
    case MapFaultKind::Damaged:
      return answer(res, 500, "The map cannot be read: " + f.reason);
  }
}

// The host a client reached the server at (the Host header), when it is one that can be put in a
// URL as it is: letters, digits, '.', '-', ':', '[' and ']'.
std::string_view urlhostof(const HttpRequest& req) {
  auto host = req.message.find(http::field::host);
  if (host == req.message.end() || host->value().empty() || host->value().size() > 255) return {};
  for (char c : host->value()) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return {};
  }
  return host->value();
}

bool endswith(std::string_view s, std::string_view tail) {
  // The size test comes first, as the subtraction would wrap around for a string shorter than
  // tail.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

void TileServer::handle(const HttpRequest& req, HttpResponse& res) {
  route(req, res);
  http::response<http::string_body>& m = res.message;
  // Set after route, so that error answers carry the header too.
  if (cors_) m.set(http::field::access_control_allow_origin, "*");
  if (m.result() == http::status::not_modified) {
    m.body().clear();
    return;
  }
  // A HEAD answer announces the length of the body a GET would get, and sends none.
  m.content_length(m.body().size());
  // Cleared only after the body has been measured; the other way round, HEAD would announce a
  // length of 0.
  if (req.message.method() == http::verb::head) m.body().clear();
}

void TileServer::route(const HttpRequest& req, HttpResponse& res) {
  const auto& msg = req.message;
  http::verb method = msg.method();
  if (method != http::verb::get && method != http::verb::head) {
    return answer(res, 400, "Only GET and HEAD");
  }
  // A GET or HEAD with a body is refused whole: the library does not read such a body, and its
  // bytes must not be taken for the next request on the connection.
  auto length = msg.find(http::field::content_length);
  if (!msg.body().empty() || msg.find(http::field::transfer_encoding) != msg.end() ||
      (length != msg.end() && length->value() != "0")) {
    res.close = true;
    return answer(res, 400, "A GET has no body");
  }
  std::string_view path = req.path;
  // Assets match by exact path and come first, so an asset whose path is /maps.json would hide the
  // map list.
  for (const WebAsset& a : assets_) {
    if (a.path == path) {
      res.message.result(http::status::ok);
      res.message.body().assign(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size());
      std::string type(a.type);
      if (type.substr(0, 5) == "text/") type += "; charset=utf-8";
      res.message.set(http::field::content_type, type);
      res.message.set(http::field::cache_control, "no-cache");
      return;
    }
  }
  if (path == "/maps.json") {
    // Every map that can be read; one that cannot is an entry with the answer its requests get.
    std::string json = "[";
    for (size_t n = 0; n < maps_.size(); n++) {
      std::shared_ptr<const MapSnapshot> snap = freshsnapshot(n);
      if (n > 0) json += ',';
      if (snap != nullptr) {
        json += describemap(n, maps_[n]->name(), *snap);
        continue;
      }
      // A scratch response collects the status and text that a request for this map would get.
      // Both go into the entry, less the newline answer adds, while the list itself stays a 200.
      HttpResponse fault;
      answerfault(fault, *maps_[n]);
      std::string why = fault.message.body();
      if (!why.empty() && why.back() == '\n') why.pop_back();
      json += describeunavailable(n, maps_[n]->name(), fault.message.result_int(), why);
    }
    return answerjson(res, json + "]");
  }
  if (path.substr(0, 6) == "/maps/") return handlemaps(path.substr(6), req, res);
  answer(res, 404, "Not found");
}

void TileServer::handlemaps(std::string_view rest, const HttpRequest& req, HttpResponse& res) {
  std::vector<std::string_view> parts = segments(rest);
  if (parts.size() == 1 && endswith(parts[0], ".tilejson")) {
    // 9 is the length of ".tilejson": "3.tilejson" leaves "3".
    std::optional<uint32_t> n = parseu32(parts[0].substr(0, parts[0].size() - 9));
    if (!n) return answer(res, 400, "Bad number in the path");
    if (*n >= maps_.size()) return answer(res, 404, "No such map");
    return handletilejson(*n, req, res);
  }
  // The suffix picks the answer: "0.json" describes map 0, "0/5/10/12.json" describes a tile and
  // "0/5/10/12" is the tile itself. An empty part, as in "0/5//12", passes the count of four and
  // is refused as a bad number.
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
    if (snap == nullptr) return answerfault(res, *maps_[v[0]]);
    return answerjson(res, describemap(v[0], maps_[v[0]]->name(), *snap));
  }
  if (json) return handletileinfo(v[0], v[1], v[2], v[3], res);
  // Relaxed order is enough for a counter that orders no other data. Tile info and refused paths
  // are not counted, but tiles that turn out to be missing are.
  tilerequests_.fetch_add(1, std::memory_order_relaxed);
  handletile(v[0], v[1], v[2], v[3], req, res);
}

void TileServer::handletilejson(size_t n, const HttpRequest& req, HttpResponse& res) {
  std::shared_ptr<const MapSnapshot> snap = freshsnapshot(n);
  if (snap == nullptr) return answerfault(res, *maps_[n]);
  // The tiles' URL as the client reached the server; without a usable Host, relative to it.
  std::string_view host = urlhostof(req);
  std::string url = host.empty() ? "" : "http://" + std::string(host);
  // The braces stay in the text as they are: the client that reads the TileJSON puts the tile
  // numbers there.
  url += "/maps/" + std::to_string(n) + "/{z}/{x}/{y}";
  answerjson(res, describetilejson(maps_[n]->name(), *snap, url));
}

std::shared_ptr<const MapSnapshot> TileServer::freshsnapshot(size_t n) {
  std::shared_ptr<const MapSnapshot> snap = maps_[n]->current();
  // Callers of this function read no tile that would show a change, so the disk is looked at on
  // each call.
  if (snap != nullptr && stillcurrent(*snap)) return snap;
  return maps_[n]->reload(snap);
}

void TileServer::handletile(size_t n, uint32_t z, uint32_t x, uint32_t y, const HttpRequest& req,
                            HttpResponse& res) {
  ServedMap& map = *maps_[n];
  std::shared_ptr<const MapSnapshot> snap = map.current();
  auto ifnonematch = req.message.find(http::field::if_none_match);
  bool conditional = ifnonematch != req.message.end();
  // A conditional request needs only the entry: the bytes are read when they are sent.
  uint32_t limit = conditional ? 0 : UINT32_MAX;
  TileRead got;
  // A first Changed loads a new snapshot, and the second pass reads from that. If the second pass
  // finds a change too, got keeps Changed and the request ends in a 503 instead of looping while a
  // writer is busy. A failed reload leaves snap null, which is answered first.
  for (int attempt = 0; attempt < 2; attempt++) {
    if (snap == nullptr) break;
    got = readsnapshottile(*snap, z, x, y, res.message.body(), limit);
    if (got.status != TileStatus::Changed) break;
    snap = map.reload(snap);
  }
  if (snap == nullptr) return answerfault(res, map);
  if (got.status == TileStatus::Changed) {
    return answer(res, 503, "The map is being rewritten; try again");
  }
  if (got.status == TileStatus::Broken) {
    return answer(res, 500, "The map's index points past the end of its files");
  }
  if (got.status == TileStatus::Unreadable) {
    return answer(res, 500, "The tile cannot be read: " + got.error);
  }
  if (got.status == TileStatus::NoTile) return answer(res, 404, "No tile");
  std::string tag = etagof(*snap, got.entry, z, x, y);
  res.message.set(http::field::etag, tag);
  res.message.set(http::field::cache_control, "public, max-age=" + std::to_string(TILE_MAX_AGE));
  if (conditional && tagmatches(ifnonematch->value(), tag)) {
    res.message.result(http::status::not_modified);
    return;
  }
  if (conditional) {
    // The first read had a limit of 0 and fetched no bytes, so the tile is read now in full. The
    // entry is compared again because the bytes sent must belong to the tag already set.
    got = readsnapshottile(*snap, z, x, y, res.message.body());
    if (got.status != TileStatus::Ok || etagof(*snap, got.entry, z, x, y) != tag) {
      res.message.body().clear();
      return answer(res, 503, "The map is being rewritten; try again");
    }
  }
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(res.message.body().data()),
                         res.message.body().size());
  res.message.result(http::status::ok);
  res.message.set(http::field::content_type, contenttype(tilekind(bytes)));
}

void TileServer::handletileinfo(size_t n, uint32_t z, uint32_t x, uint32_t y, HttpResponse& res) {
  ServedMap& map = *maps_[n];
  std::shared_ptr<const MapSnapshot> snap = map.current();
  std::string prefix;
  TileRead got;
  for (int attempt = 0; attempt < 2; attempt++) {
    if (snap == nullptr) break;
    // The leading bytes are enough to tell the kind, so a large tile is not read whole.
    got = readsnapshottile(*snap, z, x, y, prefix, KIND_PREFIX);
    if (got.status != TileStatus::Changed) break;
    snap = map.reload(snap);
  }
  if (snap == nullptr) return answerfault(res, map);
  if (got.status == TileStatus::Changed) {
    return answer(res, 503, "The map is being rewritten; try again");
  }
  TileInfo info{z, x, y, TileKind::Empty, 0, -1};
  if (got.status == TileStatus::NoTile) {
    // A position can lie in a range and still have an empty entry, so the range is looked up by
    // position; outside every range it is -1.
    info.range = rangeat(*snap, z, x, y);
  } else {
    // GEMF ranges may overlap, and the first one holding the position may have an empty entry
    // there, so the entry's own place in the header names the range that supplied the tile. Other
    // containers have one range per zoom level, and the position is enough.
    info.range = snap->kind == ContainerKind::gemf ? rangeofentry(*snap, got.entrypos)
                                                   : rangeat(*snap, z, x, y);
    info.length = got.entry.len;
    // A Broken or Unreadable tile still gets a 200 here, with kind Unknown; handletile answers the
    // same tile with a 500.
    info.kind =
        got.status == TileStatus::Ok
            ? tilekind(std::span(reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size()))
            : TileKind::Unknown;
  }
  answerjson(res, describetile(n, info));
}

}  // namespace gemftools
