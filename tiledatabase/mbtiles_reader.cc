#include "tiledatabase/mbtiles_reader.h"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "core/run/console.h"
#include "core/run/log.h"
#include "tiledatabase/sqlstatement.h"
#include "tiledatabase/tile_grid.h"

namespace gemftools {

namespace {

constexpr const char* BOX_SCAN = "select zoom_level, tile_column, tile_row, tile_data from tiles";
// The length of a blob is answered from its row's header, without reading the image itself.
constexpr const char* CELL_SCAN =
    "select zoom_level, tile_column, tile_row, length(tile_data) from tiles";
// Followed by the rowid name, then " from tiles".
constexpr const char* KEYED_CELL_SCAN =
    "select zoom_level, tile_column, tile_row, length(tile_data), ";
// Both lookups give the row's position too: a damaged b-tree can lead a search to another row.
constexpr const char* LOOKUP_COLUMNS = "select tile_data, zoom_level, tile_column, tile_row";
constexpr const char* LOOKUP_BY_POSITION =
    " from tiles where zoom_level=?1 and tile_column=?2 and tile_row=?3";

// Zoom levels that are counted one by one when their tiles are left out; tiles of any other zoom
// value are counted together.
constexpr int64_t COUNTED_LEVELS = 64;

// The -z switches name the lowest levels; the kept levels above them have none.
static_assert(ZOOM_LEVELS <= MBTILES_LEVELS);

// Which of the names are columns of the table, one bit each in their order; -1 when the table's
// columns cannot be read.
int64_t columnbits(sqlite3* db, const char* table, std::initializer_list<const char*> names) {
  std::string sql = std::string("select name from pragma_table_info('") + table + "')";
  UniqueStatement s;
  if (preparestatement(db, sql.c_str(), s) != SQLITE_OK) return -1;
  int64_t found = 0;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
    if (name == nullptr) continue;
    int64_t bit = 1;
    for (const char* want : names) {
      if (sqlite3_stricmp(name, want) == 0) found |= bit;
      bit <<= 1;
    }
  }
  return rc == SQLITE_DONE ? found : -1;
}

bool hascolumns(sqlite3* db, const char* table, std::initializer_list<const char*> names) {
  return columnbits(db, table, names) == (int64_t{1} << names.size()) - 1;
}

// True when the query gives exactly one row whose first column is the text want.
bool firstis(sqlite3* db, const char* sql, const char* want) {
  UniqueStatement s;
  if (preparestatement(db, sql, s) != SQLITE_OK || sqlite3_step(s.get()) != SQLITE_ROW)
    return false;
  const auto* v = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
  bool is = v != nullptr && std::strcmp(v, want) == 0;
  return is && sqlite3_step(s.get()) == SQLITE_DONE;
}

bool issqlitefile(const char* path) {
  struct stat st {};
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  UniqueFile f(std::fopen(path, "rb"));
  char head[16];
  return f != nullptr && std::fread(head, 1, sizeof head, f.get()) == sizeof head &&
         std::memcmp(head, "SQLite format 3", 16) == 0;
}

// The tiles left out of the grid, by zoom level.
struct LeftOut {
  std::array<uint64_t, COUNTED_LEVELS> bylevel{};
  uint64_t otherlevels = 0;  // a zoom that is not a whole number from 0 to COUNTED_LEVELS - 1
};

// One row of a scan as a position of the grid; counts the rows that are left out when given the
// counts.
ScanRow mbtrow(const ToolOptions& options, sqlite3_stmt* s, bool narrow, bool keyed,
               LeftOut* left) {
  ScanRow r{0, 0, -1, 0};
  if (sqlite3_column_type(s, 0) != SQLITE_INTEGER) {
    if (left != nullptr) left->otherlevels++;
    return r;
  }
  int64_t z = sqlite3_column_int64(s, 0);
  if (z < 0 || z >= COUNTED_LEVELS) {
    if (left != nullptr) left->otherlevels++;
    return r;
  }
  bool switchedoff = z < ZOOM_LEVELS && options.zoomoff[static_cast<size_t>(z)] != 0;
  bool kept = z <= int64_t{MBTILES_TOP_ZOOM} && !switchedoff;
  bool leftoutbyswitch = z <= int64_t{MBTILES_TOP_ZOOM} && !kept;
  if (leftoutbyswitch) return r;  // -z: left out without a count, as for every input
  // The last column and row of a kept level (levels above are left out whatever their tiles).
  int64_t top = kept ? (int64_t{1} << z) - 1 : 0;
  bool whole =
      sqlite3_column_type(s, 1) == SQLITE_INTEGER && sqlite3_column_type(s, 2) == SQLITE_INTEGER;
  int64_t col = sqlite3_column_int64(s, 1);
  int64_t row = sqlite3_column_int64(s, 2);
  if (!kept || !whole || col < 0 || col > top || row < 0 || row > top) {
    if (left != nullptr) left->bylevel[static_cast<size_t>(z)]++;
    return r;
  }
  r.x = static_cast<uint32_t>(col);
  r.y = static_cast<uint32_t>(top - row);
  r.level = static_cast<int32_t>(z);
  int len = narrow ? sqlite3_column_int(s, 3) : sqlite3_column_bytes(s, 3);
  r.len = len > 0 ? static_cast<uint32_t>(len) : 0;
  if (keyed) r.key = sqlite3_column_int64(s, 4);
  return r;
}

class MbtilesRows final : public GridRows {
 public:
  MbtilesRows(const ToolOptions& options, TileDatabase& t, const std::string& rowid)
      : options_(options), t_(t), rowid_(rowid) {}

