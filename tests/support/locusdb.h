// A Locus tile database made for a test: a "tiles" table keyed by x, y, z (z stored as 17 - zoom)
// and s, and, when a provider is given, an info table of six columns naming it. Made with the
// SQLite C API directly, not with the code under test.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <string>

#include "tests/support/testsupport.h"

inline void makelocusdb(const std::string& file, const std::map<TileKey, Bytes>& tiles,
                        const char* provider, const char* journal = "delete") {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  std::string sql =
      std::string("pragma journal_mode=") + journal +
      ";create table tiles (x int, y int, z int, s int, image blob, primary key (x, y, z, s));";
  if (provider != nullptr) {
    sql +=
        "create table info (minzoom, maxzoom, a, b, c, provider);"
        "insert into info values (0, 0, 0, 0, 0, '" +
        std::string(provider) + "');";
  }
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "insert into tiles values (?, ?, ?, 0, ?)", -1, &st, nullptr),
            SQLITE_OK);
  for (const auto& [k, data] : tiles) {
    sqlite3_bind_int(st, 1, static_cast<int>(std::get<1>(k)));
    sqlite3_bind_int(st, 2, static_cast<int>(std::get<2>(k)));
    sqlite3_bind_int(st, 3, 17 - static_cast<int>(std::get<0>(k)));
    sqlite3_bind_blob(st, 4, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}
