// Tile sets in memory for the tests of container readers and writers: a TileSource that holds its
// tiles (in the order given, which is the order it lists them), and a reading of every tile of any
// source by position, to compare what a container gives back with what went in.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "containers/tileset.h"
#include "tests/support/testsupport.h"

// A tile set of the tiles given: listed in their order, each tile's address its index.
class MemoryTileSource final : public gemftools::TileSource {
 public:
  MemoryTileSource(std::string name, gemftools::TileSetMetadata metadata,
                   std::vector<std::pair<TileKey, Bytes>> tiles)
      : name_(std::move(name)), metadata_(std::move(metadata)), tiles_(std::move(tiles)) {}

  const std::string& name() const override { return name_; }
  const gemftools::TileSetMetadata& metadata() const override { return metadata_; }
  gemftools::TileSetStatus list(
      const std::function<void(const gemftools::ListedTile&)>& visit) override {
    for (size_t i = 0; i < tiles_.size(); i++) {
      const auto& [key, bytes] = tiles_[i];
      auto [z, x, y] = key;
      visit({{z, x, y}, static_cast<uint32_t>(bytes.size()), {i}});
    }
    return {};
  }
  gemftools::TileSetResult<std::unique_ptr<gemftools::TileReader>> reader() override {
    return std::unique_ptr<gemftools::TileReader>(std::make_unique<Reader>(tiles_));
  }

 private:
  class Reader final : public gemftools::TileReader {
   public:
    explicit Reader(const std::vector<std::pair<TileKey, Bytes>>& tiles) : tiles_(tiles) {}
    gemftools::TileSetStatus read(const gemftools::ListedTile& t, Bytes& out) override {
      out = tiles_.at(t.address.value).second;
      return {};
    }

   private:
    const std::vector<std::pair<TileKey, Bytes>>& tiles_;
  };

  std::string name_;
  gemftools::TileSetMetadata metadata_;
  std::vector<std::pair<TileKey, Bytes>> tiles_;
};

// Every tile of a source by position, read through one reader; a position listed twice, or a
// listing or read that fails, fails the test.
inline std::map<TileKey, Bytes> readalltiles(gemftools::TileSource& source) {
  std::map<TileKey, Bytes> tiles;
  std::vector<gemftools::ListedTile> listed;
  auto st = source.list([&](const gemftools::ListedTile& t) { listed.push_back(t); });
  EXPECT_TRUE(st) << (st ? "" : st.error().message);
  auto reader = source.reader();
  EXPECT_TRUE(reader) << (reader ? "" : reader.error().message);
  if (!reader) return tiles;
  for (const auto& t : listed) {
    Bytes b;
    auto r = reader.value()->read(t, b);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    EXPECT_EQ(b.size(), t.length);
    bool fresh = tiles.emplace(TileKey{t.id.zoom, t.id.x, t.id.y}, std::move(b)).second;
    EXPECT_TRUE(fresh) << "position " << t.id.zoom << "/" << t.id.x << "/" << t.id.y
                       << " listed twice";
  }
  return tiles;
}
