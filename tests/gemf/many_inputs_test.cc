// Hundreds of inputs within the usual limit of open files: 300 inputs (GEMF maps, MBTiles and
// sqlitedb databases, each holding a few tiles that overlap the next) combined by `gemf combine`
// under `ulimit -n 1024`, every tile of the union in the output.
#include <gtest/gtest.h>

#include "tests/support/mbtilesdb.h"
#include "tests/support/sqlitedb.h"
#include "tests/support/testsupport.h"

namespace {

const std::string GEMF = GEMF_PATH;

TEST(ManyInputs, ThreeHundredInputsWithinTheDescriptorLimit) {
  TempDir dir;
  const int inputs = SANITIZED ? 120 : 300;
  std::map<TileKey, Bytes> want;
  std::vector<std::string> args = {"combine"};
  for (int k = 0; k < inputs; k++) {
    // Input k covers columns k..k+2 of row 5 at zoom 10: each overlaps the next two.
    std::map<TileKey, Bytes> tiles;
    for (uint32_t x = static_cast<uint32_t>(k); x < static_cast<uint32_t>(k) + 3; x++)
      tiles[{10, x, 5}] = pngtile(static_cast<uint32_t>(k) * 1000 + x, 40);
    for (const auto& [key, bytes] : tiles) want[key] = bytes;  // later inputs win
    std::string name = "in" + std::to_string(k);
    if (k % 3 == 0) {
      GemfBuild b;
      b.ranges = {{10, static_cast<uint32_t>(k), static_cast<uint32_t>(k) + 2, 5, 5}};
      b.tiles = tiles;
      writefile(dir / (name + ".gemf"), buildgemf(b));
      name += ".gemf";
    } else if (k % 3 == 1) {
      std::vector<MbtRow> rows;
      for (const auto& [key, bytes] : tiles) rows.push_back(mbtrow(key, bytes));
      makembtiles(dir / (name + ".mbtiles"),
                  MbtBuild(rows, MbtLayout::TABLE, true, std::nullopt, "off"));
      name += ".mbtiles";
    } else {
      makelocusdb(dir / (name + ".sqlitedb"), tiles, nullptr, "off");
      name += ".sqlitedb";
    }
    args.push_back(name);
  }
  args.insert(args.end(), {"-o", "out.gemf", "-q", "-j", "8"});
  RunResult r = rununder("ulimit -n 1024; ", dir.path, GEMF, args, 120000);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parsegemf(dir / "out").firsttile, want);
}

}  // namespace
