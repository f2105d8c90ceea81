/*
 * Builds a SQLite database in a staged file within one transaction, then renames it into place.
 * create() opens the file and begins the transaction, exec(), prepare() and step() work inside it,
 * and finish() commits, closes and renames in that order. Prepared statements must be finalized
 * before finish(), or the close fails.
 */
#include "containers/sqlite_output.h"

namespace gemftools {

TileSetResult<SqliteOutput> SqliteOutput::create(const std::string& final, bool replace) {
  auto staged = StagedOutput::create(final, StagedShape::file, replace);
  if (!staged) return staged.error();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(staged.value().path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  // Owns the connection before rc is checked: SQLite usually hands one back even when the open
  // fails, and it still has to be closed.
  SqliteOutput out(std::move(staged.value()), db);
  if (rc != SQLITE_OK) return out.failure("cannot open the database being written");
  // The page size before any table: large pages hold a tile each and are written in few calls. The
  // rest for a bulk load of a file nobody else sees.
  if (TileSetStatus s =
          out.exec("pragma page_size = 65536; pragma journal_mode = off; pragma synchronous = off;"
                   "pragma locking_mode = exclusive; pragma temp_store = memory; begin");
      !s) {
    return s.error();
  }
  return out;
}

TileSetError SqliteOutput::failure(const char* what) const {
  std::string reason = db_ ? sqlite3_errmsg(db_.get()) : "no memory";
  return {TileSetFailure::output_unwritable, staged_.final() + ": " + what + ": " + reason};
}

TileSetStatus SqliteOutput::exec(const char* sql) {
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return failure("cannot write the database");
  }
  return {};
}

TileSetStatus SqliteOutput::prepare(const char* sql, UniqueStatement& out) {
  if (preparestatement(db_.get(), sql, out) != SQLITE_OK)
    return failure("cannot write the database");
  return {};
}

TileSetStatus SqliteOutput::step(sqlite3_stmt* insert) {
  int rc = sqlite3_step(insert);
  // Done after a failure too, so that the statement keeps no pointer to the caller's bytes.
  sqlite3_reset(insert);
  sqlite3_clear_bindings(insert);
  if (rc != SQLITE_DONE) return failure("cannot write the database");
  return {};
}

TileSetStatus SqliteOutput::finish() {
  if (TileSetStatus s = exec("commit"); !s) return s;
  // After a successful close the pointer is dead: db_ releases it, or its deleter would close it
  // again.
  if (sqlite3_close(db_.get()) != SQLITE_OK) return failure("cannot close the database");
  (void)db_.release();
  return staged_.commit();
}

}  // namespace gemftools
