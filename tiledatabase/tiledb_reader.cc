#include "tiledatabase/tiledb_reader.h"

#include <sys/stat.h>

#include <cctype>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "core/console.h"
#include "core/log.h"
#include "core/names.h"
#include "tiledatabase/sqlstatement.h"
#include "tiledatabase/tilescan.h"

namespace gemftools {

namespace {

constexpr const char* DEFAULT_PROVIDER = "-------";
constexpr size_t PROVIDER_WIDTH = 7;

// Reads beyond this are served from the page cache; SQLite holds the value at its own maximum.
constexpr const char* MAP_FILE_PRAGMA = "pragma mmap_size=1099511627776";

// True when the file is a database in WAL mode (read and write versions 2 in its header) that has
// no write-ahead log beside it: everything is in the file itself.
bool closedwaldatabase(const char* path) {
  UniqueFile f(std::fopen(path, "rb"));
  uint8_t head[20];
  if (f == nullptr || std::fread(head, 1, sizeof head, f.get()) != sizeof head) return false;
  if (std::memcmp(head, "SQLite format 3", 16) != 0 || head[18] != 2 || head[19] != 2) return false;
  return !fileexists(std::string(path) + "-wal");
}

// The path as a URI with every byte that could be taken for URI syntax escaped. An absolute path
// gets an empty authority ("file://" and the path), so that one beginning with "//" is not taken
// for a host name.
std::string immutableuri(const char* path) {
  std::string uri = path[0] == '/' ? "file://" : "file:";
  for (const char* p = path; *p != '\0'; p++) {
    auto c = static_cast<unsigned char>(*p);
    if (std::isalnum(c) != 0 || std::strchr("/._-~", c) != nullptr) {
      uri += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      uri += hex;
    }
  }
  return uri + "?immutable=1";
}

// Opens path read-only as t without a word; notregular is set when the path names something other
// than a regular file. Returns SQLite's result code (SQLITE_OK: t is open).
int openquiet(TileDatabase& t, const char* path, bool& notregular) {
  tiledbclose(t);
  // Only a regular file can hold a database; opening a named pipe would wait for a writer forever.
  // (A missing file is left to SQLite, which says so in its own words.)
  struct stat st {};
  notregular = stat(path, &st) == 0 && !S_ISREG(st.st_mode);
  if (notregular) return SQLITE_CANTOPEN;
  // Reading a WAL database makes SQLite create its -wal and -shm files, and a read-only connection
  // leaves them behind. When no writer has a log open, the file is complete and is read as
  // immutable, which needs neither file.
  int rc;
  if (closedwaldatabase(path)) {
    rc = sqlite3_open_v2(immutableuri(path).c_str(), &t.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                         nullptr);
  } else {
    rc = sqlite3_open_v2(path, &t.db, SQLITE_OPEN_READONLY, nullptr);
  }
  return rc;
}

bool openreadonly(TileDatabase& t, const char* path) {
  bool notregular = false;
  if (openquiet(t, path, notregular) == SQLITE_OK) return true;
  if (notregular) {
    t.logprintf("FH:Can't open database: %s is not a regular file\n", path);
  } else {
    t.logprintf("FH:Can't open database: %s\n",
                t.db != nullptr ? sqlite3_errmsg(t.db) : "out of memory");
  }
  tiledbclose(t);
  return false;
}

// The GEMF level of a database zoom, or -1 when it lies outside 0..TILEDB_LEVELS-1.
int32_t gemflevel(int32_t z) {
  int64_t g = int64_t{DB_ZOOM_BASE} - z;
  return g >= 0 && g < TILEDB_LEVELS ? static_cast<int32_t>(g) : -1;
}

ScanRow scanrow(sqlite3_stmt* s, bool narrow) {
  ScanRow r;
  // Coordinates are signed in the database and compared unsigned in the grid.
  r.x = static_cast<uint32_t>(sqlite3_column_int(s, 0));
  r.y = static_cast<uint32_t>(sqlite3_column_int(s, 1));
  r.level = gemflevel(sqlite3_column_int(s, 2));
  int len = narrow ? sqlite3_column_int(s, 3) : sqlite3_column_bytes(s, 4);
  r.len = len > 0 ? static_cast<uint32_t>(len) : 0;
  return r;
}

// Runs one pass of the scan, calling row(ScanRow) for each row. FAILED when the statement
// cannot be compiled (reported, t closed); a step error is reported and ends the pass early.
PassEnd scanpass(TileDatabase& t, TileScan& scan, const RowSink& row) {
  UniqueStatement s;
  int rc = preparestatement(t.db, scan.sql.c_str(), s);
  if (rc != SQLITE_OK && scan.narrow) {
    // The full-row scan gives the same rows; its own failure is the one to report.
    scan = TileScan{FULL_ROW_TILE_SCAN, false};
    rc = preparestatement(t.db, scan.sql.c_str(), s);
  }
  if (rc != SQLITE_OK) {
    t.logprintf("FHt:SQL error: %d\n", rc);
    s.reset();
    tiledbclose(t);
    return PassEnd::FAILED;
  }
  uint64_t rows = 0;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    row(scanrow(s.get(), scan.narrow));
    rows++;
  }
  if (rc == SQLITE_DONE) return PassEnd::DONE;
  t.logprintf("sql step unexpected resultcode %d\n", rc);
  t.damage =
      std::string(sqlite3_errmsg(t.db)) + "; its tiles were read up to row " + std::to_string(rows);
  return PassEnd::STEP_ERROR;
}

// The tiles of a connection for the grid: the first pass always with "select *", which reads every
// image, so that a damaged one ends the pass at its row, and the rows after it are left out. Once
// every image was read without error in this read transaction, the narrow scan (where the layout
// allows it) yields the very rows and lengths that "select *" would; after a step error only
// "select *" stops at the same row. Without narrowscan every pass is a full-row one.
class SqlitedbRows final : public GridRows {
 public:
  SqlitedbRows(TileDatabase& t, bool narrowscan) : t_(t), narrowscan_(narrowscan) {}

