#include "tiledatabase/tiledb_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "core/files/names.h"
#include "core/run/console.h"
#include "core/run/log.h"
#include "tiledatabase/scan_rows.h"
#include "tiledatabase/shared_scan.h"
#include "tiledatabase/sqlstatement.h"
#include "tiledatabase/tilescan.h"

namespace gemftools {

namespace {

constexpr const char* DEFAULT_PROVIDER = "-------";
constexpr size_t PROVIDER_WIDTH = 7;

// Reads beyond this are served from the page cache; SQLite holds the value at its own maximum.

// True when the file is a database in WAL mode (read and write versions 2 in its header) that has
// no write-ahead log beside it: everything is in the file itself, and no writer has it open.
bool closedwaldatabase(const char* path) {
  UniqueFile f(std::fopen(path, "rb"));
  uint8_t head[20];
  if (f == nullptr || std::fread(head, 1, sizeof head, f.get()) != sizeof head) return false;
  if (std::memcmp(head, "SQLite format 3", 16) != 0 || head[18] != 2 || head[19] != 2) return false;
  return !fileexists(std::string(path) + "-wal");
}

// True when the file and its folder can be written, so that SQLite can make the -wal and -shm
// files it reads a WAL database through; and no rollback journal lies beside it (a connection that
// may write would roll it back into the file).
bool walfilescanbemade(const char* path) {
  std::string folder = path;
  size_t slash = folder.find_last_of('/');
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
  return access(path, W_OK) == 0 && access(folder.c_str(), W_OK) == 0 &&
         !fileexists(std::string(path) + "-journal");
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

// Opens path as t without a word; notregular is set when the path names something other than a
// regular file. Returns SQLite's result code (SQLITE_OK: t is open). The connection never writes:
// it is read-only, or (a WAL database whose -wal and -shm SQLite makes and removes) query_only.
int openquiet(TileDatabase& t, const char* path, bool& notregular) {
  tiledbclose(t);
  // Only a regular file can hold a database; opening a named pipe would wait for a writer forever.
  // (A missing file is left to SQLite, which says so in its own words.)
  struct stat st {};
  notregular = stat(path, &st) == 0 && !S_ISREG(st.st_mode);
  if (notregular) return SQLITE_CANTOPEN;
  int rc;
  if (!closedwaldatabase(path)) {
    rc = sqlite3_open_v2(path, &t.db, SQLITE_OPEN_READONLY, nullptr);
  } else if (walfilescanbemade(path)) {
    // A read-only connection would leave the -wal and -shm files it makes behind; the last
    // connection that may write removes them when it closes.
    rc = sqlite3_open_v2(path, &t.db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_exec(t.db, "pragma query_only=1", nullptr, nullptr, nullptr);
      t.ownwal = std::string(path) + "-wal";
    }
  } else {
    // Where the files cannot be made, no writer can change the database either.
    rc = sqlite3_open_v2(immutableuri(path).c_str(), &t.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                         nullptr);
  }
  if (t.db != nullptr) sqlite3_busy_timeout(t.db, WRITER_WAIT_MS);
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

// Says that the database is no tile database, for the column its tiles table lacks.
void notatiledatabase(const TileDatabase& t, const char* missing) {
  t.logprintf("FHt:not a tile database: its tiles table has no column %s\n", missing);
}

// Runs one pass of the scan, calling row(ScanRow) for each row. FAILED when the statement
// cannot be compiled or lacks a column (reported, t closed); a step error is reported and ends the
// pass early.
PassEnd scanpass(TileDatabase& t, TileScan& scan, const LevelPlan& plan, RowCounts* counts,
                 const RowSink& row) {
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
  TileColumns cols;
  const char* missing = "";
  if (!scan.narrow && !tilecolumns(s.get(), cols, missing)) {
    notatiledatabase(t, missing);
    s.reset();
    tiledbclose(t);
    return PassEnd::FAILED;
  }
  uint64_t rows = 0;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    row(scanrow(s.get(), cols, scan.narrow, t.numbering, plan, counts));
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
// "select *" stops at the same row. Without narrowscan every pass is a full-row one. The first
// pass counts the rows that are no tile.
class SqlitedbRows final : public GridRows {
 public:
  SqlitedbRows(TileDatabase& t, const LevelPlan& plan, bool narrowscan)
      : t_(t), plan_(plan), narrowscan_(narrowscan) {}

  PassEnd pass(int n, PassEnd first, const RowSink& row) override {
    TileScan fullrow{FULL_ROW_TILE_SCAN, false};
    bool narrow = narrowscan_ && n == 1 && first == PassEnd::DONE;
    TileScan scan = narrow ? choosetilescan(t_.db) : fullrow;
    return scanpass(t_, scan, plan_, n == 0 ? &counts : nullptr, row);
  }

  RowCounts counts;

 private:
  TileDatabase& t_;
  const LevelPlan& plan_;
  bool narrowscan_;
};

// The rows that are no tile, as the log tells them.
void logrowcounts(const TileDatabase& t, const RowCounts& c) {
  for (uint32_t g = 0; g < TILEDB_LEVELS; g++) {
    unsigned long long top = (1ull << g) - 1;
    if (c.notwhole[g] != 0) {
      t.logprintf(
          "SQLite zoom %u: %llu tiles left out, column or row not a whole number of 32 "
          "bits\n",
          g, static_cast<unsigned long long>(c.notwhole[g]));
    }
    if (c.outside[g] != 0) {
      t.logprintf("SQLite zoom %u: %llu tiles left out, column or row outside 0..%llu\n", g,
                  static_cast<unsigned long long>(c.outside[g]), top);
    }
  }
  if (c.zotherwise != 0) {
    t.logprintf("SQLite: %llu tiles left out, z not a whole number of 32 bits\n",
                static_cast<unsigned long long>(c.zotherwise));
  }
}

// True when the text is OsmAnd's name of the Locus zoom numbering.
bool bigplanet(const unsigned char* v) {
  return v != nullptr && sqlite3_stricmp(reinterpret_cast<const char*>(v), "BigPlanet") == 0;
}

// How the info table of t says the tiles are numbered (the Locus form where it says nothing).
TileNumbering readnumbering(TileDatabase& t) {
  TileNumbering num;
  UniqueStatement s;
  if (preparestatement(t.db, "select * from info", s) != SQLITE_OK) return num;
  if (sqlite3_step(s.get()) != SQLITE_ROW) return num;
  for (int c = 0; c < sqlite3_column_count(s.get()); c++) {
    const char* name = sqlite3_column_name(s.get(), c);
    if (name == nullptr) continue;
    if (sqlite3_stricmp(name, "tilenumbering") == 0) {
      num.stated = true;
      num.lociszoom = bigplanet(sqlite3_column_text(s.get(), c));
    } else if (sqlite3_stricmp(name, "inverted_y") == 0) {
      num.fromsouth =
          sqlite3_column_type(s.get(), c) != SQLITE_NULL && sqlite3_column_int64(s.get(), c) == 1;
    }
  }
  return num;
}

}  // namespace

void TileDatabase::logprintf(const char* fmt, ...) const {
  if (log == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  log->vprintf(fmt, ap);
  va_end(ap);
}

TileDatabase::~TileDatabase() { tiledbclose(*this); }

int32_t TileNumbering::level(int64_t z) const {
  int64_t g = lociszoom ? int64_t{DB_ZOOM_BASE} - z : z;
  return g >= 0 && g < TILEDB_LEVELS ? static_cast<int32_t>(g) : -1;
}

void tiledbclose(TileDatabase& t) {
  if (t.lookup != nullptr) {
    sqlite3_finalize(t.lookup);
    t.lookup = nullptr;
  }
  if (t.db != nullptr) {
    // Ending the read transaction changes nothing: the connection never writes.
    if (t.reading) sqlite3_exec(t.db, "commit", nullptr, nullptr, nullptr);
    // Closing the last connection to a WAL database that may write copies the log into the file
    // and removes it. A log that holds anything was written by another program: it stays, and so
    // does the file, unchanged.
    struct stat st {};
    if (!t.ownwal.empty() && (stat(t.ownwal.c_str(), &st) != 0 || st.st_size != 0)) {
      sqlite3_db_config(t.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    sqlite3_close(t.db);
    t.db = nullptr;
  }
  t.ownwal.clear();
  t.reading = false;
  t.numbering = TileNumbering{};
}

bool tiledbopen(TileDatabase& t, const char* path, Log& log, int waitms) {
  t.log = &log;
  t.damage.clear();
  if (!openreadonly(t, path)) return false;
  sqlite3_busy_timeout(t.db, waitms);
  // A mapped file saves a copy per page; reads work the same without it.
  std::string map = "pragma mmap_size=" + std::to_string(t.mapbytes);
  sqlite3_exec(t.db, map.c_str(), nullptr, nullptr, nullptr);
  // Every page's cells checked to lie inside it when it is read: a damaged page then fails the
  // read at once, instead of yielding rows made of whatever bytes a bad cell pointer meets (which
  // differ from one read to the next, with the memory SQLite reads them from).
  sqlite3_exec(t.db, "pragma cell_size_check=on", nullptr, nullptr, nullptr);
  // Every read of the conversion is made in one transaction, on one version of the database: the
  // first read takes it (SQLite waits for a writer that holds the lock up to the busy timeout).
  // A file that is no database, or a damaged one, fails here as in every later read, which says so.
  t.reading = sqlite3_exec(t.db, "begin", nullptr, nullptr, nullptr) == SQLITE_OK;
  int rc = sqlite3_exec(t.db, "select 1 from sqlite_master limit 1", nullptr, nullptr, nullptr);
  if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) {
    t.logprintf(
        "FH:database %s is locked by a writer: no version of it could be read in %d ms "
        "(%s)\n",
        path, waitms, sqlite3_errmsg(t.db));
    tiledbclose(t);
    return false;
  }
  return true;
}

bool sqlitedbopen(TileDatabase& t, const char* path, Log& log, int waitms) {
  if (!tiledbopen(t, path, log, waitms)) return false;
  UniqueStatement s;
  TileColumns cols;
  const char* missing = "";
  if (preparestatement(t.db, FULL_ROW_TILE_SCAN, s) == SQLITE_OK &&
      !tilecolumns(s.get(), cols, missing)) {
    s.reset();
    notatiledatabase(t, missing);
    tiledbclose(t);
    return false;
  }
  t.numbering = readnumbering(t);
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
  LevelPlan kept = plan;
  for (uint32_t l = TILEDB_LEVELS; l < GRID_LEVELS; l++) kept[l] = false;
  if (hooks.onepass && hooks.scanconnections > 1) {
    SharedRows shared(t, kept, hooks.scanconnections);
    PassEnd end = PassEnd::FAILED;
    // A grid from a pass that was read whole is the grid, whether or not it could be made: the
    // scan on t alone would meet the same rows.
    TileGrid grid = gridfromonepass(console, kept, shared, end);
    if (end == PassEnd::DONE) {
      if (grid) logrowcounts(t, shared.counts);
      return grid;
    }
  }
  SqlitedbRows rows(t, kept, hooks.narrowscan);
  PassEnd end = PassEnd::FAILED;
  TileGrid grid =
      hooks.onepass ? gridfromonepass(console, kept, rows, end) : gridfromrows(console, kept, rows);
  if (grid) logrowcounts(t, rows.counts);
  return grid;
}

TileFetch sqltile(TileDatabase& t, int32_t zoom, uint32_t x, uint32_t y, Blob& data) {
  // Coordinates are written as signed numbers, as the database stores them; a database that counts
  // rows from the south has the row of the grid turned over (every tile of such a grid lies in it).
  auto dbz = static_cast<int32_t>(t.numbering.dbzoom(zoom));
  auto sx = static_cast<int32_t>(x);
  auto sy = static_cast<int32_t>(y);
  if (t.numbering.fromsouth && zoom >= 0 && zoom < 32) {
    sy = static_cast<int32_t>((int64_t{1} << zoom) - 1 - int64_t{y});
  }
  if (t.lookup == nullptr) {
    const char* sql = "select * from tiles where z=?1 and x=?2 and y=?3";
    int rc =
        sqlite3_prepare_v2(t.db, sql, static_cast<int>(std::strlen(sql) + 1), &t.lookup, nullptr);
    TileColumns cols;
    const char* missing = "";
    if (rc == SQLITE_OK && t.lookup != nullptr && tilecolumns(t.lookup, cols, missing)) {
      t.lookupimage = cols.image;
    } else {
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
    const void* bytes = sqlite3_column_blob(s, t.lookupimage);
    int n = sqlite3_column_bytes(s, t.lookupimage);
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
