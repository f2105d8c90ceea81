#include "engine/database_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/files/names.h"
#include "core/run/console.h"
#include "core/run/log.h"
#include "core/run/options.h"
#include "tiledatabase/mbtiles_reader.h"
#include "tiledatabase/tiledb_reader.h"

namespace gemftools {

namespace {

TileSetError damaged(const std::string& path, const std::string& why) {
  return TileSetError{TileSetFailure::input_damaged, path + ": " + why};
}

// Connections a scan reads on at once at most: beyond them the scan goes at the pace of the
// memory, not of the processors.
constexpr uint32_t MAX_SCAN_CONNECTIONS = 8;

// A connection's own cache of pages kept small: the file's pages are in the system's page cache
// already, every reader thread has a connection, and a scan meets each page once.
void smallcache(TileDatabase& t) {
  sqlite3_exec(t.db, "pragma cache_size = -64", nullptr, nullptr, nullptr);
}

std::string where(const ListedTile& t) {
  return "zoom " + std::to_string(t.id.zoom) + ", column " + std::to_string(t.id.x) + ", row " +
         std::to_string(t.id.y);
}

// One connection per reader, so that threads read the database at once.
class DatabaseReader final : public TileReader {
 public:
  DatabaseReader(std::string path, ContainerKind kind, std::string rowid)
      : path_(std::move(path)), kind_(kind), rowid_(std::move(rowid)), log_(console_) {
    log_.quiet();
  }

  TileSetStatus open() {
    // One reader per thread: mapped, every one of them would hold the whole file as resident
    // memory. Reads through the page cache cost the same.
    db_.mapbytes = 0;
    // A sqlitedb connection also reads how the database numbers its tiles.
    bool opened = kind_ == ContainerKind::sqlitedb ? sqlitedbopen(db_, path_.c_str(), log_)
                                                   : tiledbopen(db_, path_.c_str(), log_);
    if (!opened)
      return TileSetError{TileSetFailure::input_unreadable, path_ + ": cannot be opened"};
    smallcache(db_);
    return {};
  }

  TileSetStatus read(const ListedTile& tile, std::vector<uint8_t>& out) override {
    if (TileSetStatus st = fetch(tile); !st) return st;
    out.assign(blob_.data.get(), blob_.data.get() + tile.length);
    return {};
  }

  TileSetStatus readinto(const ListedTile& tile, std::span<uint8_t> out) override {
    if (TileSetStatus st = fetch(tile); !st) return st;
    if (out.size() != tile.length)
      return damaged(path_, "the tile at " + where(tile) + " cannot be read");
    std::copy(blob_.data.get(), blob_.data.get() + tile.length, out.begin());
    return {};
  }

 private:
  // Reads the tile's bytes into blob_, exactly the length listed.
  TileSetStatus fetch(const ListedTile& tile) {
    TileFetch got =
        kind_ == ContainerKind::mbtiles
            ? mbttile(db_, tile.id.zoom, tile.id.x, tile.id.y, blob_, rowid_,
                      static_cast<int64_t>(tile.address.value))
            : sqltile(db_, static_cast<int32_t>(tile.id.zoom), tile.id.x, tile.id.y, blob_);
    if (got.fault) return damaged(path_, "the tile at " + where(tile) + " cannot be read");
    if (!db_.damage.empty()) return damaged(path_, db_.damage);
    if (got.len != tile.length)
      return damaged(path_, "the tile at " + where(tile) + " changed while it was read");
    return {};
  }

  std::string path_;
  ContainerKind kind_;
  std::string rowid_;
  Console console_;
  Log log_;
  TileDatabase db_;
  Blob blob_;
};

}  // namespace

TileSetResult<std::unique_ptr<DatabaseSource>> DatabaseSource::open(
    const std::string& path, ContainerKind kind, const std::vector<uint32_t>& excluded,
    uint32_t threads) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return TileSetError{TileSetFailure::input_missing, path + ": no such file"};
    return TileSetError{TileSetFailure::input_unreadable, path + ": " + std::strerror(errno)};
  }
  std::unique_ptr<DatabaseSource> src(new DatabaseSource);
  src->path_ = path;
  src->kind_ = kind;
  Console console;
  Log log(console);
  log.quiet();
  ToolOptions options = defaultoptions();
  LevelPlan plan{};
  for (uint32_t g = 0; g < GRID_LEVELS; g++) plan[g] = true;
  for (uint32_t z : excluded) {
    if (z < GRID_LEVELS) plan[z] = false;
    if (z < static_cast<uint32_t>(ZOOM_LEVELS)) options.zoomoff[z] = 1;
  }
  std::string mapname = filepart(stripextension(path));
  TileDatabase db;
  // The scan reads through the page cache: a mapping of the file would show as the run's resident
  // memory, as large as the database, and reads cost the same.
  if (kind == ContainerKind::sqlitedb) {
    std::array<char, NAME_SIZE> source{};
    sqlinfo(db, path.c_str(), "", mapname.c_str(), source, log);
    src->convertedsource_ = source.data();
    db.mapbytes = 0;
    if (!sqlitedbopen(db, path.c_str(), log))
      return TileSetError{TileSetFailure::input_unreadable, path + ": cannot be opened"};
    smallcache(db);
    // The scan that reads every image (so that a damaged one is found before anything is written)
    // is the one the grid is built from: the database is read once.
    ConvertHooks hooks;
    hooks.onepass = true;
    hooks.scanconnections = std::clamp<uint32_t>(threads, 1, MAX_SCAN_CONNECTIONS);
    src->grid_ = buildsqlitedbgrid(console, db, plan, hooks);
    src->metadata_.name = src->convertedsource_;
  } else {
    db.mapbytes = 0;
    if (!tiledbopen(db, path.c_str(), log))
      return TileSetError{TileSetFailure::input_unreadable, path + ": cannot be opened"};
    smallcache(db);
    src->convertedsource_ = mbtsource(db, mapname, "");
    src->rowid_ = mbtrowid(db);
    src->grid_ = buildmbtilesgrid(options, console, db, plan, src->rowid_);
    src->metadata_.name = src->convertedsource_;
  }
  if (!src->grid_) {
    if (!db.damage.empty()) return damaged(path, "the database is damaged (" + db.damage + ")");
    return damaged(path, "its tiles cannot be read");
  }
  return src;
}

TileSetStatus DatabaseSource::list(const std::function<void(const ListedTile&)>& visit) {
  for (uint32_t l = 0; l < GRID_LEVELS; l++) {
    if (!grid_.levels[l].hastiles()) continue;
    const GrowBuffer<TilePoint>& tiles = grid_.tiles[l];
    for (uint32_t i = 0; i < tiles.count; i++) {
      const TilePoint& p = tiles[i];
      uint64_t key = grid_.keyed ? static_cast<uint64_t>(grid_.keys[l][i]) : 0;
      visit(ListedTile{TileId{l, p.x, p.y}, p.len, TileAddress{key}});
    }
  }
  return {};
}

TileSetResult<std::unique_ptr<TileReader>> DatabaseSource::reader() {
  auto r = std::make_unique<DatabaseReader>(path_, kind_, rowid_);
  if (TileSetStatus s = r->open(); !s) return s.error();
  return std::unique_ptr<TileReader>(std::move(r));
}

}  // namespace gemftools
