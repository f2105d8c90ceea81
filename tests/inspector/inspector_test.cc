// The inspector's own pieces: the signature search, and the walk when a file shrinks under it.
#include "inspector/inspector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "core/format/header_reader.h"
#include "core/run/options.h"
#include "tests/support/settings.h"
#include "tests/support/testsupport.h"

using namespace gemftools;

namespace {

// The settings and the log of the runs in this file, as a program owns them.
TestRun run;

TEST(SignatureAt, Table) {
  struct Case {
    std::string data;
    const char* signature;
    int32_t window;
    int32_t found;
  };
  const std::vector<Case> cases = {
      {"\x89PNG\r\n", "PNG", 10, 1},
      {"xxxxxxxxxPNG", "PNG", 10, 1},   // begins at 9, ends past the window
      {"xxxxxxxxxxPNG", "PNG", 10, 0},  // begins at 10
      {"xxxxxxxxxPN", "PNG", 10, 0},    // would run past the data
      {"PxPPNG", "PNG", 10, 1},         // every candidate is tried
      {"PNPNPN", "PNG", 10, 0},
      {"png", "PNG", 10, 0},
      {"PN", "PNG", 10, 0},
      {"", "PNG", 10, 0},
      {"abcPNG", "PNG", 3, 0},
      {"abcPNG", "PNG", 4, 1},
      {"PNG", "PNG", 0, 0},
      {"PNG", "PNG", -5, 0},
      {"PNG", "PNG", 1000, 1},
      {std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11), "JFIF", 10, 1},
      {std::string("\xff\xd8\xff\xe1\x00\x10"
                   "Exif\x00",
                   11),
       "JFIF", 10, 0},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes(c.data.begin(), c.data.end());
    EXPECT_EQ(signatureat(bytes, c.signature, c.window), c.found)
        << "'" << c.data << "' " << c.signature << " " << c.window;
  }
}

// A file that shrinks after the set measured it: each short read is reported and waited on
// without a prompt, the tile is still sorted from the bytes that came, and the walk goes on.
TEST(InspectTiles, ShortReadsAreReportedAndWaitedOn) {
  GemfBuild b;
  b.ranges = {{1, 0, 0, 0, 1}, {2, 0, 0, 0, 0}};
  b.tiles[{1, 0, 0}] = pngtile(1, 100);   // at 0x88
  b.tiles[{1, 0, 1}] = jpegtile(2, 100);  // at 0xec
  b.tiles[{2, 0, 0}] = pngtile(3, 50);    // at 0x150
  TempDir dir;
  writefile(dir / "m.gemf", buildgemf(b));
  std::string base = dir / "m";
  RunResult r = runhere(
      [&] {
        run.parse(1, std::vector<const char*>{"prog"}.data());
        SplitReader set;
        set.open(base, run.log);
        HeaderRead read = readheader(set, run.options.apptext);
        const MapHeader& hdr = read.header;
        Fault fault;
        if (!hdr || truncate((base + ".gemf").c_str(), 0xec + 0x3c) != 0) return 9;
        TileCounts t = inspecttiles(run.log, set, hdr, fault);
        if (fault) return 8;
        std::printf("[%d %d %d %d]", t.png, t.jpg, t.empty, t.unknown);
        for (int ch = std::getchar(); ch != EOF; ch = std::getchar()) std::putchar(ch);
        return 0;
      },
      "one\ntwo\nthree\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "     1,     0,     0,     0,     1,     2,      80,"
            "\n     Wrong size 3c != 64 at ec\n"
            " PNG  1,JPG  1,mt  0\n"
            "     2,     0,     0,     0,     0,     1,     104,"
            "\n     Wrong size 0 != 32 at 150\n"
            "\nUnknown tile:size 32 at 150:"
            " PNG  0,JPG  0,mt  0\n"
            "Total: 3 tiles: png 1, jpg 1, empty 0, unknown 1\n"
            "[1 1 0 1]three\n");
}

// Damaged copies of a map: the whole program, run in this process one copy after the other, refuses
// them, ends in readblob, or reports them, and never reads outside its buffers (the sanitizer build
// turns any such read into a failure here).
TEST(Mapsift, DamagedMapsNeverCrash) {
  GemfBuild b;
  b.ranges = {{3, 1, 2, 4, 4}, {4, 0, 1, 0, 1}};
  b.tiles[{3, 1, 4}] = pngtile(1, 40);
  b.tiles[{4, 0, 1}] = exiftile(3, 30);
  b.tiles[{4, 1, 1}] = Bytes{1, 2, 3};
  const Bytes good = buildgemf(b);
  const size_t header = 36 + 2 * 32 + 6 * 12;
  TempDir dir;
  std::string name = dir / "m.gemf";
  std::mt19937 rng(11);
  for (int round = 0; round < 300; round++) {
    Bytes map = good;
    int hits = 1 + static_cast<int>(rng() % 4);
    for (int h = 0; h < hits; h++) {
      size_t at = rng() % header;
      map[at] = rng() % 2 == 0 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(map[at] ^ 0xFF);
    }
    if (round % 5 == 0) map.resize(rng() % map.size());
    writefile(name, map);
    const char* argv[] = {"Mapsift", name.c_str(), "-p", "-l-"};
    RunResult r = runhere([&] { return mapsift(4, argv); });
    EXPECT_TRUE(r.status == 0 || r.status == 2 || r.status == 3)
        << "round " << round << " status " << r.status << "\n"
        << r.out;
  }
}

}  // namespace
