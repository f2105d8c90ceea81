#include "mapview/mapsnapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <new>
#include <thread>

#include "core/codec.h"
#include "core/header_reader.h"
#include "core/limits.h"
#include "core/names.h"
#include "core/readtile.h"

namespace gemftools {

namespace {

FileIdentity fromstat(const struct stat& st) {
  FileIdentity id;
  id.dev = static_cast<uint64_t>(st.st_dev);
  id.ino = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<uint64_t>(st.st_size);
  id.mtimens = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.ctimens = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return id;
}

// A map still being written is waited for this many times SETTLE_NS at most.
constexpr int SETTLE_ROUNDS = 4;

int64_t wallclockns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits until the newest change time of the files is SETTLE_NS in the past, then takes their
// identities again (and their set offsets, which follow the sizes). False when they are still
// changing after SETTLE_ROUNDS waits. A change time further in the future than one wait (a clock
// set back) cannot be waited for and is taken as it is.
bool waitsettled(const SplitReader& set, std::vector<SplitFile>& files, uint64_t& totalsize) {
  for (int round = 0;; round++) {
    int64_t newest = INT64_MIN;
    for (const SplitFile& f : files) newest = std::max(newest, f.id.ctimens);
    int64_t now = wallclockns();
    if (newest > now + SETTLE_NS || newest <= now - SETTLE_NS) return true;
    if (round == SETTLE_ROUNDS) return false;
    std::this_thread::sleep_for(std::chrono::nanoseconds(newest + SETTLE_NS - now));
    uint64_t start = 0;
    for (size_t i = 0; i < files.size(); i++) {
      SplitFile& f = files[i];
      struct stat st {};
      if (fstat(set.descriptor(static_cast<int>(i)), &st) != 0) return false;
      f.id = fromstat(st);
      f.start = start;
      start += f.id.size;
    }
    totalsize = start;
  }
}

LoadResult fail(std::string why) { return LoadResult{nullptr, std::move(why)}; }

// Parses the header held in file 0 into snap.header and snap.provider; returns a message on
// failure.
std::string readheader(MapSnapshot& snap) {
  const std::string bad = "Bad Gemf header: " + snap.files[0].name;
  HeaderRead read = gemftools::readheader(snap.set, "");
  if (read.fault.kind == Failure::read_no_memory) {
    return "Out of memory for the header of " + snap.files[0].name;
  }
  if (read.fault) return bad + " (runs past the end of the first file)";
  switch (read.refused) {
    case HeaderRefusal::none:
      break;
    case HeaderRefusal::not_gemf:
      return bad;
    case HeaderRefusal::sources_bad:
      return bad + " (sources run past the first file)";
    case HeaderRefusal::ranges_bad:
      return bad + " (bad ranges)";
    case HeaderRefusal::changed:
      return bad + " (changed while read)";
  }
  snap.provider = read.provider;
  snap.header = std::move(read.header);
  return {};
}

void summarise(MapSnapshot& snap) {
  const MapHeader& h = snap.header;
  std::map<uint32_t, ZoomSummary> zooms;
  uint32_t n = h.nranges();
  snap.rangetiles.assign(n, 0);
  snap.rangebytes.assign(n, 0);
  for (uint32_t i = 0; i < n; i++) {
    TileRange r = h.range(i);
    uint64_t tiles = 0, bytes = 0;
    for (uint64_t k = 0; k < r.tiles; k++) {
      uint32_t len = h.entrylen(r, k);
      if (len != 0) {
        tiles++;
        bytes += len;
      }
    }
    snap.rangetiles[i] = tiles;
    snap.rangebytes[i] = bytes;
    ZoomSummary& z = zooms[r.zoom];
    z.zoom = r.zoom;
    z.ranges++;
    z.positions += r.tiles;
    z.tiles += tiles;
    z.bytes += bytes;
  }
  for (const auto& [zoom, z] : zooms) snap.zooms.push_back(z);
}

uint64_t hashidentities(const std::vector<SplitFile>& files) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint64_t v) {
    for (int i = 0; i < 8; i++) {
      h ^= (v >> (8 * i)) & 0xFF;
      h *= 1099511628211ull;
    }
  };
  for (const SplitFile& f : files) {
    mix(f.id.dev);
    mix(f.id.ino);
    mix(f.id.size);
    mix(static_cast<uint64_t>(f.id.mtimens));
    mix(static_cast<uint64_t>(f.id.ctimens));
  }
  return h;
}

}  // namespace

bool identityof(int fd, FileIdentity& id) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  id = fromstat(st);
  return true;
}

