/*
 * Reads a tile database through SQLite and enters what it finds wrong in a report. After opening
 * the database it runs SQLite's own check, then walks the rows of the tiles table, then asks for
 * positions held more than once. The three passes share one connection, and one that fails does
 * not stop those after it; only a failed opening ends the run early. Rows whose position and image
 * pass the checks go to a batch that takes the image bytes together with the place to name in a
 * finding.
 */
#include "verify/database_verify.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cmath>

#include "core/run/console.h"
#include "core/run/log.h"
#include "engine/threads.h"
#include "tiledatabase/sqlstatement.h"
#include "tiledatabase/tiledb_reader.h"
#include "verify/tile_batch.h"

namespace gemftools {

namespace {

// A coordinate of a row: a whole number (an integer, or a real without a fraction) or none.
std::optional<int64_t> wholevalue(sqlite3_stmt* s, int c) {
  // The stored type of the value decides, not the declared type of the column: 5 and 5.0 both give
  // 5, while 5.5, the text '5' and NULL give none.
  switch (sqlite3_column_type(s, c)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(s, c);
    case SQLITE_FLOAT: {
      double v = sqlite3_column_double(s, c);
      // Infinity and NaN are ruled out first, as they have no integer value. Below 9e15, which is
      // under 2^53, a double holds whole numbers exactly, so the cast loses nothing.
      if (std::isfinite(v) && std::floor(v) == v && std::fabs(v) < 9e15) {
        return static_cast<int64_t>(v);
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// Copied at once, because SQLite's own text does not outlive the next step of the statement.
std::string columntext(sqlite3_stmt* s, int c) {
  const unsigned char* t = sqlite3_column_text(s, c);
  return t == nullptr ? "NULL" : std::string(reinterpret_cast<const char*>(t));
}

// Holds references to the path, the settings and the report, so it must not outlive the call that
// passed them in.
class DatabaseVerifier {
 public:
  DatabaseVerifier(const std::string& path, ContainerKind kind, const VerifySettings& settings,
                   VerifyReport& report)
      : path_(path), kind_(kind), settings_(settings), report_(report), log_(console_) {
    log_.quiet();
  }

  void run() {
    struct stat st {};
    // A file that cannot be examined is described with size 0; whether it can be used is left to
    // the opening below.
    uint64_t size = ::stat(path_.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    report_.describe(kind_ == ContainerKind::mbtiles ? "mbtiles" : "sqlitedb",
                     kind_ == ContainerKind::mbtiles ? "MBTiles database" : "sqlitedb database",
                     {{path_, size}});
    bool opened = kind_ == ContainerKind::sqlitedb ? sqlitedbopen(db_, path_.c_str(), log_)
                                                   : tiledbopen(db_, path_.c_str(), log_);
    if (!opened) {
      report_.unreadable("cannot be opened as a tile database");
      return;
    }
    sqlitecheck();
    rows();
    duplicates();
  }

 private:
  // Zoom, column, row in the same order for both kinds, so that the code reading the results can
  // use columns 0, 1 and 2 for either.
  const char* columns() const {
    return kind_ == ContainerKind::mbtiles ? "zoom_level, tile_column, tile_row" : "z, x, y";
  }

  void sqlitecheck() {
    UniqueStatement s;
    const char* sql = settings_.full ? "PRAGMA integrity_check" : "PRAGMA quick_check";
    if (preparestatement(db_.db, sql, s) != SQLITE_OK) {
      report_.fault("sqlite-check", std::string(sql) + " cannot run: " + sqlite3_errmsg(db_.db),
                    {path_});
      return;
    }
    int rc;
    // A sound database answers with the single row "ok"; otherwise the rows describe problems, and
    // each becomes a fault of its own.
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      std::string line = columntext(s.get(), 0);
      if (line != "ok") report_.fault("sqlite-check", line, {path_});
    }
    if (rc != SQLITE_DONE) {
      report_.fault("sqlite-check", std::string(sql) + " failed: " + sqlite3_errmsg(db_.db),
                    {path_});
    }
  }

  void rows() {
    std::string sql = std::string("SELECT ") + columns() +
                      (kind_ == ContainerKind::mbtiles ? ", tile_data" : ", image") + " FROM tiles";
    UniqueStatement s;
    if (preparestatement(db_.db, sql.c_str(), s) != SQLITE_OK) {
      report_.fault("sqlite-read",
                    std::string("its tiles cannot be read: ") + sqlite3_errmsg(db_.db), {path_});
      return;
    }
    TileBatch batch(report_, settings_.decode, threadcount(settings_.threads));
    uint64_t row = 0;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      row++;
      // The values are read before columntext() turns them into text below: SQLite does not define
      // the reported type of a column after such a conversion.
      std::optional<int64_t> z = wholevalue(s.get(), 0);
      std::optional<int64_t> x = wholevalue(s.get(), 1);
      std::optional<int64_t> y = wholevalue(s.get(), 2);
      std::string at = std::string("row ") + std::to_string(row) + " (" + columns() + " " +
                       columntext(s.get(), 0) + ", " + columntext(s.get(), 1) + ", " +
                       columntext(s.get(), 2) + ")";
      if (!z || !x || !y) {
        report_.fault("row-not-whole", at + ": a coordinate is not a whole number", {path_});
        continue;
      }
      // The grid test needs the map's zoom level, which a sqlitedb database may number differently
      // from what it stores.
      int64_t level = kind_ == ContainerKind::mbtiles ? *z : db_.numbering.dbzoom(*z);
      FindingPlace place{path_};
      // A negative level is turned away first, so the shift count is not negative. At level 3 the
      // side is 8: column 7 passes, column 8 does not.
      if (level < 0 || level > 32 || *x < 0 || *y < 0 ||
          (level < 32 && (*x >= (int64_t{1} << level) || *y >= (int64_t{1} << level)))) {
        report_.fault("row-outside-grid", at + ": outside the grid of its zoom level", place);
        continue;
      }
      place.zoom = static_cast<uint32_t>(level);
      place.x = static_cast<uint64_t>(*x);
      // Rows counted from the south are told by the row the database stores.
      place.y = static_cast<uint64_t>(*y);
      // The blob is asked for before its size, so that the size belongs to the form just fetched.
      // SQLite gives a null pointer for an empty blob as well as for NULL.
      const void* blob = sqlite3_column_blob(s.get(), 3);
      int len = sqlite3_column_bytes(s.get(), 3);
      if (blob == nullptr || len <= 0) {
        report_.fault("row-empty", at + ": its image is empty or NULL", place);
        continue;
      }
      batch.add({static_cast<const uint8_t*>(blob), static_cast<size_t>(len)}, std::move(place));
    }
    batch.finish();
    // Any ending but SQLITE_DONE means that rows are missing from the walk; row then holds the
    // number of the last one read.
    if (rc != SQLITE_DONE) {
      report_.fault(
          "sqlite-read",
          "its tiles were read up to row " + std::to_string(row) + ": " + sqlite3_errmsg(db_.db),
          {path_});
    }
  }

  // Grouping uses SQL's comparison of the stored values, so 5 and 5.0 are one position, and rows
  // with NULL in the same columns group together too.
  void duplicates() {
    std::string sql = std::string("SELECT ") + columns() + ", count(*) FROM tiles GROUP BY " +
                      columns() + " HAVING count(*) > 1";
    UniqueStatement s;
    // A missing table or column has been reported by then, as the statement in rows() names the
    // same ones.
    if (preparestatement(db_.db, sql.c_str(), s) != SQLITE_OK) return;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      report_.fault("row-duplicate",
                    std::string(columns()) + " " + columntext(s.get(), 0) + ", " +
                        columntext(s.get(), 1) + ", " + columntext(s.get(), 2) + " is held by " +
                        columntext(s.get(), 3) + " rows: which one readers show is not defined",
                    {path_});
    }
    if (rc != SQLITE_DONE) {
      report_.fault("sqlite-read",
                    std::string("its positions cannot be compared: ") + sqlite3_errmsg(db_.db),
                    {path_});
    }
  }

  const std::string& path_;
  ContainerKind kind_;
  const VerifySettings& settings_;
  VerifyReport& report_;
  // Must stay declared before log_, which is built from it: members are built in the order of
  // their declaration.
  Console console_;
  Log log_;
  TileDatabase db_;
};

}  // namespace

void verifydatabase(const std::string& path, ContainerKind kind, const VerifySettings& settings,
                    VerifyReport& report) {
  report.setdecoded(settings.decode);
  DatabaseVerifier(path, kind, settings, report).run();
}

}  // namespace gemftools