  // Pass 0 reads every image, so that a damaged database shows itself before anything is written;
  // pass 1 needs only the lengths. A pass that cannot be read to its end fails the scan.
  PassEnd pass(int n, PassEnd, const RowSink& sink) override {
    UniqueStatement s;
    bool keyed = n == 1 && !rowid_.empty();
    std::string sql = n == 0  ? BOX_SCAN
                      : keyed ? KEYED_CELL_SCAN + rowid_ + " from tiles"
                              : CELL_SCAN;
    int rc = preparestatement(t_.db, sql.c_str(), s);
    if (rc != SQLITE_OK) {
      t_.logprintf("FHt:SQL error: %d\n", rc);
      return PassEnd::FAILED;
    }
    uint64_t rows = 0;
    LeftOut* counts = n == 0 ? &left : nullptr;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      sink(mbtrow(options_, s.get(), n == 1, keyed, counts));
      rows++;
    }
    if (rc == SQLITE_DONE) return PassEnd::DONE;
    t_.logprintf("MBTiles database damaged: reading stopped after %llu tiles: %s\n",
                 static_cast<unsigned long long>(rows), sqlite3_errmsg(t_.db));
    return PassEnd::FAILED;
  }

  LeftOut left;

 private:
  const ToolOptions& options_;
  TileDatabase& t_;
  const std::string& rowid_;
};

}  // namespace

bool ismbtiles(const char* path) {
  if (!issqlitefile(path)) return false;
  TileDatabase t;
  if (!tiledbprobe(t, path)) return false;
  return hascolumns(t.db, "tiles", {"zoom_level", "tile_column", "tile_row", "tile_data"});
}

namespace {

// The metadata `name` of an open database, or "" when it has none (or no metadata table).
std::string metadataname(TileDatabase& t) {
  if (!hascolumns(t.db, "metadata", {"name", "value"})) return "";
  UniqueStatement s;
  if (preparestatement(t.db, "select value from metadata where name='name'", s) != SQLITE_OK ||
      sqlite3_step(s.get()) != SQLITE_ROW) {
    return "";
  }
  const unsigned char* v = sqlite3_column_text(s.get(), 0);
  return v != nullptr ? reinterpret_cast<const char*>(v) : "";
}

}  // namespace

std::string mbtconvertedsource(const char* path, const std::string& fallback) {
  std::string provider;
  TileDatabase t;
  if (tiledbprobe(t, path)) provider = metadataname(t);
  if (provider.empty()) provider = fallback;
  if (provider.size() > NAME_SIZE - 1) provider.resize(NAME_SIZE - 1);
  return provider;
}

std::string mbtsource(TileDatabase& t, const std::string& fallback, const char* apptext) {
  if (!hascolumns(t.db, "metadata", {"name", "value"})) {
    t.logprintf("MBTiles: no metadata table of names and values; the provider is the map name\n");
  }
  std::string provider = metadataname(t);
  if (provider.empty()) provider = fallback;
  if (provider.size() > NAME_SIZE - 1) {
    provider.resize(NAME_SIZE - 1);
    t.logprintf("Provider text cut to %zu characters\n", NAME_SIZE - 1);
  }
  if (provider.size() + std::strlen(apptext) < NAME_SIZE) {
    provider += apptext;
  } else {
    t.logprintf("Appdata+filename too long\n");
  }
  return provider;
}

