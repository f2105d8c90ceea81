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

#include "core/files/names.h"
#include "core/format/codec.h"
#include "core/format/header_reader.h"
#include "core/format/limits.h"
#include "core/format/readtile.h"
#include "engine/convert.h"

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
  for (uint32_t i = 0; i < n; i++) {
    TileRange r = h.range(i);
    ServedRange s{r.zoom, r.min_x, r.max_x, r.min_y, r.max_y, r.tiles, 0, 0};
    for (uint64_t k = 0; k < r.tiles; k++) {
      uint32_t len = h.entrylen(r, k);
      if (len != 0) {
        s.tiles++;
        s.bytes += len;
      }
    }
    snap.ranges.push_back(s);
    ZoomSummary& z = zooms[r.zoom];
    z.zoom = r.zoom;
    z.ranges++;
    z.positions += r.tiles;
    z.tiles += s.tiles;
    z.bytes += s.bytes;
  }
  for (const auto& [zoom, z] : zooms) snap.zooms.push_back(z);
}

// The levels of an indexed tile set: the bounding box of each level's tiles as its one range.
void summarisetileset(MapSnapshot& snap) {
  for (const ListedTile& t : snap.tileset->tiles()) {
    if (snap.ranges.empty() || snap.ranges.back().zoom != t.id.zoom) {
      snap.ranges.push_back(ServedRange{t.id.zoom, t.id.x, t.id.x, t.id.y, t.id.y, 0, 0, 0});
    }
    ServedRange& r = snap.ranges.back();
    r.min_x = std::min(r.min_x, t.id.x);
    r.max_x = std::max(r.max_x, t.id.x);
    r.min_y = std::min(r.min_y, t.id.y);
    r.max_y = std::max(r.max_y, t.id.y);
    r.tiles++;
    r.bytes += t.length;
  }
  for (ServedRange& r : snap.ranges) {
    r.positions = (uint64_t{r.max_x} - r.min_x + 1) * (uint64_t{r.max_y} - r.min_y + 1);
    snap.zooms.push_back(ZoomSummary{r.zoom, 1, r.positions, r.tiles, r.bytes});
  }
}

uint64_t hashidentities(const std::vector<SplitFile>& files,
                        const std::optional<FileIdentity>& wal) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint64_t v) {
    for (int i = 0; i < 8; i++) {
      h ^= (v >> (8 * i)) & 0xFF;
      h *= 1099511628211ull;
    }
  };
  auto mixid = [&mix](const FileIdentity& id) {
    mix(id.dev);
    mix(id.ino);
    mix(id.size);
    mix(static_cast<uint64_t>(id.mtimens));
    mix(static_cast<uint64_t>(id.ctimens));
  };
  for (const SplitFile& f : files) mixid(f.id);
  if (wal) mixid(*wal);
  return h;
}

bool isdatabase(ContainerKind kind) {
  return kind == ContainerKind::mbtiles || kind == ContainerKind::sqlitedb;
}

// The write-ahead log of the database at path while it holds frames. A log that is missing or
// empty (as SQLite makes it for a reader, and leaves it after a checkpoint that truncates it) adds
// nothing to the database. Its change time is left out: SQLite gives the log the database's owner
// each time a connection opens it, and that alone moves the change time. A commit grows the log or
// writes it again from its start, which moves its size or modification time.
std::optional<FileIdentity> walof(const std::string& path) {
  FileIdentity id;
  if (!identityof(path + "-wal", id) || id.size == 0) return std::nullopt;
  id.ctimens = 0;
  return id;
}

// A database's or archive's files (the file and a database's log) as they are now, through the
// open file and the log's name; false when the open file cannot be measured.
bool measuretileset(MapSnapshot& snap) {
  if (!identityof(snap.container.get(), snap.files[0].id)) return false;
  if (isdatabase(snap.kind)) snap.wal = walof(snap.files[0].name);
  snap.totalsize = snap.files[0].id.size;
  return true;
}