bool identityof(const std::string& file, FileIdentity& id) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  id = fromstat(st);
  return true;
}

LoadResult loadsnapshot(const std::string& name) {
  auto snap = std::make_shared<MapSnapshot>();
  snap->base = stripextension(name);
  if (snap->set.open(name) == 0) return fail("Cannot open map: " + snap->set.filename(0));
  uint64_t start = 0;
  for (int i = 0; i < snap->set.files(); i++) {
    SplitFile f;
    f.name = snap->set.filename(i);
    if (!identityof(snap->set.descriptor(i), f.id) || f.id.size != snap->set.filesize(i)) {
      return fail("Map changed while opened: " + f.name);
    }
    f.start = start;
    start += f.id.size;
    snap->files.push_back(std::move(f));
  }
  snap->totalsize = start;
  if (!waitsettled(snap->set, snap->files, snap->totalsize)) {
    return fail("Map keeps changing: " + snap->files[0].name);
  }
  // The reader measured the files when it opened them; files that grew or shrank while they
  // settled are read again as a new snapshot.
  for (int i = 0; i < snap->set.files(); i++) {
    if (snap->files[static_cast<size_t>(i)].id.size != snap->set.filesize(i))
      return fail("Map changed while opened: " + snap->files[static_cast<size_t>(i)].name);
  }
  if (std::string why = readheader(*snap); !why.empty()) return fail(why);
  // A file rewritten while its header was read may have handed out a mixture of two maps.
  FileIdentity now;
  if (!identityof(snap->set.descriptor(0), now) || !(now == snap->files[0].id)) {
    return fail("Map changed while its header was read: " + snap->files[0].name);
  }
  summarise(*snap);
  snap->generation = hashidentities(snap->files);
  return LoadResult{std::move(snap), {}};
}

bool stillcurrent(const MapSnapshot& map) {
  // The name leads to the file now under it: a map replaced by a new file shows another inode, one
  // rewritten in place (the same inode) another size or time.
  FileIdentity byname;
  return identityof(map.files[0].name, byname) && byname == map.files[0].id;
}

bool recentlycurrent(const MapSnapshot& map) {
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
  if (now - map.verifiedat.load(std::memory_order_relaxed) < VERIFY_INTERVAL_NS) return true;
  if (!stillcurrent(map)) return false;
  map.verifiedat.store(now, std::memory_order_relaxed);
  return true;
}

int32_t rangeofentry(const MapSnapshot& map, uint64_t entrypos) {
  for (uint32_t i = 0; i < map.header.nranges() && i <= INT32_MAX; i++) {
    TileRange r = map.header.range(i);
    if (entrypos >= r.offs && entrypos < r.offs + uint64_t{ENTRY_SIZE} * r.tiles) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

int32_t rangeat(const MapSnapshot& map, uint32_t zoom, uint32_t x, uint32_t y) {
  uint32_t n = map.header.nranges();
  for (uint32_t i = 0; i < n && i <= INT32_MAX; i++) {
    TileRange r = map.header.range(i);
    if (r.zoom == zoom && r.min_x <= x && x <= r.max_x && r.min_y <= y && y <= r.max_y) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

TileRead readsnapshottile(const MapSnapshot& map, uint32_t zoom, uint32_t x, uint32_t y,
                          std::string& out, uint32_t limit) {
  TileRead result;
  out.clear();
  FoundTile found = findtile(map.header, zoom, x, y);
  if (!found) {
    result.status = recentlycurrent(map) ? TileStatus::NoTile : TileStatus::Changed;
    return result;
  }
  result.entry = map.header.entryat(found.entrypos());
  result.entrypos = found.entrypos();
  if (!recentlycurrent(map)) {
    result.status = TileStatus::Changed;
    return result;
  }
  SplitPosition at = map.set.locate(result.entry.offs, result.entry.len);
  if (!at) {
    result.status = TileStatus::Broken;
    return result;
  }
  const SplitFile& f = map.files[static_cast<size_t>(at.file)];
  FileIdentity after;
  uint32_t n = std::min(limit, result.entry.len);
  out.resize(n);
  uint64_t got = map.set.pread(at, {reinterpret_cast<uint8_t*>(out.data()), n});
  // Any change to the file before or during the read shows after it: a rewrite in place changes
  // its change time (the snapshot was taken of settled files, see SETTLE_NS), a cut its size.
  if (got != n || !identityof(map.set.descriptor(at.file), after) || !(after == f.id)) {
    out.clear();
    result.status = TileStatus::Changed;
    return result;
  }
  result.status = TileStatus::Ok;
  return result;
}

}  // namespace gemftools
