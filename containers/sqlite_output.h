// A SQLite database being written as an output: a staged file (containers/staged_output) opened by
// SQLite under its temporary name, set up for one bulk transaction (no journal, no syncs, one
// exclusive connection: the file is renamed into place only once it is complete, so a crash part
// way loses nothing anyone can see), and renamed into place by finish().
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

#include "containers/staged_output.h"
#include "containers/tileset.h"
#include "tiledatabase/sqlstatement.h"

namespace gemftools {

class SqliteOutput {
 public:
  // Stages final, opens it and begins the transaction.
  static TileSetResult<SqliteOutput> create(const std::string& final, bool replace);

  SqliteOutput(SqliteOutput&&) noexcept = default;
  SqliteOutput& operator=(SqliteOutput&&) noexcept = default;
  ~SqliteOutput() = default;  // closes the connection, then removes the temporary file

  // Runs statements that return no rows.
  TileSetStatus exec(const char* sql);
  // Compiles one statement on the connection.
  TileSetStatus prepare(const char* sql, UniqueStatement& out);
  // Runs a prepared insert to its end and resets it for the next values.
  TileSetStatus step(sqlite3_stmt* insert);

  // Commits the transaction, closes the connection and renames the file into place.
  TileSetStatus finish();

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
  };
  SqliteOutput(StagedOutput staged, sqlite3* db) : staged_(std::move(staged)), db_(db) {}
  TileSetError failure(const char* what) const;

  // Declared first so that the connection closes before the file is removed.
  StagedOutput staged_;
  std::unique_ptr<sqlite3, Closer> db_;
};

}  // namespace gemftools