  PassEnd pass(int n, PassEnd first, const RowSink& row) override {
    TileScan fullrow{FULL_ROW_TILE_SCAN, false};
    bool narrow = narrowscan_ && n == 1 && first == PassEnd::DONE;
    TileScan scan = narrow ? choosetilescan(t_.db) : fullrow;
    return scanpass(t_, scan, row);
  }

 private:
  TileDatabase& t_;
  bool narrowscan_;
};

}  // namespace

void TileDatabase::logprintf(const char* fmt, ...) const {
  if (log == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  log->vprintf(fmt, ap);
  va_end(ap);
}

TileDatabase::~TileDatabase() { tiledbclose(*this); }

void tiledbclose(TileDatabase& t) {
  if (t.lookup != nullptr) {
    sqlite3_finalize(t.lookup);
    t.lookup = nullptr;
  }
  if (t.db != nullptr) {
    // Ending the read transaction changes nothing: the connection is read-only.
    if (t.reading) sqlite3_exec(t.db, "commit", nullptr, nullptr, nullptr);
    sqlite3_close(t.db);
    t.db = nullptr;
  }
  t.reading = false;
}

bool tiledbopen(TileDatabase& t, const char* path, Log& log) {
  t.log = &log;
  t.damage.clear();
  if (!openreadonly(t, path)) return false;
  // Both are only ways to read faster: one transaction saves a lock and a change check per
  // statement, and a mapped file saves a copy per page. When either cannot be had, reads work the
  // same without it.
  sqlite3_exec(t.db, MAP_FILE_PRAGMA, nullptr, nullptr, nullptr);
  t.reading = sqlite3_exec(t.db, "begin", nullptr, nullptr, nullptr) == SQLITE_OK;
  return true;
}

bool tiledbprobe(TileDatabase& t, const char* path) {
  bool notregular = false;
  if (openquiet(t, path, notregular) == SQLITE_OK) return true;
  tiledbclose(t);
  return false;
}

void sqlinfo(TileDatabase& t, const char* path, const char* apptext, const char* mapname,
             std::span<char, NAME_SIZE> source, Log& log) {
  t.log = &log;
  char provider[PROVIDER_WIDTH + 1];
  std::memcpy(provider, DEFAULT_PROVIDER, PROVIDER_WIDTH + 1);
  if (!openreadonly(t, path)) return;

  char** table = nullptr;
  int nrow = 0;
  int ncol = 0;
  char* err = nullptr;
  int rc = sqlite3_get_table(t.db, "select * from info", &table, &nrow, &ncol, &err);
  if (rc != SQLITE_OK) {
    t.logprintf("FH:SQL error: %s\n", err != nullptr ? err : sqlite3_errstr(rc));
    sqlite3_free(err);
    nrow = ncol = 0;
  }
  // The first ncol texts are the column names, the first row follows them.
  if (table != nullptr && nrow >= 1 && ncol == 6 && table[5] != nullptr &&
      std::strcmp(table[5], "provider") == 0 && table[ncol + 5] != nullptr) {
    std::strncpy(provider, table[ncol + 5], PROVIDER_WIDTH);
    provider[PROVIDER_WIDTH] = '\0';
  }
  sqlite3_free_table(table);

  std::snprintf(source.data(), source.size(), "<Locus;%s>", provider);
  size_t have = std::strlen(source.data());
  size_t app = std::strlen(apptext);
  size_t map = std::strlen(mapname);
  if (have + app + map + 12 < NAME_SIZE) {
    std::memcpy(source.data() + have, apptext, app);
    std::memcpy(source.data() + have + app, mapname, map + 1);
  } else {
    t.logprintf("Appdata+filename too long\n");
  }
  tiledbclose(t);
}

TileGrid buildsqlitedbgrid(Console& console, TileDatabase& t, const LevelPlan& plan,
                           const ConvertHooks& hooks) {
  SqlitedbRows rows(t, hooks.narrowscan);
  LevelPlan kept = plan;
  for (uint32_t l = TILEDB_LEVELS; l < GRID_LEVELS; l++) kept[l] = false;
  return gridfromrows(console, kept, rows);
}

TileFetch sqltile(TileDatabase& t, int32_t zoom, uint32_t x, uint32_t y, Blob& data) {
  // Coordinates are written as signed numbers, as the database stores them.
  auto dbz = static_cast<int32_t>(int64_t{DB_ZOOM_BASE} - zoom);
  auto sx = static_cast<int32_t>(x);
  auto sy = static_cast<int32_t>(y);
  if (t.lookup == nullptr) {
    const char* sql = "select * from tiles where z=?1 and x=?2 and y=?3";
    int rc =
        sqlite3_prepare_v2(t.db, sql, static_cast<int>(std::strlen(sql) + 1), &t.lookup, nullptr);
    if (rc != SQLITE_OK || t.lookup == nullptr) {
      t.logprintf("SQL error: select * from tiles where z=%d and x=%d and y=%d\n", dbz, sx, sy);
      tiledbclose(t);
      return {0, lookupfailed()};
    }
  }
  sqlite3_stmt* s = t.lookup;
  sqlite3_bind_int(s, 1, dbz);
  sqlite3_bind_int(s, 2, sx);
  sqlite3_bind_int(s, 3, sy);
  uint32_t len = 0;
  int rc = sqlite3_step(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE && t.damage.empty()) {
    t.damage = std::string(sqlite3_errmsg(t.db)) +
               "; its tiles were read up to the tile z=" + std::to_string(dbz) +
               " x=" + std::to_string(sx) + " y=" + std::to_string(sy);
  }
  if (rc == SQLITE_ROW) {
    const void* bytes = sqlite3_column_blob(s, 4);
    int n = sqlite3_column_bytes(s, 4);
    if (n > 0) {
      if (bytes == nullptr || !reserveblob(data, static_cast<uint64_t>(n))) {
        sqlite3_reset(s);
        return {0, tilenomemory(n, dbz, sx, sy)};
      }
      std::memcpy(data.data.get(), bytes, static_cast<size_t>(n));
      len = static_cast<uint32_t>(n);
    }
  }
  sqlite3_reset(s);
  return {len, {}};
}

}  // namespace gemftools
