// Locus ("sqlitedb") tile databases made for a test with the SQLite C API directly, not with the
// code under test: a builder for any table layout, and makelocusdb() for the layout Locus writes.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

// A database being built. Values are bound with their SQLite types, so that tests can store text
// or real coordinates and NULL or text images where the Locus layout expects integers and blobs.
class TestDb {
 public:
  explicit TestDb(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK) << path;
  }
  ~TestDb() { sqlite3_close(db_); }
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << sql << ": " << (err != nullptr ? err : "");
    sqlite3_free(err);
  }

  // The tiles table as Locus makes it.
  void locustiles() {
    exec("create table tiles (x int, y int, z int, s int, image blob, primary key (x, y, z, s))");
  }

  // One tiles row of x, y, z (database zoom), s 0 and the image (NULL when image is empty and
  // null is set).
  void tile(int64_t x, int64_t y, int64_t z, const Bytes& image, bool null = false) {
    sqlite3_stmt* st = prepare("insert into tiles values (?1, ?2, ?3, 0, ?4)");
    sqlite3_bind_int64(st, 1, x);
    sqlite3_bind_int64(st, 2, y);
    sqlite3_bind_int64(st, 3, z);
    if (null) {
      sqlite3_bind_null(st, 4);
    } else {
      sqlite3_bind_blob(st, 4, image.data(), static_cast<int>(image.size()), SQLITE_TRANSIENT);
    }
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }

  // An info table with the given column names and one row (NULL where a value is missing), or
  // none when row is empty.
  void info(const std::vector<std::string>& columns,
            const std::vector<std::optional<std::string>>& row) {
    std::string sql = "create table info (";
    for (size_t i = 0; i < columns.size(); i++) sql += (i ? ", \"" : "\"") + columns[i] + "\"";
    exec(sql + ")");
    if (row.empty()) return;
    std::string ins = "insert into info values (";
    for (size_t i = 0; i < row.size(); i++) ins += i ? ", ?" : "?";
    sqlite3_stmt* st = prepare(ins + ")");
    for (size_t i = 0; i < row.size(); i++) {
      int at = static_cast<int>(i + 1);
      if (row[i]) {
        sqlite3_bind_text(st, at, row[i]->c_str(), -1, SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_null(st, at);
      }
    }
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }

  sqlite3* handle() { return db_; }

  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    return st;
  }

  // The first page of the b-tree of a table or index (0 when there is none of that name).
  int64_t rootpage(const std::string& name) {
    sqlite3_stmt* st = prepare("select rootpage from sqlite_master where name = ?1");
    sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    int64_t root = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_finalize(st);
    return root;
  }

 private:
  sqlite3* db_ = nullptr;
};

// A Locus database holding the tiles (GEMF levels stored as z = 17 - level, s 0), in the given
// journal mode, and, when a provider is given, an info table of six columns naming it.
inline void makelocusdb(const std::string& file, const std::map<TileKey, Bytes>& tiles,
                        const char* provider = nullptr, const std::string& journal = "delete") {
  TestDb db(file);
  db.exec("pragma journal_mode=" + journal);
  db.locustiles();
  if (provider != nullptr) {
    db.info({"minzoom", "maxzoom", "a", "b", "c", "provider"}, {"0", "1", "2", "3", "4", provider});
  }
  db.exec("begin");
  for (const auto& [k, bytes] : tiles) {
    db.tile(std::get<1>(k), std::get<2>(k), 17 - int64_t{std::get<0>(k)}, bytes);
  }
  db.exec("commit");
}

// Damages a database file of 4,096-byte pages as a failing disk might: every overflow page that
// holds nothing but the byte fill after its 4-byte link to the next page gets a broken link (the
// pages of an image made of that byte alone). Returns how many pages it broke.
inline int breakoverflowlinks(Bytes& file, uint8_t fill) {
  int broken = 0;
  for (size_t page = 4096; page + 4096 <= file.size(); page += 4096) {
    if (std::all_of(file.begin() + long(page) + 4, file.begin() + long(page) + 4096,
                    [fill](uint8_t v) { return v == fill; })) {
      std::fill(file.begin() + long(page), file.begin() + long(page) + 4, uint8_t{0xff});
      broken++;
    }
  }
  return broken;
}
