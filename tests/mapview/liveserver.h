// A Mapview server running inside the test process on a free loopback port, and plain HTTP
// requests to it: through the library's client, or as raw bytes for requests no client would send.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mapview/server.h"

using namespace gemftools;

struct LiveServer {
  // Serves the named maps (each must load) with the built-in page files and extra ones.
  explicit LiveServer(const std::vector<std::string>& maps, std::vector<WebAsset> extra = {});
  ~LiveServer();
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  std::unique_ptr<TileServer> server;
  std::thread thread;
  int port = -1;
  std::string url(const std::string& path) const;
};

// Sends bytes on a new connection and returns the first response: everything the server answers
// until that response is complete, the server closes the connection, or 5 seconds pass.
// (A HEAD request should ask for "Connection: close": its Content-Length announces no body.)
std::string rawrequest(int port, const std::string& bytes);

// The status code of the first response line of an answer, or -1.
int statusof(const std::string& answer);
