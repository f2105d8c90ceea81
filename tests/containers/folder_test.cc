// Tile folders: the writer's files and names, the reader's walk and what it skips, and round trips
// through folders, MBTiles and sqlitedb databases tile for tile.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "containers/folder_reader.h"
#include "containers/folder_writer.h"
#include "containers/mbtiles_writer.h"
#include "containers/sqlitedb_writer.h"
#include "tests/support/memory_tileset.h"
#include "tests/support/sqlquery.h"

using namespace gemftools;

namespace {

// Makes one level only, so parents come first. The ASSERT leaves just this helper, and the calling
// test runs on after a failure.
void makedir(const std::string& d) { ASSERT_EQ(::mkdir(d.c_str(), 0777), 0) << d; }

// Returns null after recording a failure, so callers assert the pointer before they use it.
std::unique_ptr<FolderTileSource> open(const std::string& path, bool tms = false) {
  auto f = openfolder(path, {.tms = tms});
  EXPECT_TRUE(f) << (f ? "" : f.error().message);
  return f ? std::move(f.value()) : nullptr;
}

}  // namespace

// The extension comes from the leading bytes of the tile: the twelve bytes from RIFF to WEBP are
// enough for .webp, and 1, 2, 3 match no known signature and give .bin.
TEST(FolderWriter, NamesEachFileByPositionAndSignature) {
  TempDir dir;
  std::map<TileKey, Bytes> tiles = {
      {{0, 0, 0}, pngtile(1)},
      {{2, 3, 0}, jpegtile(2)},
      {{2, 1, 2}, {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P'}},
      {{3, 5, 6}, {1, 2, 3}}};
  MemoryTileSource source(tiles);
  ASSERT_TRUE(writefolder(source, dir / "xyz", {}));
  // The trailing slash must not change where the folder goes; the listing of the parent below
  // expects a plain "tms".
  ASSERT_TRUE(writefolder(source, dir / "tms/", {.tms = true}));
  EXPECT_EQ(readfile(dir / "xyz/0/0/0.png"), (tiles[{0, 0, 0}]));
  EXPECT_EQ(readfile(dir / "xyz/2/3/0.jpg"), (tiles[{2, 3, 0}]));
  EXPECT_EQ(readfile(dir / "xyz/2/1/2.webp"), (tiles[{2, 1, 2}]));
  EXPECT_EQ(readfile(dir / "xyz/3/5/6.bin"), (tiles[{3, 5, 6}]));
  EXPECT_EQ(filesin(dir / "xyz/2"), (std::set<std::string>{"1", "3"}));
  // Rows from the south: 2^z - 1 - y.
  EXPECT_EQ(readfile(dir / "tms/0/0/0.png"), (tiles[{0, 0, 0}]));
  // Row 0 of zoom 2 becomes 4 - 1 - 0 = 3, and row 6 of zoom 3 becomes 8 - 1 - 6 = 1.
  EXPECT_EQ(readfile(dir / "tms/2/3/3.jpg"), (tiles[{2, 3, 0}]));
  EXPECT_EQ(readfile(dir / "tms/2/1/1.webp"), (tiles[{2, 1, 2}]));
  EXPECT_EQ(readfile(dir / "tms/3/5/1.bin"), (tiles[{3, 5, 6}]));
  EXPECT_EQ(filesin(dir.path), (std::set<std::string>{"xyz", "tms"}));

  // An existing folder is kept unless replacing it is asked for.
  TileSetStatus again = writefolder(source, dir / "xyz", {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, TileSetFailure::output_exists);
  MemoryTileSource one(std::map<TileKey, Bytes>{{{1, 1, 1}, pngtile(7)}});
  ASSERT_TRUE(writefolder(one, dir / "xyz", {.replace = true}));
  // Replacing swaps the whole folder instead of merging into it: zooms 0, 2 and 3 of the first
  // write are gone.
  EXPECT_EQ(filesin(dir / "xyz"), std::set<std::string>{"1"});
  // Nothing else may remain beside the two outputs, such as a working copy or the replaced folder.
  EXPECT_EQ(filesin(dir.path), (std::set<std::string>{"xyz", "tms"}));
}

// Each rejected entry is counted once, at the level where its name fails. The directories 07, x,
// 31 and column 8 add one each, and the files inside them add nothing.
TEST(FolderReader, SkipsWhatIsNoTileAndCountsIt) {
  TempDir dir;
  std::string root = dir / "tiles";
  makedir(root);
  for (const char* d : {"/0", "/0/0", "/3", "/3/7", "/3/8", "/3/07", "/3/x", "/31", "/31/0", "/30",
                        "/30/1073741823", "/meta"}) {
    makedir(root + d);
  }
  writefile(root + "/0/0/0.png", pngtile(1));
  // Both this file and the .png after it name tile 3/7/0. The .jpeg is the one kept, and the other
  // is counted as a duplicate.
  writefile(root + "/3/7/0.jpeg", jpegtile(2));
  writefile(root + "/3/7/0.png", pngtile(3));  // a second file at 3/7/0
  writefile(root + "/3/7/7", pngtile(4));      // no extension
  writefile(root + "/3/7/8.png", pngtile(5));  // row outside zoom 3
  writefile(root + "/3/7/-1.png", pngtile(6));
  writefile(root + "/3/7/01.png", pngtile(7));
  writefile(root + "/3/7/2.png", {});  // empty
  // The name is all digits, so it is a number too large for the zoom and not a bad name.
  writefile(root + "/3/7/99999999999999999999999.png", pngtile(8));
  writefile(root + "/3/8/0.png", pngtile(9));    // column outside zoom 3
  writefile(root + "/3/07/0.png", pngtile(10));  // leading zero
  writefile(root + "/3/x/0.png", pngtile(11));
  writefile(root + "/31/0/0.png", pngtile(12));  // zoom above 30
  // The last column and row of zoom 30, 2^30 - 1, which is the far corner of the deepest zoom
  // accepted.
  writefile(root + "/30/1073741823/1073741823.webp", pngtile(13));
  writefile(root + "/metadata.json", {'{', '}'});
  writefile(root + "/0/stray.txt", {'x'});
  auto f = open(root);
  ASSERT_TRUE(f);
  // The name is taken from the last part of the folder's path.
  EXPECT_EQ(f->metadata().name, "tiles");
  EXPECT_EQ(readtiles(*f), (std::map<TileKey, Bytes>{{{0, 0, 0}, pngtile(1)},
                                                     {{3, 7, 0}, jpegtile(2)},
                                                     {{3, 7, 7}, pngtile(4)},
                                                     {{30, 1073741823, 1073741823}, pngtile(13)}}));
  const FolderSkips& s = f->skipped();
  EXPECT_EQ(s.badnames, 7u);    // -1, 01, 07, x, meta, metadata.json, stray.txt
  EXPECT_EQ(s.outofrange, 4u);  // row 8, the 23-digit row, column 8, zoom 31
  EXPECT_EQ(s.empty, 1u);
  EXPECT_EQ(s.duplicates, 1u);
  EXPECT_EQ(s.oversized, 0u);

  // A tile file that changed after the walk is refused, not read short.
  writefile(root + "/0/0/0.png", pngtile(1, 10));
  std::vector<ListedTile> listed;
  ASSERT_TRUE(f->list([&](const ListedTile& t) { listed.push_back(t); }));
  auto reader = f->reader();
  ASSERT_TRUE(reader);
  Bytes bytes;
  // The entry at 0 has to be the rewritten 0/0/0, so this relies on the list giving that tile
  // first; an untouched tile would read without error.
  TileSetStatus r = reader.value()->read(listed.at(0), bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TileSetFailure::input_damaged) << r.error().message;
}

// A path that does not exist and one that exists but is no directory are told apart by the kind of
// failure.
TEST(FolderReader, MissingAndNonFolderPathsFail) {
  TempDir dir;
  writetext(dir / "file", "x");
  auto missing = openfolder(dir / "none", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, TileSetFailure::input_missing);
  auto file = openfolder(dir / "file", {});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, TileSetFailure::input_damaged);
}

// Text that is not a plain decimal gives no value, while a number beyond 64 bits is held at
// UINT64_MAX. That keeps the two cases apart for the reader, which counts the first as a bad name
// and the second as out of range.
TEST(FolderReader, NumbersArePlainDecimals) {
  struct Case {
    const char* name;
    std::optional<uint64_t> value;
  } cases[] = {{"0", 0},
               {"7", 7},
               {"1073741823", 1073741823},
               {"", {}},
               {"00", {}},
               {"012", {}},
               {"-1", {}},
               {"+1", {}},
               {"1a", {}},
               {" 1", {}},
               {"18446744073709551615", UINT64_MAX},
               {"99999999999999999999999", UINT64_MAX}};
  for (const auto& c : cases) EXPECT_EQ(foldernumber(c.name), c.value) << c.name;
}

// Memory -> folder (XYZ) -> folder (TMS) -> MBTiles and sqlitedb, each read back independently.
TEST(ContainerRoundTrip, EveryContainerKeepsEveryTile) {
  TempDir dir;
  auto tiles = awkwardtiles();
  MemoryTileSource memory(tiles, {"Trip", "", ""});
  ASSERT_TRUE(writefolder(memory, dir / "xyz", {}));
  auto xyz = open(dir / "xyz");
  ASSERT_TRUE(xyz);
  EXPECT_EQ(xyz->skipped().total(), 0u);
  EXPECT_EQ(readtiles(*xyz), tiles);
  // Each stage reads what the previous one wrote, and the tiles are compared after each, so a
  // failure points to the stage that caused it.
  ASSERT_TRUE(writefolder(*xyz, dir / "tms", {.tms = true}));
  auto tms = open(dir / "tms", true);
  ASSERT_TRUE(tms);
  EXPECT_EQ(readtiles(*tms), tiles);
  // Read without tms the rows come out flipped.
  auto flipped = open(dir / "tms");
  ASSERT_TRUE(flipped);
  // A mirrored row still lies within its zoom, so a wrong tms setting raises no error and shows
  // only as tiles in the wrong place, as with row 0 and row 7 of zoom 3 trading places.
  std::map<TileKey, Bytes> mirrored;
  for (const auto& [k, b] : tiles) {
    auto [z, x, y] = k;
    mirrored[{z, x, (1u << z) - 1 - y}] = b;
  }
  EXPECT_EQ(readtiles(*flipped), mirrored);

  // The source has already turned its rows back to count from the north, and the database stores
  // them from the south, so the query flips them once more before comparing.
  ASSERT_TRUE(writembtiles(*tms, dir / "trip.mbtiles", {}));
  EXPECT_EQ(sqltiles(dir / "trip.mbtiles",
                     "select zoom_level, tile_column,"
                     " (1 << zoom_level) - 1 - tile_row, tile_data from tiles"),
            tiles);
  // The title "Trip" does not survive the folders; the database is named after the folder it was
  // read from.
  EXPECT_EQ(sqlrows(dir / "trip.mbtiles", "select value from metadata where name = 'name'"),
            (std::vector<std::vector<std::string>>{{"tms"}}));
  // A sqlitedb database holds levels 0 to 19: the folders of those levels alone.
  MemoryTileSource held(awkwardsqlitedbtiles(), {"Trip", "", ""});
  ASSERT_TRUE(writefolder(held, dir / "held", {}));
  auto heldxyz = open(dir / "held");
  ASSERT_TRUE(heldxyz);
  ASSERT_TRUE(writesqlitedb(*heldxyz, dir / "trip.sqlitedb", {}));
  // The default layout stores 17 minus the zoom, so zoom 0 is held as 17 and zoom 19 as -2; the
  // same subtraction in the query restores it.
  EXPECT_EQ(sqltiles(dir / "trip.sqlitedb", "select 17 - z, x, y, image from tiles"),
            awkwardsqlitedbtiles());
  // With osmand set the zoom is stored as it is, so the query takes z directly.
  ASSERT_TRUE(writesqlitedb(*heldxyz, dir / "osmand.sqlitedb", {.osmand = true}));
  EXPECT_EQ(sqltiles(dir / "osmand.sqlitedb", "select z, x, y, image from tiles"),
            awkwardsqlitedbtiles());
}

// A source that fails part way leaves no output behind, whatever the container.
TEST(ContainerRoundTrip, AFailingSourceLeavesNothing) {
  TempDir dir;
  std::string root = dir / "in";
  makedir(root);
  makedir(root + "/1");
  makedir(root + "/1/0");
  writefile(root + "/1/0/0.png", pngtile(1));
  writefile(root + "/1/0/1.png", pngtile(2));
  // The walk happens here, while both files exist. The second is removed afterwards, so it is
  // still listed and the failure comes only when a writer asks for its bytes.
  auto in = open(root);
  ASSERT_TRUE(in);
  ::unlink((root + "/1/0/1.png").c_str());  // gone before it is read
  // All four writers share the one opened source, so a failed write must also leave it fit for the
  // next.
  std::vector<std::function<TileSetStatus()>> writers = {
      [&] { return writefolder(*in, dir / "out", {}); },
      [&] { return writembtiles(*in, dir / "out.mbtiles", {}); },
      [&] { return writesqlitedb(*in, dir / "out.sqlitedb", {}); },
      [&] { return writesqlitedb(*in, dir / "osmand.sqlitedb", {.osmand = true}); },
  };
  for (auto& w : writers) {
    TileSetStatus r = w();
    ASSERT_FALSE(r);
    // A file that has gone is unreadable, unlike one whose content changed since the walk, which
    // is reported as damaged.
    EXPECT_EQ(r.error().kind, TileSetFailure::input_unreadable) << r.error().message;
  }
  // Looked at once after all four runs: neither an output nor a temporary file may stand beside
  // the input.
  EXPECT_EQ(filesin(dir.path), std::set<std::string>{"in"});
}
