// Test helpers for the tile database input: small sqlitedb databases made with the SQLite C API.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/options.h"
#include "tests/support/settings.h"
#include "tests/support/testsupport.h"

using namespace gemftools;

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

 private:
  sqlite3* db_ = nullptr;
};

// Tile bytes that differ by n.
inline Bytes tilebytes(uint32_t n, size_t size = 50) { return pngtile(n, size); }

// A file's bytes and modification time, to show that reading it changed nothing.
struct FileState {
  Bytes bytes;
  int64_t mtimesec = 0;
  int64_t mtimensec = 0;
  bool operator==(const FileState&) const = default;
};
inline FileState filestate(const std::string& file) {
  FileState s;
  s.bytes = readfile(file);
  struct stat st {};
  if (stat(file.c_str(), &st) == 0) {
    s.mtimesec = st.st_mtim.tv_sec;
    s.mtimensec = st.st_mtim.tv_nsec;
  }
  return s;
}
