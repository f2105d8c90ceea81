// MBTiles databases made for a test with the SQLite C API directly, not with the code under test:
// the plain layout (a tiles table) or the deduplicated one (a tiles view over map and images),
// with or without a metadata table.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

// One row of the tiles table as stored: zoom_level, tile_column, tile_row (TMS, counted from the
// south) and tile_data (NULL when absent).
struct MbtRow {
  int64_t zoom, column, row;
  std::optional<Bytes> data;
};

// The row that stores the tile at a GEMF position (zoom, x, y counted from the north).
inline MbtRow mbtrow(const TileKey& at, const Bytes& data) {
  const auto [z, x, y] = at;
  return {z, x, (int64_t{1} << z) - 1 - y, data};
}

enum class MbtLayout { TABLE, DEDUPLICATED };

struct MbtBuild {
  MbtBuild() = default;
  MbtBuild(std::vector<MbtRow> r, MbtLayout l = MbtLayout::TABLE, bool m = true,
           std::optional<std::string> n = std::nullopt, std::string j = "delete")
      : rows(std::move(r)), layout(l), metadata(m), name(std::move(n)), journal(std::move(j)) {}
  std::vector<MbtRow> rows;
  MbtLayout layout = MbtLayout::TABLE;
  bool metadata = true;             // a metadata table of name and value
  std::optional<std::string> name;  // its "name" row, when given
  std::string journal = "delete";
};

inline void mbtexec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
      << sql << ": " << (err != nullptr ? err : "");
  sqlite3_free(err);
}

inline void mbtbind(sqlite3_stmt* st, int at, const std::optional<Bytes>& data) {
  if (data) {
    sqlite3_bind_blob(st, at, data->data(), static_cast<int>(data->size()), SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(st, at);
  }
}

inline void makembtiles(const std::string& file, const MbtBuild& b) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  mbtexec(db, "pragma journal_mode=" + b.journal);
  if (b.metadata) {
    mbtexec(db,
            "create table metadata (name text, value text);"
            "insert into metadata values ('format', 'png'), ('minzoom', '0')");
    if (b.name) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "insert into metadata values ('name', ?1)", -1, &st, nullptr);
      sqlite3_bind_text(st, 1, b.name->c_str(), -1, SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
      sqlite3_finalize(st);
    }
  }
  mbtexec(db, "begin");
  sqlite3_stmt* st = nullptr;
  if (b.layout == MbtLayout::TABLE) {
    mbtexec(db,
            "create table tiles (zoom_level integer, tile_column integer, tile_row integer, "
            "tile_data blob)");
    sqlite3_prepare_v2(db, "insert into tiles values (?1, ?2, ?3, ?4)", -1, &st, nullptr);
    for (const MbtRow& r : b.rows) {
      sqlite3_bind_int64(st, 1, r.zoom);
      sqlite3_bind_int64(st, 2, r.column);
      sqlite3_bind_int64(st, 3, r.row);
      mbtbind(st, 4, r.data);
      EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
      sqlite3_reset(st);
    }
  } else {
    // Equal images are stored once, under the id of their first use.
    mbtexec(db,
            "create table map (zoom_level integer, tile_column integer, tile_row integer, "
            "tile_id text);"
            "create table images (tile_data blob, tile_id text primary key);"
            "create view tiles as select map.zoom_level as zoom_level, map.tile_column as "
            "tile_column, map.tile_row as tile_row, images.tile_data as tile_data from map join "
            "images on images.tile_id = map.tile_id");
    sqlite3_stmt* img = nullptr;
    sqlite3_prepare_v2(db, "insert or ignore into images values (?1, ?2)", -1, &img, nullptr);
    sqlite3_prepare_v2(db, "insert into map values (?1, ?2, ?3, ?4)", -1, &st, nullptr);
    std::vector<std::optional<Bytes>> seen;
    for (const MbtRow& r : b.rows) {
      size_t id = 0;
      while (id < seen.size() && seen[id] != r.data) id++;
      if (id == seen.size()) seen.push_back(r.data);
      std::string key = "img" + std::to_string(id);
      mbtbind(img, 1, r.data);
      sqlite3_bind_text(img, 2, key.c_str(), -1, SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(img), SQLITE_DONE);
      sqlite3_reset(img);
      sqlite3_bind_int64(st, 1, r.zoom);
      sqlite3_bind_int64(st, 2, r.column);
      sqlite3_bind_int64(st, 3, r.row);
      sqlite3_bind_text(st, 4, key.c_str(), -1, SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
      sqlite3_reset(st);
    }
    sqlite3_finalize(img);
  }
  sqlite3_finalize(st);
  mbtexec(db, "commit");
  sqlite3_close(db);
}
