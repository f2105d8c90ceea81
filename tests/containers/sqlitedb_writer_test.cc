// The sqlitedb writer in both forms, read back by plain SQL and (the Locus/RMaps layout) by the
// built Mapmeld.
#include "containers/sqlitedb_writer.h"

#include <gtest/gtest.h>

#include "tests/support/memory_tileset.h"
#include "tests/support/sqlquery.h"

using namespace gemftools;

using Rows = std::vector<std::vector<std::string>>;

TEST(SqlitedbWriter, LocusLayoutCountsZoomsFromSeventeen) {
  TempDir dir;
  auto tiles = awkwardsqlitedbtiles();
  MemoryTileSource source(tiles, {"Coast", "", ""});
  std::string out = dir / "coast.sqlitedb";
  ASSERT_TRUE(writesqlitedb(source, out, {}));
  // The query undoes the stored numbering, so a source tile at zoom 12 sits in a row with z = 5
  // and must come back as 12 with its x, y and bytes unchanged.
  EXPECT_EQ(sqltiles(out, "select 17 - z, x, y, image from tiles where s = 0"), tiles);
  // Counted without the filter on s: a stray row with another s would slip past the query above
  // but shows up here.
  EXPECT_EQ(sqlrows(out, "select count(*) from tiles"), (Rows{{std::to_string(tiles.size())}}));
  // The primary key is (x, y, z, s), in that order.
  EXPECT_EQ(sqlrows(out, "select name, pk from pragma_table_info('tiles') order by cid"),
            (Rows{{"x", "1"}, {"y", "2"}, {"z", "3"}, {"s", "4"}, {"image", "0"}}));
  // Zoom 0 to 12 in the table's numbering: z = 17 - 12 up to 17 - 0.
  EXPECT_EQ(sqlrows(out, "select * from info"),
            (Rows{{"5", "17", "BigPlanet", "0", "0", "Coast"}}));
  EXPECT_EQ(sqlrows(out, "select name from pragma_table_info('info') order by cid"),
            (Rows{{"minzoom"},
                  {"maxzoom"},
                  {"tilenumbering"},
                  {"ellipsoid"},
                  {"inverted_y"},
                  {"provider"}}));
  EXPECT_EQ(filesin(dir.path), std::set<std::string>{"coast.sqlitedb"});
}

TEST(SqlitedbWriter, OsmandFormKeepsPlainZooms) {
  TempDir dir;
  auto tiles = awkwardsqlitedbtiles();
  MemoryTileSource source(tiles, {"Coast", "", ""});
  std::string out = dir / "coast.sqlitedb";
  ASSERT_TRUE(writesqlitedb(source, out, {.osmand = true}));
  // The same query as for the default form but without 17 - z, so a tile at zoom 12 must be stored
  // with z = 12.
  EXPECT_EQ(sqltiles(out, "select z, x, y, image from tiles where s = 0"), tiles);
  EXPECT_EQ(sqlrows(out,
                    "select tilenumbering, minzoom, maxzoom, ellipsoid, inverted_y,"
                    " timecolumn, url, rule from info"),
            (Rows{{"", "0", "12", "0", "0", "no", "", ""}}));
}

// Levels above 19 would be written and never read again: refused in both forms, nothing left.
TEST(SqlitedbWriter, RefusesLevelsItsReadersDoNotTake) {
  // Each form gets its own folder, so the check for an empty folder cannot be upset by the other
  // pass.
  for (bool osmand : {false, true}) {
    TempDir dir;
    MemoryTileSource source(awkwardtiles(), {"Coast", "", ""});
    TileSetStatus r = writesqlitedb(source, dir / "coast.sqlitedb", {.osmand = osmand});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TileSetFailure::unsupported);
    EXPECT_NE(r.error().message.find("zoom 22"), std::string::npos) << r.error().message;
    EXPECT_TRUE(filesin(dir.path).empty());
  }
}

TEST(SqlitedbWriter, RefusesAnExistingOutputAndReplacesOnRequest) {
  TempDir dir;
  std::string out = dir / "out.sqlitedb";
  // Plain text rather than a database, so the row read back at the end can only come from a newly
  // written file.
  writetext(out, "earlier");
  MemoryTileSource source({{{2, 1, 3}, pngtile(4)}}, {"One", "", ""});
  TileSetStatus r = writesqlitedb(source, out, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TileSetFailure::output_exists);
  // A refusal must leave the bytes of the earlier file alone, not merely report the failure.
  EXPECT_EQ(readtext(out), "earlier");
  ASSERT_TRUE(writesqlitedb(source, out, {.replace = true}));
  // The source key is zoom 2, x 1, y 3. The default form stores z = 17 - 2 = 15 and leaves y as it
  // is.
  EXPECT_EQ(sqlrows(out, "select x, y, z from tiles"), (Rows{{"1", "3", "15"}}));
  EXPECT_EQ(filesin(dir.path), std::set<std::string>{"out.sqlitedb"});
}

TEST(SqlitedbWriter, MapmeldReadsTheLocusLayoutWithItsProvider) {
  TempDir dir;
  auto tiles = awkwardsqlitedbtiles();
  MemoryTileSource source(tiles, {"Coast", "", ""});
  ASSERT_TRUE(writesqlitedb(source, dir / "coast.sqlitedb", {}));
  // The program runs inside the folder, so the input name is relative and the map it writes is
  // found there as "all".
  RunResult r = runin(dir.path, MAPMELD_PATH, {"coast.sqlitedb", "-p", "-l-", "-oall"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ParsedMap m = parsegemf(dir / "all");
  // Compared with the source tiles in their plain zooms: the reader has to turn z = 5 back into
  // zoom 12, or the keys would differ.
  EXPECT_EQ(m.firsttile, tiles);
  // This stops the test before sources[0] is read from an empty list.
  ASSERT_EQ(m.sources.size(), 1u);
  EXPECT_NE(m.sources[0].find("<Locus;Coast>"), std::string::npos) << m.sources[0];
}
