// Converting between every pair of containers, tile for tile: a tile set with several zooms, empty
// positions, identical tiles, zoom 0 and zoom 22 and corner tiles is written into each container,
// then converted from each into each other and read back through the other's reader. A GEMF map
// also goes GEMF -> X -> GEMF.
#include "engine/convert.h"

#include <gtest/gtest.h>

#include "containers/tileset.h"
#include "engine/tileset_output.h"
#include "tests/support/memory_tileset.h"
#include "tests/support/testsupport.h"

using namespace gemftools;

namespace {

struct Container {
  const char* name;  // the output's name in the folder
  ContainerKind kind;
};

const Container CONTAINERS[] = {{"set.gemf", ContainerKind::gemf},
                                {"set.mbtiles", ContainerKind::mbtiles},
                                {"set.sqlitedb", ContainerKind::sqlitedb},
                                {"set.pmtiles", ContainerKind::pmtiles},
                                {"set/", ContainerKind::folder}};

ConvertSettings settings(const std::string& in, const std::string& out) {
  ConvertSettings s;
  s.input = in;
  s.output = out;
  return s;
}

std::map<TileKey, Bytes> readback(const std::string& path) {
  auto src = opentileset(path);
  EXPECT_TRUE(src) << path << ": " << (src ? "" : src.error().message);
  if (!src) return {};
  return readtiles(*src.value());
}

std::string firstdifference(const std::map<TileKey, Bytes>& got,
                            const std::map<TileKey, Bytes>& want) {
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    auto [z, x, y] = k;
    std::string at = std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y);
    if (it == got.end()) return "missing " + at;
    if (it->second != v) return "other bytes at " + at;
  }
  for (const auto& [k, v] : got)
    if (want.count(k) == 0) return "extra tile at zoom " + std::to_string(std::get<0>(k));
  return "";
}

// The tiles a container can hold: sqlitedb databases levels 0 to 19 only.
std::map<TileKey, Bytes> heldby(ContainerKind kind, const std::map<TileKey, Bytes>& tiles) {
  if (kind != ContainerKind::sqlitedb) return tiles;
  std::map<TileKey, Bytes> out;
  for (const auto& [k, v] : tiles)
    if (std::get<0>(k) < 20) out[k] = v;
  return out;
}

TEST(Convert, EveryPairOfContainersTileForTile) {
  const std::map<TileKey, Bytes> all = awkwardtiles();
  TempDir dir;
  // Each container made once from the tile set (GEMF by a conversion of the MBTiles one).
  std::map<ContainerKind, std::string> made;
  for (const Container& c : CONTAINERS) {
    if (c.kind == ContainerKind::gemf) continue;
    MemoryTileSource memory(heldby(c.kind, all),
                            TileSetMetadata{"Awkward", "(c) test", "for tests"});
    std::string path = dir / ("src-" + std::string(c.name));
    NoProgress progress;
    auto r = writetileset(memory, TileSetOutput{path, c.kind}, progress);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    made[c.kind] = path;
  }
  {
    NoProgress progress;
    ConvertSettings s = settings(made[ContainerKind::mbtiles], dir / "src-set.gemf");
    auto r = converttileset(s, progress);
    ASSERT_TRUE(r) << r.error().message;
    made[ContainerKind::gemf] = dir / "src-set.gemf";
  }
  for (const auto& [kind, path] : made) {
    SCOPED_TRACE(path);
    EXPECT_EQ(firstdifference(readback(path), heldby(kind, all)), "");
  }
  for (const auto& [from, in] : made) {
    const std::map<TileKey, Bytes> tiles = heldby(from, all);
    for (const Container& to : CONTAINERS) {
      SCOPED_TRACE(std::string(containername(from)) + " -> " + std::string(containername(to.kind)));
      TempDir outdir;
      NoProgress progress;
      ConvertSettings s = settings(in, outdir / to.name);
      auto r = converttileset(s, progress);
      if (heldby(to.kind, tiles).size() != tiles.size()) {
        // Levels the container cannot hold: refused, nothing written.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, TileSetFailure::unsupported);
        EXPECT_TRUE(filesin(outdir.path).empty());
        continue;
      }
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r.value().tiles, tiles.size());
      std::map<TileKey, Bytes> got = readback(outdir / to.name);
      EXPECT_EQ(firstdifference(got, tiles), "");
      if (to.kind != ContainerKind::gemf) {
        // And back into GEMF.
        ConvertSettings back = settings(outdir / to.name, outdir / "back.gemf");
        auto b = converttileset(back, progress);
        ASSERT_TRUE(b) << b.error().message;
        EXPECT_EQ(firstdifference(readback(outdir / "back.gemf"), tiles), "");
      }
    }
  }
}

}  // namespace
