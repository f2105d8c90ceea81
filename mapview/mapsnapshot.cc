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

constexpr uint64_t FIRST_REQUEST = 1000;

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
bool waitsettled(std::vector<SplitFile>& files, uint64_t& totalsize) {
  for (int round = 0;; round++) {
    int64_t newest = INT64_MIN;
    for (const SplitFile& f : files) newest = std::max(newest, f.id.ctimens);
    int64_t now = wallclockns();
    if (newest > now + SETTLE_NS || newest <= now - SETTLE_NS) return true;
    if (round == SETTLE_ROUNDS) return false;
    std::this_thread::sleep_for(std::chrono::nanoseconds(newest + SETTLE_NS - now));
    uint64_t start = 0;
    for (SplitFile& f : files) {
      struct stat st {};
      if (fstat(f.fd.get(), &st) != 0) return false;
      f.id = fromstat(st);
      f.start = start;
      start += f.id.size;
    }
    totalsize = start;
  }
}

// Reads n bytes at position pos of the file, as many calls as it takes. Returns the count read,
// short at the end of the file or on an error.
uint64_t preadfull(int fd, uint8_t* dst, uint64_t n, uint64_t pos) {
  uint64_t done = 0;
  while (done < n) {
    ssize_t got =
        ::pread(fd, dst + done, static_cast<size_t>(n - done), static_cast<off_t>(pos + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<uint64_t>(got);
  }
  return done;
}

bool readexact(int fd, std::vector<uint8_t>& buf, uint64_t n, uint64_t pos) {
  buf.resize(static_cast<size_t>(n));
  return preadfull(fd, buf.data(), n, pos) == n;
}

LoadResult fail(std::string why) { return LoadResult{nullptr, std::move(why)}; }

// Parses the header held in file 0 into snap.header and snap.provider; returns a message on
// failure.
std::string readheader(MapSnapshot& snap) {
  const SplitFile& first = snap.files[0];
  const std::string bad = "Bad Gemf header: " + first.name;
  uint64_t avail = first.id.size;
  uint64_t want = std::min(avail, FIRST_REQUEST);
  if (want < 16) return bad;
  std::vector<uint8_t> start;
  SourcesHead sources;
  uint32_t consumed = 0;
  char provider[NAME_SIZE] = {};
  for (;;) {
    if (!readexact(first.fd.get(), start, want, 0)) return bad + " (short read)";
    if (getbe32(start.data()) != MAP_VERSION || getbe32(start.data() + 4) != MAP_TILE_SIZE)
      return bad;
    uint64_t need = 0;
    bool cut = false;
    provider[0] = '\0';
    consumed = readsources(sources, provider, {start.data(), start.size()}, &need, &cut);
    if (consumed != 0) break;
    if (need > avail || need > LIMIT32) return bad + " (sources run past the first file)";
    want = std::max(need, std::min(avail, 2 * want));
  }
  snap.provider = provider;

  uint32_t nranges = sources.nranges;
  uint32_t blockofs = consumed - 16;
  uint64_t rangebytes = HEAD_SIZE + uint64_t{RANGE_SIZE} * nranges;
  if (rangebytes > LIMIT32 || blockofs + rangebytes > avail) {
    return bad + " (ranges run past the first file)";
  }
  std::vector<uint8_t> ranges;
  if (!readexact(first.fd.get(), ranges, rangebytes, blockofs)) return bad + " (short read)";
  uint64_t ntiles = indexentries(std::span<const uint8_t>(ranges).subspan(HEAD_SIZE), nranges);
  uint64_t total = rangebytes + ENTRY_SIZE * ntiles;
  if (ntiles > LIMIT32 || total > LIMIT32) return bad + " (bad ranges)";
  if (blockofs + total > avail) return bad + " (tile index runs past the first file)";

  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[static_cast<size_t>(total)]);
  if (block == nullptr) return "Out of memory for the header of " + first.name;
  if (preadfull(first.fd.get(), block.get(), total, blockofs) != total) {
    return bad + " (short read)";
  }
  // The ranges are read a second time; a file changed in between may no longer agree.
  if (!decodeheaderblock({block.get(), static_cast<size_t>(total)}, blockofs, nranges,
                         static_cast<uint32_t>(ntiles))) {
    return bad + " (changed while read)";
  }
  snap.header.block = std::move(block);
  snap.header.size = total;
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

const SplitFile* fileholding(const MapSnapshot& map, uint64_t offs, uint32_t len) {
  for (const SplitFile& f : map.files) {
    if (offs >= f.start && offs - f.start < f.id.size) {
      return f.id.size - (offs - f.start) >= len ? &f : nullptr;
    }
  }
  return nullptr;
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
  uint64_t start = 0;
  for (int i = 0; i < MAX_SPLIT_FILES; i++) {
    SplitFile f;
    f.name = splitfilename(snap->base, i);
    // Without O_NONBLOCK the open of a named pipe would wait for a writer.
    f.fd = UniqueFd(::open(f.name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (f.fd.get() < 0) break;
    struct stat st {};
    if (fstat(f.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) break;
    f.id = fromstat(st);
    f.start = start;
    start += f.id.size;
    snap->files.push_back(std::move(f));
  }
  if (snap->files.empty()) return fail("Cannot open map: " + splitfilename(snap->base, 0));
  snap->totalsize = start;
  if (!waitsettled(snap->files, snap->totalsize)) {
    return fail("Map keeps changing: " + snap->files[0].name);
  }
  if (std::string why = readheader(*snap); !why.empty()) return fail(why);
  // A file rewritten while its header was read may have handed out a mixture of two maps.
  FileIdentity now;
  if (!identityof(snap->files[0].fd.get(), now) || !(now == snap->files[0].id)) {
    return fail("Map changed while its header was read: " + snap->files[0].name);
  }
  summarise(*snap);
  snap->generation = hashidentities(snap->files);
  // Builds the lookup index now, while the snapshot has one owner: later lookups only read it.
  (void)findtile(snap->header, 0, 0, 0);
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
  const SplitFile* f = fileholding(map, result.entry.offs, result.entry.len);
  if (f == nullptr) {
    result.status = TileStatus::Broken;
    return result;
  }
  FileIdentity after;
  uint32_t n = std::min(limit, result.entry.len);
  out.resize(n);
  uint64_t got = preadfull(f->fd.get(), reinterpret_cast<uint8_t*>(out.data()), n,
                           result.entry.offs - f->start);
  // Any change to the file before or during the read shows after it: a rewrite in place changes
  // its change time (the snapshot was taken of settled files, see SETTLE_NS), a cut its size.
  if (got != n || !identityof(f->fd.get(), after) || !(after == f->id)) {
    out.clear();
    result.status = TileStatus::Changed;
    return result;
  }
  result.status = TileStatus::Ok;
  return result;
}

}  // namespace gemftools
