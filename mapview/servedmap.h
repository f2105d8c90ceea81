// A map being served: its name and the snapshot that requests read from, replaced by a fresh one
// when the map changes on disk.
//
// Requests take the current snapshot (a shared pointer copied under a short lock) and read from it
// with no lock held. One that finds the map changed asks for a reload; only one thread loads at a
// time, and a thread that arrives after another has already reloaded takes that snapshot instead
// of loading again. While the map cannot be loaded (half written by another program), a file that
// has not changed since the last attempt is not tried again for a short while, so that a stream of
// requests does not turn into a stream of header reads. A map that stays unreadable for
// GIVE_UP_AFTER is no longer taken for one being rewritten: it is gone (its first file is missing)
// or damaged (its header is refused), and says why; it is still tried again, and served again as
// soon as it can be read.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "mapview/mapsnapshot.h"

namespace gemftools {

// A map that could not be loaded is taken for one being rewritten for this long after the first
// failure, and then for gone or damaged.
inline constexpr std::chrono::seconds GIVE_UP_AFTER{3};

// Why a map cannot be served now.
enum class MapFaultKind {
  Rewriting,  // unreadable for less than GIVE_UP_AFTER: probably being written; try again
  Gone,       // its first file has been missing for GIVE_UP_AFTER
  Damaged,    // it has been refused for GIVE_UP_AFTER; reason says why
};

struct MapFault {
  MapFaultKind kind = MapFaultKind::Rewriting;
  std::string reason;  // the last load's message
};

class ServedMap {
 public:
  ServedMap(std::string name, std::shared_ptr<const MapSnapshot> first);

  const std::string& name() const { return name_; }
  std::shared_ptr<const MapSnapshot> current() const;

  // Called with the snapshot a request found out of date. Returns the snapshot to use: a newer one
  // (loaded here or by another thread), or nullptr while the map cannot be loaded.
  std::shared_ptr<const MapSnapshot> reload(const std::shared_ptr<const MapSnapshot>& seen);

  // Why the last reload gave no snapshot (meaningful after reload returned nullptr).
  MapFault fault() const;

 private:
  std::string name_;
  mutable std::mutex current_mutex_;  // guards current_ only, never held during a read
  std::shared_ptr<const MapSnapshot> current_;
  std::mutex reload_mutex_;  // one loader at a time; guards the fields below
  std::chrono::steady_clock::time_point lastfailure_{};
  bool failed_ = false;
  FileIdentity failedid_;           // file 0 as it was when loading last failed
  mutable std::mutex fault_mutex_;  // guards the fields below, apart from the loader's lock
  std::chrono::steady_clock::time_point failingsince_{};  // the first of the failures in a row
  bool gone_ = false;                                     // file 0 was missing at the last failure
  std::string lasterror_;                                 // the last failure's message
};

}  // namespace gemftools
