// The HTTP side of Mapview: routes requests to the maps, the descriptions and the page's files.
//
// Paths (GET and HEAD; anything else is 400):
//   /, /mapview.js, ...       the page's files (a fixed table: no URL ever names a file on disk)
//   /maps.json               every map's description, as a JSON array
//   /maps/<n>.json           map n's description
//   /maps/<n>/<z>/<x>/<y>    a tile's stored bytes, typed by their signature; 404 where the map has
//                            no tile; ETag and Cache-Control, 304 for a matching If-None-Match
//   /maps/<n>/<z>/<x>/<y>.json   what is at that position: length, kind, range
// Numbers in paths are strict decimals (see numbers.h): anything else is 400; a map number past the
// last map and any other path is 404. Request lines, header lines and bodies are limited in size.
//
// Each connection is served by one thread of a pool; tiles are read with positioned reads from a
// snapshot of the map, with no lock held. A map found changed on disk is loaded again, and while
// it cannot be (another program is writing it) its tiles are answered with 503.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "mapview/servedmap.h"
#include "mapview/webassets.h"

// Cache-Control of tiles and descriptions: a viewer asks again after this many seconds, and the
// ETag makes the answer a 304 while the map is unchanged.
inline constexpr int TILE_MAX_AGE = 60;
inline constexpr size_t MAX_BODY = 4096;

struct ServerSettings {
  size_t threads = 0;  // 0: a default from the processor count
  time_t timeoutseconds = 5;  // read and write timeouts
  // An idle keep-alive connection is closed after this time. Kept short: stopping the server waits
  // for the connections that are open, and a browser opens a new one on loopback at no cost.
  time_t keepaliveseconds = 1;
};

class TileServer {
 public:
  TileServer(std::vector<std::unique_ptr<ServedMap>> maps, std::vector<WebAsset> assets,
             ServerSettings settings = {});
  TileServer(const TileServer&) = delete;
  TileServer& operator=(const TileServer&) = delete;

  // Binds to host:port; with port 0 to a free port. Returns the port, or -1 when it is taken or
  // the address is not valid.
  int bind(const std::string& host, int port);
  // Serves until stop() (from any thread). False when the server could not run.
  bool run();
  void stop();
  bool running() const { return http_.is_running(); }

  size_t mapcount() const { return maps_.size(); }

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  void handlemaps(std::string_view rest, const httplib::Request& req, httplib::Response& res);
  void handletile(size_t n, uint32_t z, uint32_t x, uint32_t y, const httplib::Request& req,
                  httplib::Response& res);
  void handletileinfo(size_t n, uint32_t z, uint32_t x, uint32_t y, httplib::Response& res);
  std::shared_ptr<const MapSnapshot> freshsnapshot(size_t n);

  std::vector<std::unique_ptr<ServedMap>> maps_;
  std::vector<WebAsset> assets_;
  httplib::Server http_;
};
