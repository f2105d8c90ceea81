// The MBTiles writer, checked with plain SQL and with GDAL's MBTiles driver (Debian's gdal-bin,
// installed by tools/deps.sh), a reader that shares nothing with this system.
#include "containers/mbtiles_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "tests/support/memory_tileset.h"
#include "tests/support/solidpng.h"
#include "tests/support/sqlquery.h"

using namespace gemftools;

namespace {

const char* TILES_XYZ =
    "select zoom_level, tile_column, (1 << zoom_level) - 1 - tile_row, tile_data from tiles";

std::map<std::string, std::string> metadataof(const std::string& file) {
  std::map<std::string, std::string> m;
  for (const auto& row : sqlrows(file, "select name, value from metadata")) {
    EXPECT_TRUE(m.emplace(row.at(0), row.at(1)).second) << row.at(0);
  }
  return m;
}

RunResult gdal(const std::vector<std::string>& args) {
  RunResult r = runprogram("/usr/bin/" + args[0], args);
  EXPECT_EQ(r.status, 0) << args[0] << " (Debian's gdal-bin, installed by tools/deps.sh): " << r.out
                         << r.err;
  return r;
}

}  // namespace

TEST(MbtilesWriter, StoresEveryTileInTmsRowsWithComputedMetadata) {
  TempDir dir;
  auto tiles = awkwardtiles();
  MemoryTileSource source(tiles, {"Coast & Co", "© Survey", "Harbour charts"});
  std::string out = dir / "out.mbtiles";
  ASSERT_TRUE(writembtiles(source, out, {}));
  EXPECT_EQ(sqltiles(out, TILES_XYZ), tiles);
  auto meta = metadataof(out);
  // The tiles' kinds: 6 PNG, 5 JPEG, 1 WebP, 1 other.
  EXPECT_EQ(meta, (std::map<std::string, std::string>{
                      {"name", "Coast & Co"},
                      {"format", "png"},
                      {"type", "baselayer"},
                      {"version", "1"},
                      {"attribution", "© Survey"},
                      {"description", "Harbour charts"},
                      {"bounds", "-180.000000000,-85.051128780,180.000000000,85.051128780"},
                      {"center", "0.000000000,0.000000000,0"},
                      {"minzoom", "0"},
                      {"maxzoom", "22"},
                  }));
  EXPECT_EQ(sqlrows(out, "select name, sql from sqlite_master where name = 'tile_index'"),
            (std::vector<std::vector<std::string>>{
                {"tile_index",
                 "CREATE UNIQUE INDEX tile_index on tiles (zoom_level, tile_column, tile_row)"}}));
  EXPECT_EQ(sqlrows(out, "pragma application_id"),
            (std::vector<std::vector<std::string>>{{"1297105496"}}));
  EXPECT_EQ(filesin(dir.path), std::set<std::string>{"out.mbtiles"});
}

TEST(MbtilesWriter, BoundsAndZoomsComeFromTheTilesAlone) {
  TempDir dir;
  // Zoom 10-11 around 10/511/340 (a source's metadata is not asked).
  std::map<TileKey, Bytes> tiles = {
      {{10, 511, 340}, jpegtile(1)}, {{10, 512, 341}, jpegtile(2)}, {{11, 1023, 681}, jpegtile(3)}};
  MemoryTileSource source(tiles, {"Area", "", ""});
  std::string out = dir / "area.mbtiles";
  ASSERT_TRUE(writembtiles(source, out, {}));
  auto meta = metadataof(out);
  EXPECT_EQ(meta["format"], "jpg");
  EXPECT_EQ(meta["minzoom"], "10");
  EXPECT_EQ(meta["maxzoom"], "11");
  EXPECT_EQ(meta.count("attribution"), 0u);
  EXPECT_EQ(meta.count("description"), 0u);
  double w, s, e, n;
  ASSERT_EQ(std::sscanf(meta["bounds"].c_str(), "%lf,%lf,%lf,%lf", &w, &s, &e, &n), 4);
  EXPECT_NEAR(w, -0.3515625, 1e-9);         // column 511 of 1024
  EXPECT_NEAR(e, 0.3515625, 1e-9);          // column 513's west edge
  EXPECT_NEAR(n, 51.6180165487737, 1e-8);   // north edge of row 340 of 1024
  EXPECT_NEAR(s, 51.17934297928927, 1e-8);  // south edge of row 341 (zoom 11 reaches less far)
  EXPECT_EQ(meta["center"].substr(meta["center"].rfind(',')), ",10");
}

