/*
 * Holds the snapshot that requests read and replaces it when the map on disk has changed. current
 * copies the pointer, reload loads a new snapshot or records the failure, and fault turns that
 * record into a reason.
 */
#include "mapview/servedmap.h"

namespace gemftools {

namespace {

// A map that could not be loaded is not tried again sooner than this.
constexpr std::chrono::milliseconds RETRY_AFTER{100};

}  // namespace

ServedMap::ServedMap(std::string name, std::shared_ptr<const MapSnapshot> first)
    : name_(std::move(name)), current_(std::move(first)) {}

std::shared_ptr<const MapSnapshot> ServedMap::current() const {
  std::lock_guard<std::mutex> lock(current_mutex_);
  return current_;
}

std::shared_ptr<const MapSnapshot> ServedMap::reload(
    const std::shared_ptr<const MapSnapshot>& seen) {
  std::lock_guard<std::mutex> loading(reload_mutex_);
  std::shared_ptr<const MapSnapshot> now = current();
  // A snapshot other than seen was put there by another thread, perhaps while this one waited for
  // the lock.
  if (now != seen && now != nullptr && stillcurrent(*now)) return now;
  auto clock = std::chrono::steady_clock::now();
  FileIdentity id;
  // Taken before the load: a file changed during a failed load then differs from failedid_ and is
  // tried again at once.
  bool known = identityof(firstfileof(name_), id);
  if (failed_ && known && id == failedid_ && clock - lastfailure_ < RETRY_AFTER) return nullptr;
  LoadResult loaded = loadsnapshot(name_);
  if (loaded.map == nullptr) {
    {
      std::lock_guard<std::mutex> lock(fault_mutex_);
      // Only the first failure in a row sets the start, so retries do not push GIVE_UP_AFTER
      // further away.
      if (!failed_) failingsince_ = clock;
      gone_ = !known;
      lasterror_ = loaded.error;
    }
    failed_ = true;
    failedid_ = known ? id : FileIdentity{};
    lastfailure_ = clock;
    return nullptr;
  }
  failed_ = false;
  {
    // A request that saw the failure just before this load reads "being rewritten" from fault().
    std::lock_guard<std::mutex> lock(fault_mutex_);
    failingsince_ = clock;
  }
  {
    std::lock_guard<std::mutex> lock(current_mutex_);
    current_ = loaded.map;
  }
  return loaded.map;
}

MapFault ServedMap::fault() const {
  std::lock_guard<std::mutex> lock(fault_mutex_);
  MapFault f;
  f.reason = lasterror_;
  if (std::chrono::steady_clock::now() - failingsince_ >= GIVE_UP_AFTER) {
    f.kind = gone_ ? MapFaultKind::Gone : MapFaultKind::Damaged;
  }
  return f;
}

}  // namespace gemftools
