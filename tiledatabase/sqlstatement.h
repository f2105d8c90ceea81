// Compiled SQLite statements owned by a unique_ptr, so that every path finalizes them.
#pragma once

#include <sqlite3.h>

#include <cstring>
#include <memory>

namespace gemftools {

struct StatementFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using UniqueStatement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Compiles sql on db into out. The text is passed with its length including the terminating zero.
// Returns SQLite's result code (SQLITE_OK on success; out is then set).
inline int preparestatement(sqlite3* db, const char* sql, UniqueStatement& out) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, static_cast<int>(std::strlen(sql) + 1), &s, nullptr);
  out.reset(s);
  if (rc == SQLITE_OK && s == nullptr) rc = SQLITE_ERROR;  // an empty statement
  return rc;
}

}  // namespace gemftools