std::string mbtrowid(TileDatabase& t) {
  // Rowids stay put only within one read transaction; views, virtual tables and tables without
  // rowid have none.
  if (!t.reading) return "";
  // (pragma table_list names virtual tables "virtual" and marks tables without rowid in wr.)
  if (!firstis(t.db,
               "select type || ',' || wr from pragma_table_list('tiles') where schema = 'main'",
               "table,0")) {
    return "";
  }
  int64_t hidden = columnbits(t.db, "tiles", {"rowid", "_rowid_", "oid"});
  if (hidden < 0) return "";
  for (const char* name : {"rowid", "_rowid_", "oid"}) {
    if ((hidden & 1) == 0) return name;
    hidden >>= 1;
  }
  return "";
}

TileGrid buildmbtilesgrid(const ToolOptions& options, Console& console, TileDatabase& t,
                          const LevelPlan& plan, const std::string& rowid) {
  MbtilesRows rows(options, t, rowid);
  TileGrid grid = gridfromrows(console, plan, rows, !rowid.empty());
  if (!grid) return grid;
  for (size_t z = 0; z < rows.left.bylevel.size(); z++) {
    uint64_t n = rows.left.bylevel[z];
    if (n == 0) continue;
    if (z <= MBTILES_TOP_ZOOM) {
      t.logprintf("MBTiles zoom %zu: %llu tiles left out, column or row outside 0..%llu\n", z,
                  static_cast<unsigned long long>(n), (1ull << z) - 1);
    } else {
      t.logprintf("MBTiles zoom %zu: %llu tiles left out, zoom levels above %u are not kept\n", z,
                  static_cast<unsigned long long>(n), MBTILES_TOP_ZOOM);
    }
  }
  if (rows.left.otherlevels != 0) {
    t.logprintf("MBTiles: %llu tiles left out, zoom level not a whole number from 0 to %lld\n",
                static_cast<unsigned long long>(rows.left.otherlevels),
                static_cast<long long>(COUNTED_LEVELS - 1));
  }
  return grid;
}

TileFetch mbttile(TileDatabase& t, uint32_t zoom, uint32_t x, uint32_t y, Blob& data,
                  const std::string& rowid, int64_t key) {
  if (t.lookup == nullptr) {
    std::string sql = std::string(LOOKUP_COLUMNS) +
                      (rowid.empty() ? LOOKUP_BY_POSITION : " from tiles where " + rowid + "=?1");
    int rc = sqlite3_prepare_v2(t.db, sql.c_str(), -1, &t.lookup, nullptr);
    if (rc != SQLITE_OK || t.lookup == nullptr) {
      t.logprintf("SQL error: %s: %s\n", sql.c_str(), sqlite3_errmsg(t.db));
      return {0, tileunreadable()};
    }
  }
  sqlite3_stmt* s = t.lookup;
  int64_t row = (int64_t{1} << zoom) - 1 - y;
  if (rowid.empty()) {
    sqlite3_bind_int64(s, 1, zoom);
    sqlite3_bind_int64(s, 2, x);
    sqlite3_bind_int64(s, 3, row);
  } else {
    sqlite3_bind_int64(s, 1, key);
  }
  TileFetch got;
  int rc = sqlite3_step(s);
  // The grid found a tile here: the lookup must find its row again, at this position.
  auto at = [s](int col, int64_t want) {
    return sqlite3_column_type(s, col) == SQLITE_INTEGER && sqlite3_column_int64(s, col) == want;
  };
  if (rc == SQLITE_DONE || (rc == SQLITE_ROW && !(at(1, zoom) && at(2, x) && at(3, row)))) {
    t.logprintf("MBTiles database damaged: the tile at zoom %u, %u, %u is not found again\n", zoom,
                x, y);
    got.fault = tileunreadable();
  } else if (rc == SQLITE_ROW) {
    const void* bytes = sqlite3_column_blob(s, 0);
    int n = sqlite3_column_bytes(s, 0);
    if (n > 0) {
      if (bytes == nullptr || !reserveblob(data, static_cast<uint64_t>(n))) {
        t.logprintf("MBTiles: no memory for the tile of %d bytes at zoom %u, %u, %u\n", n, zoom, x,
                    y);
        got.fault = tileunreadable();
      } else {
        std::memcpy(data.data.get(), bytes, static_cast<size_t>(n));
        got.len = static_cast<uint32_t>(n);
      }
    }
  } else {
    t.logprintf("MBTiles database damaged: the tile at zoom %u, %u, %u cannot be read: %s\n", zoom,
                x, y, sqlite3_errmsg(t.db));
    got.fault = tileunreadable();
  }
  sqlite3_reset(s);
  return got;
}

}  // namespace gemftools
