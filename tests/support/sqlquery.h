// Plain SQL reads of a database file through the SQLite C API, for tests that check what a writer
// stored with a reader that shares nothing with it.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

// Every row of a query, each column as text (NULL as "NULL"); fails the test when it cannot run.
inline std::vector<std::vector<std::string>> sqlrows(const std::string& file,
                                                     const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << file << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  } else {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(st); c++) {
        const auto* text = sqlite3_column_text(st, c);
        row.push_back(text == nullptr ? "NULL" : reinterpret_cast<const char*>(text));
      }
      rows.push_back(row);
    }
    EXPECT_EQ(rc, SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

// The tiles a query returns as rows of zoom, column, row (from the north) and the tile's bytes;
// fails the test on a position returned twice.
inline std::map<TileKey, Bytes> sqltiles(const std::string& file, const std::string& sql) {
  std::map<TileKey, Bytes> tiles;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << file;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
      << sql << ": " << sqlite3_errmsg(db);
  while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
    TileKey key{static_cast<uint32_t>(sqlite3_column_int64(st, 0)),
                static_cast<uint32_t>(sqlite3_column_int64(st, 1)),
                static_cast<uint32_t>(sqlite3_column_int64(st, 2))};
    const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(st, 3));
    Bytes bytes(blob, blob + sqlite3_column_bytes(st, 3));
    EXPECT_TRUE(tiles.emplace(key, bytes).second) << "returned twice: " << std::get<0>(key) << "/"
                                                  << std::get<1>(key) << "/" << std::get<2>(key);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return tiles;
}
