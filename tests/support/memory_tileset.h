// A tile set held in memory as a source on the tile-set interface, for tests of the containers'
// writers; readtiles() reads any source back whole, through its own listing and reader, and fails
// the test on a listing that names a position twice or a tile of the wrong length.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "containers/tileset.h"
#include "tests/support/testsupport.h"

class MemoryTileSource : public gemftools::TileSource {
 public:
  MemoryTileSource(std::map<TileKey, Bytes> tiles, gemftools::TileSetMetadata metadata = {},
                   std::string name = "memory")
      : tiles_(std::move(tiles)), metadata_(std::move(metadata)), name_(std::move(name)) {
    for (const auto& [key, bytes] : tiles_) order_.push_back(key);
  }

  const std::string& name() const override { return name_; }
  const gemftools::TileSetMetadata& metadata() const override { return metadata_; }

  // Lists the tiles in reverse key order, so that writers cannot rely on any order.
  gemftools::TileSetStatus list(
      const std::function<void(const gemftools::ListedTile&)>& visit) override {
    for (size_t i = order_.size(); i-- > 0;) {
      const auto& [z, x, y] = order_[i];
      visit({{z, x, y}, static_cast<uint32_t>(tiles_.at(order_[i]).size()), {i}});
    }
    return {};
  }

  gemftools::TileSetResult<std::unique_ptr<gemftools::TileReader>> reader() override {
    return std::unique_ptr<gemftools::TileReader>(std::make_unique<Reader>(*this));
  }

 private:
  class Reader : public gemftools::TileReader {
   public:
    explicit Reader(const MemoryTileSource& s) : s_(s) {}
    gemftools::TileSetStatus read(const gemftools::ListedTile& tile, Bytes& out) override {
      out = s_.tiles_.at(s_.order_.at(tile.address.value));
      return {};
    }

   private:
    const MemoryTileSource& s_;
  };

  std::map<TileKey, Bytes> tiles_;
  std::vector<TileKey> order_;
  gemftools::TileSetMetadata metadata_;
  std::string name_;
};

// Every tile of a source, read through its listing and reader.
inline std::map<TileKey, Bytes> readtiles(gemftools::TileSource& source) {
  std::map<TileKey, Bytes> out;
  std::vector<gemftools::ListedTile> listed;
  gemftools::TileSetStatus s =
      source.list([&](const gemftools::ListedTile& t) { listed.push_back(t); });
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  auto reader = source.reader();
  EXPECT_TRUE(reader) << (reader ? "" : reader.error().message);
  if (!s || !reader) return out;
  for (const auto& t : listed) {
    Bytes bytes;
    gemftools::TileSetStatus r = reader.value()->read(t, bytes);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    EXPECT_EQ(bytes.size(), t.length);
    EXPECT_TRUE(out.emplace(TileKey{t.id.zoom, t.id.x, t.id.y}, bytes).second)
        << "listed twice: " << t.id.zoom << "/" << t.id.x << "/" << t.id.y;
  }
  return out;
}

// A small tile set with what trips containers up: zoom 0 and 22, the four corner tiles of a
// level, levels with empty positions between tiles, identical tiles at several positions, and
// PNG, JPEG, WebP and unknown bytes.
inline std::map<TileKey, Bytes> awkwardtiles() {
  std::map<TileKey, Bytes> t;
  t[{0, 0, 0}] = pngtile(1);
  for (uint32_t x : {0u, 7u}) {
    for (uint32_t y : {0u, 7u}) t[{3, x, y}] = pngtile(10 + x + y * 8);
  }
  Bytes same = jpegtile(99, 80);
  for (uint32_t x = 20; x < 26; x += 2) t[{6, x, 40}] = same;  // gaps between them
  t[{6, 63, 0}] = same;
  Bytes webp = {'R', 'I', 'F', 'F', 8, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' '};
  t[{12, 2047, 1365}] = webp;
  t[{12, 2048, 1366}] = Bytes{0x1f, 0x8b, 8, 0, 1, 2, 3};  // neither image kind
  const uint32_t last = (1u << 22) - 1;
  t[{22, 0, last}] = pngtile(2, 200);
  t[{22, last, 0}] = pngtile(3, 100);
  t[{22, 1234567, 2345678}] = same;
  return t;
}

// The awkward set without the levels a sqlitedb database cannot hold (20 and above).
inline std::map<TileKey, Bytes> awkwardsqlitedbtiles() {
  std::map<TileKey, Bytes> t;
  for (const auto& [k, v] : awkwardtiles())
    if (std::get<0>(k) < 20) t[k] = v;
  return t;
}
