// One map as it was on disk at one moment. A GEMF map: its split files held open, their identities,
// and its parsed header; serving reads its tiles with positioned reads (pread), so any number of
// threads can read from one snapshot at once with no lock. An MBTiles or sqlitedb database or a
// PMTiles archive: the file held open with its identity, and its tiles in an index read from the
// file through the tile-set readers (tilesetindex.h). The container is told by the file's content,
// never by its name alone: a database is never answered by a GEMF map that only shares its base
// name.
//
// Loading never ends the process: every failure (a missing file, a header that is refused or runs
// past the first file, a read that comes back short) is a message in the result. A snapshot is
// immutable once loaded; a map that changes on disk is noticed by comparing the files' identities
// (see stillcurrent) and answered by loading a new snapshot.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "containers/container_kind.h"
#include "core/files/split_reader.h"
#include "core/format/gemf_layout.h"
#include "mapview/tilesetindex.h"

namespace gemftools {

// What tells one version of a file from another: a file replaced by a new one has another inode, a
// file rewritten in place another size, modification time or change time. The change time (ctime)
// is set by the system on every write and cannot be set back by a program, as the modification
// time can (rsync --inplace, touch -r): a rewrite of the same size that restores the modification
// time still shows in it.
struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t size = 0;
  int64_t mtimens = 0;
  int64_t ctimens = 0;
  bool operator==(const FileIdentity&) const = default;
};

// File times come from a clock that advances in ticks (a few milliseconds on Linux): two writes
// within one tick leave the same change time. A file whose change time is older than this when it
// is read cannot be written again without its change time moving, so a snapshot is taken only of
// files whose last change is at least this old (loading waits for it, see loadsnapshot).
inline constexpr int64_t SETTLE_NS = 30'000'000;

// A file of the set as it was opened (read through MapSnapshot::set, which holds it open).
struct SplitFile {
  std::string name;
  FileIdentity id;
  uint64_t start = 0;  // set offset of the file's first byte
};

struct ZoomSummary {
  uint32_t zoom = 0;
  uint32_t ranges = 0;
  uint64_t positions = 0;  // index entries
  uint64_t tiles = 0;      // entries with bytes
  uint64_t bytes = 0;      // their total length
};

// A box of tile positions at one zoom level: a range record of a GEMF map (in header order), or for
// any other container the bounding box of the tiles of one level (one per level, ascending zoom).
struct ServedRange {
  uint32_t zoom = 0;
  uint32_t min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  uint64_t positions = 0;  // index entries of a GEMF range; the box's area otherwise
  uint64_t tiles = 0;      // positions with bytes
  uint64_t bytes = 0;      // their total length
};

struct MapSnapshot {
  ContainerKind kind = ContainerKind::gemf;
  std::string base;  // the map's name less its extension
  SplitReader set;   // GEMF: every file of the map, open; tiles are read by its positioned read
  // Any other container: file 0 (the database or archive) held open, so that its identity after a
  // read can be compared with files[0].id, and the index its tiles are read through.
  UniqueFd container;
  std::unique_ptr<const TileSetIndex> tileset;
  // A database's write-ahead log (name-wal) while it holds frames: a database in WAL mode changes
  // through it alone until a checkpoint. Empty while there is no log or an empty one.
  std::optional<FileIdentity> wal;
  std::vector<SplitFile> files;
  MapHeader header;                 // GEMF only
  std::string provider;             // the first source's name, as stored; the set's name otherwise
  std::vector<ZoomSummary> zooms;   // ascending zoom
  std::vector<ServedRange> ranges;  // see ServedRange
  uint64_t generation = 0;          // a hash of the files' identities, for ETags
  uint64_t totalsize = 0;           // the sum of the files' sizes
  // When file 0 was last found under the map's name unchanged (steady clock, nanoseconds).
  mutable std::atomic<int64_t> verifiedat{0};
};

// How long a look at the map's name stays good: a map replaced by a new file (renamed over the
// old one, whose bytes the snapshot still reads consistently) is noticed within this time.
inline constexpr int64_t VERIFY_INTERVAL_NS = 50'000'000;

struct LoadResult {
  std::shared_ptr<const MapSnapshot> map;
  std::string error;  // why there is no map
};

// Opens the map named name, its container told by its content. A GEMF map: its split files
// ("x.gemf": x.gemf, x.gemf-1, ... up to the first missing one; "X.GEMF" read as spelled, as the
// other programs do) and its header; a name without a .gemf extension is never read as the GEMF map
// of its base name. An MBTiles or sqlitedb database or a PMTiles archive: opened through the
// tile-set readers and its tiles listed into an index. Files changed less than SETTLE_NS ago are
// waited for (at most that long, a few times over while they keep changing), so that every later
// write to them shows in their change time.
LoadResult loadsnapshot(const std::string& name);

// The file whose identity tells whether the map named name is there and unchanged: file 0 of a
// GEMF map's split set, the named file itself otherwise.
std::string firstfileof(const std::string& name);

// The identity of an open file, or of a file by name; false when it cannot be had.
bool identityof(int fd, FileIdentity& id);
bool identityof(const std::string& file, FileIdentity& id);

// True while file 0 under the map's name is still the file the snapshot holds, unchanged; for a
// database also while its write-ahead log holds the frames it held (or still holds none).
bool stillcurrent(const MapSnapshot& map);

// The same, looking again only when the last look is older than VERIFY_INTERVAL_NS.
bool recentlycurrent(const MapSnapshot& map);

enum class TileStatus {
  Ok,          // bytes holds the tile
  NoTile,      // the map has no tile there (outside every range, or an empty entry)
  Changed,     // the map changed on disk since the snapshot was taken; load it again
  Broken,      // the index points outside the map's files
  Unreadable,  // a database's or archive's read failed; error says why
};

struct TileRead {
  TileStatus status = TileStatus::NoTile;
  // The entry read (Ok, Changed, Broken); for containers other than GEMF the tile's address in
  // its container and its length.
  TileIndexEntry entry{};
  uint64_t entrypos = 0;  // GEMF: the entry's byte position in the header block (0: none)
  std::string error;      // Unreadable: the reader's message
};

// Looks the tile up (the first range in header order with a non-empty entry supplies it) and reads
// at most limit of its bytes into out (all of them with the default). The file read is checked
// after the read against the snapshot: bytes read from a file that has changed in any way since the
// snapshot was taken (rewritten in place, cut short) are never handed out. A file replaced under
// the map's name is noticed through recentlycurrent().
TileRead readsnapshottile(const MapSnapshot& map, uint32_t zoom, uint32_t x, uint32_t y,
                          std::string& out, uint32_t limit = UINT32_MAX);

// The range record whose entries hold the entry at entrypos, or -1 (GEMF maps only).
int32_t rangeofentry(const MapSnapshot& map, uint64_t entrypos);

// The first range (in the order of MapSnapshot::ranges) that holds the position (empty entry or
// not), or -1.
int32_t rangeat(const MapSnapshot& map, uint32_t zoom, uint32_t x, uint32_t y);

}  // namespace gemftools
