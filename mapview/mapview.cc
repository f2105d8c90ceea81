/*
 * Runs the map server from its command line to its exit status. mapview answers help, version and
 * usage errors itself and hands the rest to servemaps, which loads a snapshot of each map, binds a
 * port and blocks in the server until it is stopped. A helper thread owned by StopOnSignal turns
 * Ctrl-C into that stop. servemaps returns a failure as a value, and mapview prints it and waits
 * for Enter.
 */
#include "mapview/mapview.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "core/run/console.h"
#include "mapview/cmdline.h"
#include "mapview/server.h"
#include "programs/enter_wait.h"
#include "programs/exit_status.h"

namespace gemftools {

#ifndef MAPVIEW_VERSION
#define MAPVIEW_VERSION "0.0.0"
#endif

namespace {

int failwait(Console& console, int status, const std::string& message) {
  console.printf("%s\n", message.c_str());
  pressenter(console);
  return status;
}

std::string urlhost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Ends the server on SIGINT or SIGTERM. The signals are blocked in every thread (the mask is
// inherited), so they are taken here by sigwait and the server is stopped outside of any signal
// handler.
class StopOnSignal {
 public:
  // The mask covers the calling thread and the threads it starts later, so this object must be
  // built before server.run().
  explicit StopOnSignal(TileServer& server) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    waiter_ = std::thread([this, &server] {
      int sig = 0;
      sigwait(&set_, &sig);
      if (!done_) server.stop();
    });
  }
  ~StopOnSignal() {
    // done_ is set before the signal is sent, so a waiter woken by this SIGTERM returns without
    // calling stop. If a real Ctrl-C has already ended the wait, the join just collects the
    // finished thread.
    done_ = true;
    pthread_kill(waiter_.native_handle(), SIGTERM);
    waiter_.join();
  }
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;

 private:
  sigset_t set_{};
  std::atomic<bool> done_{false};
  std::thread waiter_;
};

}  // namespace

const char* mapviewversion() { return MAPVIEW_VERSION; }

ServeOutcome servemaps(const ViewOptions& opt, bool describe, Console& console) {
  std::vector<std::unique_ptr<ServedMap>> maps;
  for (const std::string& name : opt.maps) {
    LoadResult loaded = loadsnapshot(name);
    if (loaded.map == nullptr) return ServeOutcome{VIEW_EXIT_MAP, loaded.error};
    const MapSnapshot& m = *loaded.map;
    uint64_t tiles = 0;
    for (const ZoomSummary& z : m.zooms) tiles += z.tiles;
    if (describe) {
      console.printf("map %zu: %s, provider %s, %zu ranges, %llu tiles, %llu bytes\n", maps.size(),
                     name.c_str(), m.provider.c_str(), m.ranges.size(),
                     static_cast<unsigned long long>(tiles),
                     static_cast<unsigned long long>(m.totalsize));
    }
    maps.push_back(std::make_unique<ServedMap>(name, loaded.map));
  }

  // A peer that closes its connection early must not end the process with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  ServerSettings settings;
  settings.threads = opt.threads;
  settings.cors = opt.cors;
  TileServer server(std::move(maps),
                    std::vector<WebAsset>(builtinassets().begin(), builtinassets().end()),
                    settings);
  int port = server.bind(opt.host, opt.port);
  // Port 0 lets the system pick a free port, so a default port in use does not prevent a start. A
  // port the user gave is not swapped for another.
  if (port < 0 && !opt.portgiven) port = server.bind(opt.host, 0);
  if (port < 0) {
    return ServeOutcome{VIEW_EXIT_LISTEN,
                        "Cannot listen on " + urlhost(opt.host) + ":" + std::to_string(opt.port)};
  }
  console.printf("Open http://%s:%d/ in a web browser. Ctrl-C stops the server.\n",
                 urlhost(opt.host).c_str(), port);
  // run blocks, so without the flush the address could stay in the buffer when standard output is
  // a pipe.
  std::fflush(stdout);
  // Declared after server and so destroyed before it: the waiter is joined while the server it
  // refers to still exists.
  StopOnSignal stopper(server);
  if (!server.run()) return ServeOutcome{VIEW_EXIT_LISTEN, "The server stopped on an error"};
  console.printf("Stopped.\n");
  return ServeOutcome{};
}

int mapview(int argc, const char* const* argv) {
  const char* program = argc > 0 ? argv[0] : "Mapview";
  Console console;
  CmdlineResult cmd = parsecmdline(argc, argv);
  const ViewOptions& opt = cmd.options;
  if (opt.help) {
    console.printf("%s", usagetext(program).c_str());
    return VIEW_EXIT_OK;
  }
  if (opt.version) {
    console.printf("Mapview %s\n", mapviewversion());
    return VIEW_EXIT_OK;
  }
  for (const std::string& s : cmd.ignored) console.printf("switch %s ignored\n", s.c_str());
  if (!cmd.error.empty()) return failwait(console, VIEW_EXIT_USAGE, cmd.error);
  if (opt.maps.empty()) {
    console.printf("%s", usagetext(program).c_str());
    pressenter(console);
    return VIEW_EXIT_USAGE;
  }

  ServeOutcome served = servemaps(opt, true, console);
  if (served.status != VIEW_EXIT_OK) return failwait(console, served.status, served.error);
  return VIEW_EXIT_OK;
}

}  // namespace gemftools