// Loads a database or an archive once. Returns a map, or a message with changed set when the file
// changed while it was read (worth another attempt at once).
LoadResult loadtilesetonce(const std::string& name, ContainerKind kind, bool& changed) {
  changed = false;
  auto snap = std::make_shared<MapSnapshot>();
  snap->kind = kind;
  snap->base = stripextension(name);
  snap->container.reset(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (snap->container.get() < 0) return fail("Cannot open map: " + name);
  snap->files.push_back(SplitFile{name, {}, 0});
  // As for a GEMF map's files: the last change must lie SETTLE_NS in the past, so that any later
  // write shows in the change time (in the modification time, for the log).
  for (int round = 0;; round++) {
    if (!measuretileset(*snap)) return fail("Cannot open map: " + name);
    int64_t newest = snap->files[0].id.ctimens;
    if (snap->wal) newest = std::max(newest, snap->wal->mtimens);
    int64_t now = wallclockns();
    if (newest > now + SETTLE_NS || newest <= now - SETTLE_NS) break;
    if (round == SETTLE_ROUNDS) return fail("Map keeps changing: " + name);
    std::this_thread::sleep_for(std::chrono::nanoseconds(newest + SETTLE_NS - now));
  }
  TileSetResult<std::unique_ptr<TileSource>> source = opentileset(name);
  if (!source) return fail("Cannot open map: " + source.error().message);
  TileSetResult<std::unique_ptr<TileSetIndex>> index =
      TileSetIndex::build(std::move(source.value()));
  if (!index) return fail("Cannot read map: " + index.error().message);
  snap->tileset = std::move(index.value());
  // The file read must be the one measured, unchanged; a database's last connection may also have
  // moved its log into it (a checkpoint) on closing.
  FileIdentity byfd, byname;
  if (!identityof(snap->container.get(), byfd) || !(byfd == snap->files[0].id) ||
      !identityof(name, byname) || !(byname == snap->files[0].id) ||
      (isdatabase(kind) && walof(name) != snap->wal)) {
    changed = true;
    return fail("Map changed while it was read: " + name);
  }
  snap->provider = snap->tileset->metadata().name;
  summarisetileset(*snap);
  snap->generation = hashidentities(snap->files, snap->wal);
  return LoadResult{std::move(snap), {}};
}

LoadResult loadtileset(const std::string& name, ContainerKind kind) {
  bool changed = false;
  LoadResult loaded;
  for (int attempt = 0; attempt < 3; attempt++) {
    loaded = loadtilesetonce(name, kind, changed);
    if (!changed) break;
  }
  return loaded;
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

std::string firstfileof(const std::string& name) {
  if (!isgemfname(name)) return name;
  return splitfilename(stripextension(name), 0, readextension(name));
}

LoadResult loadsnapshot(const std::string& name) {
  // The content tells the container. A name that is not a GEMF map's is never read as the split set
  // of its base name (the GEMF map beside a database): a GEMF map under another name (a download
  // saved as "chart.bin") is read as the one file it is, as gemf reads it; a GEMF name that holds
  // something else is read as what it holds, and one that does not exist or is no known kind is
  // left to the GEMF reader, which says what is wrong with it.
  TileSetResult<ContainerKind> kind = detectcontainer(name);
  const bool gemfname = isgemfname(name);
  if (!gemfname && !kind) return fail("Cannot open map: " + kind.error().message);
  if (kind && kind.value() != ContainerKind::gemf) {
    if (kind.value() != ContainerKind::folder) return loadtileset(name, kind.value());
    if (!gemfname) return fail("Cannot open map: " + name + ": a folder of tiles is not served");
  }
  auto snap = std::make_shared<MapSnapshot>();
  snap->base = stripextension(name);
  if (gemfname) {
    if (snap->set.open(name) == 0) return fail("Cannot open map: " + snap->set.filename(0));
  } else {
    std::vector<UniqueFd> files;
    files.emplace_back(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (files[0].get() < 0 || snap->set.adopt(name, std::move(files)) == 0) {
      return fail("Cannot open map: " + name);
    }
  }
  uint64_t start = 0;
  for (int i = 0; i < snap->set.files(); i++) {
    SplitFile f;
    f.name = gemfname ? snap->set.filename(i) : name;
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
  snap->generation = hashidentities(snap->files, std::nullopt);
  return LoadResult{std::move(snap), {}};
}

bool stillcurrent(const MapSnapshot& map) {
  // The name leads to the file now under it: a map replaced by a new file shows another inode, one
  // rewritten in place (the same inode) another size or time.
  FileIdentity byname;
  if (!identityof(map.files[0].name, byname) || !(byname == map.files[0].id)) return false;
  // A database in WAL mode changes through its log until a checkpoint writes the log into it.
  return !isdatabase(map.kind) || walof(map.files[0].name) == map.wal;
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
  if (map.kind != ContainerKind::gemf) return -1;
  for (uint32_t i = 0; i < map.header.nranges() && i <= INT32_MAX; i++) {
    TileRange r = map.header.range(i);
    if (entrypos >= r.offs && entrypos < r.offs + uint64_t{ENTRY_SIZE} * r.tiles) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

int32_t rangeat(const MapSnapshot& map, uint32_t zoom, uint32_t x, uint32_t y) {
  for (size_t i = 0; i < map.ranges.size() && i <= INT32_MAX; i++) {
    const ServedRange& r = map.ranges[i];
    if (r.zoom == zoom && r.min_x <= x && x <= r.max_x && r.min_y <= y && y <= r.max_y) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

namespace {

TileRead readtilesettile(const MapSnapshot& map, uint32_t zoom, uint32_t x, uint32_t y,
                         std::string& out, uint32_t limit) {
  TileRead result;
  const ListedTile* tile = map.tileset->find(zoom, x, y);
  if (tile == nullptr) {
    result.status = recentlycurrent(map) ? TileStatus::NoTile : TileStatus::Changed;
    return result;
  }
  result.entry = TileIndexEntry{tile->address.value, tile->length};
  if (!recentlycurrent(map)) {
    result.status = TileStatus::Changed;
    return result;
  }
  result.status = TileStatus::Ok;
  if (limit == 0) return result;
  thread_local std::vector<uint8_t> bytes;
  TileSetStatus read = map.tileset->read(*tile, bytes);
  // As for a GEMF map: a file written before or during the read shows in its identity after it,
  // and a database in WAL mode in its log.
  FileIdentity after;
  if (!identityof(map.container.get(), after) || !(after == map.files[0].id) ||
      (isdatabase(map.kind) && walof(map.files[0].name) != map.wal)) {
    result.status = TileStatus::Changed;
    return result;
  }
  if (!read) {
    result.status = TileStatus::Unreadable;
    result.error = read.error().message;
    return result;
  }
  size_t n = std::min<size_t>(limit, bytes.size());
  out.assign(reinterpret_cast<const char*>(bytes.data()), n);
  return result;
}

}  // namespace

TileRead readsnapshottile(const MapSnapshot& map, uint32_t zoom, uint32_t x, uint32_t y,
                          std::string& out, uint32_t limit) {
  out.clear();
  if (map.tileset != nullptr) return readtilesettile(map, zoom, x, y, out, limit);
  TileRead result;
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
