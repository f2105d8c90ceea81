// Resource limits: maps and databases that claim more than memory could hold are refused with their
// messages, without trying to allocate it. The built programs run under an address-space limit of
// 1 GiB (ulimit -v in /bin/sh), so an attempt to allocate what a header claims shows as a failed
// allocation instead of gigabytes taken. The sanitizer runtime reserves far more address space than
// that, so sanitizer builds run the cases without the limit and leave out the one that would
// allocate several gigabytes if the refusal were missing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/sqlitedb.h"
#include "tests/support/testsupport.h"

namespace {

const std::string MAPSIFT = MAPSIFT_PATH;
const std::string MAPMELD = MAPMELD_PATH;
constexpr int TIMEOUT_MS = 60000;

RunResult limited(const std::string& program, const std::vector<std::string>& args,
                  const std::string& cwd) {
  return rununder(SANITIZED ? "" : "ulimit -v 1048576; ", cwd, program, args, TIMEOUT_MS);
}

// A header alone: provider "P", the range count and the records; no tile index follows.
Bytes headeronly(uint32_t nranges, const std::vector<BuildRange>& ranges) {
  Bytes h;
  for (uint32_t v : {4u, 256u, 1u, 0u, 1u}) be32(h, v);
  h.push_back('P');
  be32(h, nranges);
  for (const auto& r : ranges) {
    for (uint32_t v : {r.zoom, r.min_x, r.max_x, r.min_y, r.max_y, 0u}) be32(h, v);
    be64(h, 0);
  }
  return h;
}

TEST(ResourceLimits, HeadersClaimingHugeIndexes) {
  struct Case {
    std::string what;
    Bytes map;
    int siftstatus;       // Mapsift; Mapmeld ends with 2 (no good input) for a refused header
    std::string message;  // Mapsift's message
  };
  const std::vector<Case> cases = {
      {"2^32 positions in one range", headeronly(1, {{10, 0, 65535, 0, 65535}}), 2,
       "Bad Gemf header\n"},
      {"positions beyond 32 bits over two ranges",
       headeronly(2, {{10, 0, 65535, 0, 32767}, {11, 0, 65535, 0, 32768}}), 2, "Bad Gemf header\n"},
      {"300 million positions", headeronly(1, {{16, 0, 29999, 0, 9999}}), 3,
       " too short, requested 9+3600000048\n. Press enter"},
      {"100 million ranges", headeronly(100000000, {{3, 0, 0, 0, 0}}), 3,
       " too short, requested 9+3200000016\n. Press enter"},
      {"a range count whose records exceed 32 bits", headeronly(0xFFFFFFFF, {}), 2,
       "Bad Gemf header\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    writefile(dir / "huge.gemf", c.map);
    RunResult s = limited(MAPSIFT, {dir / "huge.gemf", "-p"}, dir.path);
    EXPECT_EQ(s.status, c.siftstatus) << c.what << "\n" << s.out << s.err;
    EXPECT_NE(s.out.find(c.message), std::string::npos) << c.what << "\n" << s.out;
    RunResult m = limited(MAPMELD, {"huge.gemf", "-p", "-l-", "-oout"}, dir.path);
    EXPECT_EQ(m.status, c.siftstatus) << c.what << "\n" << m.out << m.err;
    std::string expect = c.siftstatus == 2 ? "No good input maps, press enter" : c.message;
    EXPECT_NE(m.out.find(expect), std::string::npos) << c.what << "\n" << m.out;
    EXPECT_FALSE(exists(dir / "out.gemf")) << c.what;
  }
}

// Two tiles at opposite corners of a level.
void cornerdb(const std::string& file, int z, int64_t x0, int64_t x, int64_t y) {
  const Bytes signature = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  TestDb db(file);
  db.locustiles();
  db.tile(x0, 0, z, signature);
  db.tile(x, y, z, signature);
}

// The conversion keeps the tiles, not their bounding box: tiles at opposite corners of the
// largest levels convert within the limit. What no map can hold is refused with its message: a
// box of 2^32 columns, or ranges that would keep the whole empty box (no rounds of removal).
TEST(ResourceLimits, DatabasesOfAnySpread) {
  struct Case {
    std::string what;
    int z;
    int64_t x0, x, y;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;  // lines expected on standard output or in the log
  };
  const std::vector<Case> cases = {
      {"zoom 19 from corner to corner: 2^38 positions",
       -2,
       0,
       524287,
       524287,
       {},
       0,
       {"Done map wide: 2 ranges, 2 tiles, file size "}},
      {"zoom 16, 300 million positions",
       1,
       0,
       59999,
       4999,
       {},
       0,
       {"Done map wide: 2 ranges, 2 tiles, file size "}},
      {"x from 0 to -1: 2^32 columns",
       -2,
       0,
       -1,
       3,
       {},
       2,
       {"fillhdr: zoom 19 spans 4294967296 x 4 tile positions, more than 32 bits can count\n",
        "Failed to created wide.sqlitedb, result 3\n\n", "No good input maps, press enter"}},
      {"no rounds: one range of the whole box",
       -2,
       0,
       524287,
       524287,
       {"-r0"},
       2,
       {"Zoom 19: ranges of 274877906944 tiles and more, too many for a map's index\n",
        "Failed to created wide.sqlitedb, result 4\n\n", "No good input maps, press enter"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    cornerdb(dir / "wide.sqlitedb", c.z, c.x0, c.x, c.y);
    std::vector<std::string> args = {"wide.sqlitedb", "-p", "-oout"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = limited(MAPMELD, args, dir.path);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
    for (const std::string& line : c.out) {
      EXPECT_NE(r.out.find(line), std::string::npos) << c.what << ": " << line << "\n" << r.out;
    }
    EXPECT_EQ(exists(dir / "out.gemf"), c.status == 0) << c.what;
    if (c.status != 0) continue;
    // Combined tile for tile: the two tiles, each at its place, and nothing else.
    const Bytes png = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a};
    const auto level = static_cast<uint32_t>(17 - c.z);
    const std::map<TileKey, Bytes> want = {{{level, uint32_t(c.x0), 0}, png},
                                           {{level, uint32_t(c.x), uint32_t(c.y)}, png}};
    EXPECT_EQ(parsegemf(dir / "out").firsttile, want) << c.what;
  }
}

}  // namespace
