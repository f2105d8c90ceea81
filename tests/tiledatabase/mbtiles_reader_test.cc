// Which databases are read as MBTiles: the columns of their tiles table or view decide, not the
// file's name, and looking never changes the file.
#include "tiledatabase/mbtiles_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "tests/support/settings.h"
#include "tests/support/sqlitedb.h"

using namespace gemftools;

namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so files made in dir by one test are not
// shared through it with another.
class Mbtiles : public ::testing::Test {
 protected:
  TempDir dir;
};

// Each schema goes into a new database under one and the same file name, so a differing answer can
// only come from the content. Paths that hold no database follow at the end.
TEST_F(Mbtiles, RecognisedByTheColumnsOfItsTilesNotByItsName) {
  const std::string plain =
      "create table tiles (zoom_level integer, tile_column integer, tile_row integer, tile_data "
      "blob);";
  const std::string meta = "create table metadata (name text, value text);";
  // The cases differ in few points: plain alone gives true, the same table without tile_data gives
  // false, and meta alone gives false. The view over t0 names all four columns, yet cannot be read
  // once t0 is dropped.
  struct Case {
    const char* what;
    std::string sql;  // run on a new database; empty: no database is made
    bool mbtiles;
  } cases[] = {
      {"tiles table and metadata", plain + meta, true},
      {"no metadata table", plain, true},
      {"columns in capitals, more columns, other order",
       "create table TILES (TILE_DATA blob, extra, Tile_Row int, tile_column int, Zoom_Level int);",
       true},
      {"deduplicated layout",
       meta + "create table map (zoom_level integer, tile_column integer, tile_row integer, "
              "tile_id text); create table images (tile_data blob, tile_id text);"
              "create view tiles as select zoom_level, tile_column, tile_row, tile_data from map "
              "join images on images.tile_id = map.tile_id;",
       true},
      {"Locus sqlitedb",
       "create table tiles (x int, y int, z int, s int, image blob); create table info (a);",
       false},
      {"tiles without tile_data",
       meta + "create table tiles (zoom_level integer, tile_column integer, tile_row integer);",
       false},
      {"metadata but no tiles", meta, false},
      {"a view over a missing table",
       meta + "create table t0 (a); create view tiles as select a as zoom_level, a as "
              "tile_column, a as tile_row, a as tile_data from t0; drop table t0;",
       false},
      {"an empty database", "create table other (a);", false},
  };
  for (const auto& c : cases) {
    std::string path = dir / "db.mbtiles";
    // Without this the tables of the previous case would still be there. On the first pass there
    // is no file, and remove just returns false.
    fs::remove(path);
    {
      TestDb db(path);
      db.exec("pragma legacy_alter_table=on");
      db.exec(c.sql);
    }
    // Taken after the block above has ended db's lifetime, so the test's own writes are not
    // counted as a change.
    FileState before = filestate(path);
    EXPECT_EQ(ismbtiles(path.c_str()), c.mbtiles) << c.what;
    EXPECT_EQ(filestate(path), before) << c.what;
  }
  // The exact listing at the end would otherwise include this file.
  fs::remove(dir / "db.mbtiles");

  // Files that are no database, or no file: never MBTiles, and nothing is created.
  writetext(dir / "text.mbtiles", std::string(5000, 't'));
  fs::create_directory(dir / "folder.mbtiles");
  EXPECT_FALSE(ismbtiles((dir / "text.mbtiles").c_str()));
  EXPECT_FALSE(ismbtiles((dir / "folder.mbtiles").c_str()));
  EXPECT_FALSE(ismbtiles((dir / "missing.mbtiles").c_str()));
  // missing.mbtiles must not appear here, nor any side file such as a journal.
  EXPECT_EQ(filesin(dir.path), (std::set<std::string>{"folder.mbtiles", "text.mbtiles"}));
}

}  // namespace