TEST(MbtilesWriter, RefusesAnExistingOutputAndReplacesOnRequest) {
  TempDir dir;
  std::string out = dir / "out.mbtiles";
  writetext(out, "earlier");
  MemoryTileSource source({{{1, 0, 1}, pngtile(5)}}, {"One", "", ""});
  TileSetStatus r = writembtiles(source, out, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TileSetFailure::output_exists);
  EXPECT_EQ(readtext(out), "earlier");
  ASSERT_TRUE(writembtiles(source, out, {.replace = true}));
  EXPECT_EQ(sqltiles(out, TILES_XYZ), (std::map<TileKey, Bytes>{{{1, 0, 1}, pngtile(5)}}));
  EXPECT_EQ(filesin(dir.path), std::set<std::string>{"out.mbtiles"});
}

TEST(MbtilesWriter, GdalReadsTheZoomLevelsExtentAndPixels) {
  TempDir dir;
  // Zoom 3 to 5 over the same area: columns 2..3 and rows 1..2 of zoom 2, each tile one colour.
  std::map<TileKey, Bytes> tiles;
  std::map<TileKey, std::array<uint8_t, 3>> colour;
  for (uint32_t z = 3; z <= 5; z++) {
    uint32_t f = 1u << (z - 2);
    for (uint32_t x = 2 * f; x < 4 * f; x++) {
      for (uint32_t y = 1 * f; y < 3 * f; y++) {
        std::array<uint8_t, 3> c = {static_cast<uint8_t>(x * 8), static_cast<uint8_t>(y * 8),
                                    static_cast<uint8_t>(z * 40)};
        colour[{z, x, y}] = c;
        tiles[{z, x, y}] = solidpng(c[0], c[1], c[2]);
      }
    }
  }
  MemoryTileSource source(tiles, {"Colours", "", ""});
  std::string out = dir / "colours.mbtiles";
  ASSERT_TRUE(writembtiles(source, out, {}));

  RunResult info = gdal({"gdalinfo", out});
  // The full resolution is that of zoom 5 (16 x 16 tiles of 256 pixels), with overviews for 4, 3.
  EXPECT_NE(info.out.find("Size is 4096, 4096"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Overviews: 2048x2048, 1024x1024"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("ZOOM_LEVEL=5"), std::string::npos) << info.out;
  // The extent: columns 16..31 and rows 8..23 of zoom 5, in web mercator metres.
  const double size = 20037508.342789244 * 2 / 32;  // one zoom 5 tile
  double x0 = 0, y0 = 0;
  size_t at = info.out.find("Upper Left");
  ASSERT_NE(at, std::string::npos) << info.out;
  ASSERT_EQ(std::sscanf(info.out.c_str() + at, "Upper Left ( %lf, %lf)", &x0, &y0), 2) << info.out;
  EXPECT_NEAR(x0, 0.0, 1.0);
  EXPECT_NEAR(y0, 20037508.342789244 - 8 * size, 1.0);

  // One tile's pixels at zoom 5 and at its overview zoom 4, read through GDAL's raster.
  struct Probe {
    TileKey tile;
    int overview;  // -1: full resolution
  } probes[] = {{{5, 16, 8}, -1}, {{5, 31, 23}, -1}, {{5, 20, 13}, -1}, {{4, 9, 6}, 0}};
  for (const auto& p : probes) {
    auto [z, x, y] = p.tile;
    SCOPED_TRACE(std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y));
    uint32_t f = 1u << (5 - z);
    std::string raw = dir / "probe.raw";
    std::vector<std::string> args = {"gdal_translate", "-q",     "-of", "ENVI", "-co",
                                     "INTERLEAVE=BSQ", "-srcwin"};
    // The window is given in full-resolution pixels; on an overview it covers f x f of them.
    args.push_back(std::to_string((x * f - 16) * 256));
    args.push_back(std::to_string((y * f - 8) * 256));
    args.insert(args.end(), {std::to_string(256 * f), std::to_string(256 * f)});
    if (p.overview >= 0) args.insert(args.end(), {"-ovr", std::to_string(p.overview)});
    args.insert(args.end(), {out, raw});
    gdal(args);
    Bytes px = readfile(raw);
    ASSERT_GE(px.size(), 3u * 256 * 256);
    // Band after band: red, green, blue (and alpha, all opaque).
    for (size_t band = 0; band < 3; band++) {
      for (size_t i : {size_t{0}, size_t{255}, size_t{256 * 256 - 1}}) {
        EXPECT_EQ(px[band * 256 * 256 + i], colour[p.tile][band]) << "band " << band << " at " << i;
      }
    }
  }
}
