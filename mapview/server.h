// The HTTP side of Mapview: routes requests to the maps, the descriptions and the page's files.
//
// Paths (GET and HEAD; anything else is 400):
//   /, /mapview.js, ...       the page's files (a fixed table: no URL ever names a file on disk)
//   /maps.json               every map's description, as a JSON array
//   /maps/<n>.json           map n's description
//   /maps/<n>.tilejson       map n as a TileJSON 3.0.0 tile source (for QGIS, MapLibre, Leaflet)
//   /maps/<n>/<z>/<x>/<y>    a tile's stored bytes, typed by their signature; 404 where the map has
//                            no tile; ETag and Cache-Control, 304 for a matching If-None-Match
//   /maps/<n>/<z>/<x>/<y>.json   what is at that position: length, kind, range
// Numbers in paths are strict decimals (see numbers.h): anything else is 400; a map number past the
// last map and any other path is 404. Request lines, header lines, the whole header and bodies are
// limited in size (an overlong request line is 414, any other request that cannot be read is 400).
//
// Connections are served by a few event loops, one per thread, each owning the connections it was
// given: a request is read and answered with one write of its header and body together, and a
// connection holds no thread while it waits. Tiles are read from a snapshot of the map with no lock
// held: a GEMF map's with positioned reads, a database's or archive's through its index and its
// readers (mapsnapshot.h). A map found changed on disk is loaded again, and while it cannot
// be (another program is writing it) its tiles are answered with 503; one still unreadable after
// GIVE_UP_AFTER is answered as gone (404) or damaged (500), with the reason, and the list of maps
// describes the others. With cors set, every answer allows pages of any origin to read it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "mapview/servedmap.h"
#include "mapview/webassets.h"

namespace gemftools {

// Cache-Control of tiles and descriptions: a viewer asks again after this many seconds, and the
// ETag makes the answer a 304 while the map is unchanged.
inline constexpr int TILE_MAX_AGE = 60;
inline constexpr size_t MAX_BODY = 4096;
inline constexpr size_t MAX_REQUEST_LINE = 8192;
inline constexpr size_t MAX_HEADER_LINE = 8192;
inline constexpr size_t MAX_HEADER = 32768;      // the request line and every header line together
inline constexpr size_t MAX_CONNECTIONS = 4096;  // more are closed as soon as they are accepted
inline constexpr unsigned MAX_REQUESTS_PER_CONNECTION = 1000;

struct ServerSettings {
  size_t threads = 0;         // event loops; 0: one per processor
  time_t timeoutseconds = 5;  // a request must be read, and its answer written, within this time
  // An idle keep-alive connection is closed after this time; a browser opens a new one on loopback
  // at no cost.
  time_t keepaliveseconds = 1;
  // Access-Control-Allow-Origin: * on every answer, so that map pages served from elsewhere can
  // use the tiles and descriptions.
  bool cors = false;
};

struct HttpRequest;
struct HttpResponse;

class TileServer {
 public:
  TileServer(std::vector<std::unique_ptr<ServedMap>> maps, std::vector<WebAsset> assets,
             ServerSettings settings = {});
  ~TileServer();
  TileServer(const TileServer&) = delete;
  TileServer& operator=(const TileServer&) = delete;

  // Binds to host:port; with port 0 to a free port. Returns the port, or -1 when it is taken or
  // the address is not valid.
  int bind(const std::string& host, int port);
  // Serves until stop() (from any thread). False when the server could not run.
  bool run();
  // Ends run() soon, with every open connection closed.
  void stop();
  bool running() const;

  size_t mapcount() const { return maps_.size(); }
  // Tile requests (/maps/<n>/<z>/<x>/<y>, any answer) since the server was made.
  uint64_t tilerequests() const { return tilerequests_.load(std::memory_order_relaxed); }

  // Answers one request that was read whole (used by the connections).
  void handle(const HttpRequest& req, HttpResponse& res);

  struct Loops;  // the event loops and the listening socket (defined with the connections)

 private:
  void route(const HttpRequest& req, HttpResponse& res);
  void handlemaps(std::string_view rest, const HttpRequest& req, HttpResponse& res);
  void handletile(size_t n, uint32_t z, uint32_t x, uint32_t y, const HttpRequest& req,
                  HttpResponse& res);
  void handletileinfo(size_t n, uint32_t z, uint32_t x, uint32_t y, HttpResponse& res);
  void handletilejson(size_t n, const HttpRequest& req, HttpResponse& res);
  std::shared_ptr<const MapSnapshot> freshsnapshot(size_t n);

  std::vector<std::unique_ptr<ServedMap>> maps_;
  std::vector<WebAsset> assets_;
  std::unique_ptr<Loops> loops_;  // the event loops and the listening socket
  bool cors_ = false;
  std::atomic<uint64_t> tilerequests_{0};
};

}  // namespace gemftools
