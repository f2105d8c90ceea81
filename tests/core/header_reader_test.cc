// The header reader: maps from the independent builder, other writers' habits, malformed headers.
#include "core/format/header_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/run/options.h"
#include "programs/meldsift_console.h"
#include "tests/support/settings.h"
#include "tests/support/testsupport.h"

using namespace gemftools;

namespace {

// The settings and the log of the runs in this file, as a program owns them.
TestRun run;

constexpr int ACCEPTED = 10;
constexpr int REFUSED = 11;
const char* const BAD = "Bad Gemf header\n";

std::string putmap(const TempDir& dir, const Bytes& map, const std::string& name = "map") {
  writefile(dir / (name + ".gemf"), map);
  return dir / name;
}

struct Read {
  MapHeader hdr;
  std::string provider;
  std::string out;
  bool cut = false;
};

Read readmap(const std::string& base) {
  Read r;
  SplitReader set;
  EXPECT_GE(set.open(base, run.log), 1);
  testing::internal::CaptureStdout();
  HeaderRead read = readheader(set, run.options.apptext);
  EXPECT_FALSE(read.fault) << read.fault.message;
  r.out = testing::internal::GetCapturedStdout();
  r.hdr = std::move(read.header);
  r.provider = read.provider;
  r.cut = read.providercut;
  return r;
}

// Reads the header: ACCEPTED, REFUSED (with the text the programs print for it), or the status of
// the read's fault (3) after its message, as the programs end on it; with what was printed.
RunResult readstatus(const std::string& base) {
  RunResult r;
  testing::internal::CaptureStdout();
  SplitReader set;
  set.open(base, run.log);
  HeaderRead read = readheader(set, run.options.apptext);
  if (read.fault) std::fputs(RunEnd(read.fault).text().c_str(), stdout);
  if (!read && !read.fault) {
    EXPECT_NE(read.refused, HeaderRefusal::none);
    std::fputs(BAD, stdout);
  }
  r.status = read.fault ? RunEnd(read.fault).status() : (read ? ACCEPTED : REFUSED);
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

GemfBuild sample() {
  GemfBuild b;
  b.ranges = {{5, 10, 12, 20, 21}, {6, 0, 0, 0, 3}, {5, 11, 11, 19, 25}};
  b.tiles[{5, 10, 20}] = pngtile(1, 40);
  b.tiles[{5, 12, 21}] = jpegtile(2, 30);
  b.tiles[{6, 0, 2}] = pngtile(3, 20);
  b.tiles[{5, 11, 25}] = exiftile(4, 25);
  return b;
}

// The block must hold what an independent reading of the same file finds.
void expectsameasparsed(const MapHeader& h, const std::string& base) {
  ParsedMap m = parsegemf(base);
  ASSERT_EQ(h.nranges(), m.ranges.size());
  uint64_t entry = HEAD_SIZE + uint64_t{RANGE_SIZE} * m.ranges.size();
  uint32_t total = 0;
  for (uint32_t i = 0; i < h.nranges(); i++) {
    TileRange r = h.range(i);
    const BuildRange& b = m.ranges[i];
    EXPECT_EQ(r.zoom, b.zoom);
    EXPECT_EQ(r.min_x, b.min_x);
    EXPECT_EQ(r.max_x, b.max_x);
    EXPECT_EQ(r.min_y, b.min_y);
    EXPECT_EQ(r.max_y, b.max_y);
    EXPECT_EQ(r.tiles, m.entries[i].size());
    EXPECT_EQ(r.offs, entry);
    for (size_t k = 0; k < m.entries[i].size(); k++) {
      TileIndexEntry e = loadentry(h.at(r.offs + ENTRY_SIZE * k));
      EXPECT_EQ(e.offs, m.entries[i][k].first) << "range " << i << " entry " << k;
      EXPECT_EQ(e.len, m.entries[i][k].second) << "range " << i << " entry " << k;
    }
    entry += ENTRY_SIZE * m.entries[i].size();
    total += r.tiles;
  }
  EXPECT_EQ(h.ntiles(), total);
  EXPECT_EQ(h.size, entry);
}

TEST(ReadHeader, MapAsThisSystemWritesIt) {
  run.reset();
  TempDir dir;
  std::string base = putmap(dir, buildgemf(sample()));
  Read r = readmap(base);
  ASSERT_TRUE(r.hdr);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.provider, "TestProvider");
  EXPECT_FALSE(r.cut);
  HeadFields head = r.hdr.head();
  EXPECT_EQ(head.blockofs, 8u + 12u);
  EXPECT_EQ(head.indexofs, 16u + 32u * 3u);
  EXPECT_EQ(head.ntiles, 6u + 4u + 7u);
  EXPECT_EQ(head.nranges, 3u);
  expectsameasparsed(r.hdr, base);
}

// The block decoder on the file's own bytes (from 16 bytes before the first range record to the end
// of the index) gives the block that readhdr gives; a record count that does not match the entries
// (a file changed between the reader's requests) is refused.
TEST(ReadHeader, BlockDecodedFromTheFileBytesAndRefusedWhenTheCountsDisagree) {
  run.reset();
  TempDir dir;
  const Bytes map = buildgemf(sample());
  std::string base = putmap(dir, map);
  Read r = readmap(base);
  ASSERT_TRUE(r.hdr);
  const HeadFields head = r.hdr.head();
  const uint64_t rangebytes = HEAD_SIZE + uint64_t{RANGE_SIZE} * head.nranges;
  auto slice = [&map](uint64_t from, uint64_t n) {
    return Bytes(map.data() + from, map.data() + from + n);
  };
  EXPECT_EQ(indexentries(slice(head.blockofs + HEAD_SIZE, rangebytes - HEAD_SIZE), head.nranges),
            head.ntiles);
  Bytes block = slice(head.blockofs, r.hdr.size);
  ASSERT_TRUE(decodeheaderblock(block, head.blockofs, head.nranges, head.ntiles));
  EXPECT_EQ(block, Bytes(r.hdr.at(0), r.hdr.at(r.hdr.size)));

  Bytes again = slice(head.blockofs, r.hdr.size);
  EXPECT_FALSE(decodeheaderblock(again, head.blockofs, head.nranges, head.ntiles - 1));
  // The last range one column wider: its records now imply more entries than the block holds.
  Bytes wider = slice(head.blockofs, r.hdr.size);
  wider[HEAD_SIZE + RANGE_SIZE * (head.nranges - 1) + 8 + 3]++;
  EXPECT_FALSE(decodeheaderblock(wider, head.blockofs, head.nranges, head.ntiles));
  // An inverted range counts as more than 32 bits of entries.
  Bytes inverted = slice(head.blockofs + HEAD_SIZE, rangebytes - HEAD_SIZE);
  inverted[8 + 3] = 0;  // max_x of the first range below its min_x
  EXPECT_GT(indexentries(inverted, head.nranges), LIMIT32);
}

TEST(ReadHeader, ProviderGetsTheAppText) {
  TempDir dir;
  std::string base = putmap(dir, buildgemf(sample()));
  const char* argv[] = {"prog", "-aLocus", "-aRaster"};
  run.parse(3, argv);
  Read r = readmap(base);
  EXPECT_EQ(r.provider, "TestProvider<Locus><Raster>");
  ASSERT_TRUE(r.hdr);
  EXPECT_EQ(r.hdr.ntiles(), 17u);
  run.reset();
}

TEST(ReadHeader, OnlyTheFirstSourceCountsAndStoredIndexesAndOffsetsAreIgnored) {
  run.reset();
  TempDir dir;
  GemfBuild b = sample();
  b.sources = {"First", "Second source", "3"};
  for (auto& r : b.ranges) r.source = 7;
  Bytes map = buildgemf(b);
  // Scribble over the stored offs of every range record.
  size_t pos = 12 + (8 + 5) + (8 + 13) + (8 + 1) + 4;
  for (size_t i = 0; i < b.ranges.size(); i++) {
    for (size_t k = 0; k < 8; k++) map[pos + 32 * i + 24 + k] = static_cast<uint8_t>(0xA5 + i);
  }
  std::string base = putmap(dir, map);
  Read r = readmap(base);
  ASSERT_TRUE(r.hdr);
  EXPECT_EQ(r.provider, "First");
  EXPECT_EQ(r.hdr.head().blockofs, pos - 16);
  expectsameasparsed(r.hdr, base);
}

TEST(ReadHeader, OtherWritersHabits) {
  run.reset();
  TempDir dir;
  GemfBuild b = sample();
  b.emptyoffszero = true;
  b.reversedata = true;
  std::string base = putmap(dir, buildgemf(b));
  Read r = readmap(base);
  ASSERT_TRUE(r.hdr);
  expectsameasparsed(r.hdr, base);
}

TEST(ReadHeader, NoRangesGiveASixteenByteBlockAndASmallMapOpens) {
  run.reset();
  TempDir dir;
  GemfBuild b;
  Bytes map = buildgemf(b);
  ASSERT_LT(map.size(), 1000u);
  std::string base = putmap(dir, map);
  Read r = readmap(base);
  ASSERT_TRUE(r.hdr);
  EXPECT_EQ(r.hdr.size, 16u);
  HeadFields head = r.hdr.head();
  EXPECT_EQ(head.nranges, 0u);
  EXPECT_EQ(head.ntiles, 0u);
  EXPECT_EQ(head.indexofs, 16u);
  EXPECT_EQ(head.blockofs, 8u + 12u);
}

TEST(ReadHeader, SourcesBeyondTheFirstThousandBytesAreReadToo) {
  run.reset();
  TempDir dir;
  GemfBuild b = sample();
  b.sources.clear();
  for (int i = 0; i < 300; i++) b.sources.push_back("source number " + std::to_string(i));
  std::string base = putmap(dir, buildgemf(b));
  Read r = readmap(base);
  ASSERT_TRUE(r.hdr);
  EXPECT_EQ(r.provider, "source number 0");
  expectsameasparsed(r.hdr, base);
}

TEST(ReadHeader, ProviderTooLongForItsBufferIsCut) {
  TempDir dir;
  GemfBuild b = sample();
  b.sources = {std::string(450, 'p')};
  std::string base = putmap(dir, buildgemf(b));
  run.reset();
  Read r = readmap(base);
  ASSERT_TRUE(r.hdr);
  EXPECT_EQ(r.provider, std::string(399, 'p'));
  EXPECT_TRUE(r.cut);

  b.sources = {std::string(390, 'p')};
  base = putmap(dir, buildgemf(b), "second");
  const char* argv[] = {"prog", "-a0123456789abc"};
  run.parse(2, argv);
  r = readmap(base);
  EXPECT_EQ(r.provider, std::string(390, 'p') + "<01234567");
  EXPECT_TRUE(r.cut);
  run.reset();
}

Bytes words(std::initializer_list<uint32_t> v) {
  Bytes b;
  for (uint32_t w : v) be32(b, w);
  return b;
}

Bytes range(uint32_t zoom, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
  Bytes b = words({zoom, x0, x1, y0, y1, 0});
  be64(b, 0);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(ReadHeader, MalformedHeadersAreRefusedOrEndInReadblob) {
  run.reset();
  const Bytes good = buildgemf(sample());
  Bytes v3 = good, t512 = good;
  v3[3] = 3;
  t512[6] = 2;
  const Bytes noname = words({4, 256, 1, 0, 4});  // a source without its name or the range count
  const Bytes src1 = words({4, 256, 1, 0, 1});
  struct Case {
    const char* what;
    Bytes map;
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"version 3", v3, REFUSED, BAD},
      {"tile size 512", t512, REFUSED, BAD},
      {"empty file", {}, REFUSED, BAD},
      {"15 bytes", Bytes(good.begin(), good.begin() + 15), REFUSED, BAD},
      {"16 bytes, no sources, no ranges", words({4, 256, 0, 0}), ACCEPTED, ""},
      // Each source takes 8 bytes at least: counts the file cannot hold are refused, however
      // large (0xFFFFFFFF was once read as no source at all, a map of no ranges).
      {"source count 0xFFFFFFFF", words({4, 256, 0xFFFFFFFF, 0}), REFUSED, BAD},
      {"source count 0x80000000", words({4, 256, 0x80000000, 0, 0, 0, 0, 0}), REFUSED, BAD},
      {"source count past the file", words({4, 256, 0x7FFFFFFF, 0, 0, 0, 0}), REFUSED, BAD},
      {"name past the file", noname, REFUSED, BAD},
      {"name length near 2^32", words({4, 256, 1, 0, 0xFFFFFFF0, 0}), REFUSED, BAD},
      {"no range count after the name", cat({src1, {'n'}}), REFUSED, BAD},
      {"range bytes beyond 32 bits", cat({src1, {'n'}, words({0x08000000})}), REFUSED, BAD},
      {"range count past the file", cat({src1, {'n'}, words({0x07FFFFFF})}), 3,
       "readblob, file MAP too short, requested 9+4294967280\n. Press enter"},
      {"max x below min x", cat({src1, {'n'}, words({1}), range(3, 5, 4, 0, 0)}), REFUSED, BAD},
      {"max y below min y", cat({src1, {'n'}, words({1}), range(3, 0, 0, 9, 8)}), REFUSED, BAD},
      {"2^32 positions", cat({src1, {'n'}, words({1}), range(3, 0, 65535, 0, 65535)}), REFUSED,
       BAD},
      {"index bytes beyond 32 bits",
       cat({src1, {'n'}, words({2}), range(9, 0, 19999, 0, 19999), range(9, 0, 19999, 0, 19999)}),
       REFUSED, BAD},
      {"index past the file", cat({src1, {'n'}, words({1}), range(3, 0, 9, 0, 9)}), 3,
       "readblob, file MAP too short, requested 9+1248\n. Press enter"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string base = putmap(dir, c.map);
    RunResult r = readstatus(base);
    EXPECT_EQ(r.status, c.status) << c.what;
    std::string out = r.out;
    size_t at = out.find(base);
    if (at != std::string::npos) out.replace(at, base.size(), "MAP");
    EXPECT_EQ(out, c.out) << c.what;
  }
}

// Every prefix of a map: refused while the sources are incomplete, readblob's fault while the
// ranges or the index are, accepted from the full header on. Never a crash.
TEST(ReadHeader, TruncationSweep) {
  run.reset();
  GemfBuild b;
  b.ranges = {{3, 1, 2, 1, 1}, {4, 7, 7, 0, 1}};
  b.tiles[{3, 1, 1}] = pngtile(1, 9);
  b.tiles[{4, 7, 1}] = jpegtile(2, 12);
  const Bytes map = buildgemf(b);
  const size_t sourcesend = 12 + 8 + 12 + 4;
  const size_t headerend = sourcesend + 2 * 32 + 4 * 12;
  TempDir dir;
  for (size_t len = 0; len <= map.size(); len++) {
    std::string base = putmap(dir, Bytes(map.begin(), map.begin() + static_cast<long>(len)));
    RunResult r = readstatus(base);
    int expect = len < sourcesend ? REFUSED : (len < headerend ? 3 : ACCEPTED);
    EXPECT_EQ(r.status, expect) << "length " << len << ": " << r.out << r.err;
  }
}

}  // namespace
