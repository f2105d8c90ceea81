// The record codec: big-endian integers, the typed records, the head of a map, the record print.
#include "core/format/codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/format/gemf_layout.h"
#include "core/run/options.h"
#include "tests/support/settings.h"

using namespace gemftools;

namespace {

// The settings and the log of the runs in this file, as a program owns them.
TestRun run;

using Bytes = std::vector<uint8_t>;

TEST(Codec, IntegersAreWrittenMostSignificantFirst) {
  uint8_t b[8] = {};
  putbe32(b, 256);
  EXPECT_EQ(Bytes(b, b + 4), (Bytes{0, 0, 1, 0}));
  putbe64(b, 0x0102030405060708ull);
  EXPECT_EQ(Bytes(b, b + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(Codec, RoundTripsAroundEveryPowerOfTwo) {
  for (int bit = 0; bit < 64; bit++) {
    for (int64_t d = -1; d <= 1; d++) {
      uint64_t v = (uint64_t{1} << bit) + static_cast<uint64_t>(d);
      uint8_t b[8];
      putbe64(b, v);
      EXPECT_EQ(getbe64(b), v);
      putbe32(b, static_cast<uint32_t>(v));
      EXPECT_EQ(getbe32(b), static_cast<uint32_t>(v));
    }
  }
}

TEST(Codec, RangeRecordExactBytesAndRoundTrip) {
  const RangeRecord r{12, 0x01020304, 0xA0B0C0D0, 7, 0xFFFFFFFF, 0x00C0FFEE, 0x1122334455667788ull};
  uint8_t file[RANGE_SIZE];
  encoderange(RangeBytes{file, RANGE_SIZE}, r);
  const Bytes expect = {0,    0,    0,    12,   1,    2,    3,    4,    0xA0, 0xB0, 0xC0,
                        0xD0, 0,    0,    0,    7,    0xFF, 0xFF, 0xFF, 0xFF, 0,    0xC0,
                        0xFF, 0xEE, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  EXPECT_EQ(Bytes(file, file + RANGE_SIZE), expect);
  RangeRecord back = decoderange(ConstRangeBytes{file, RANGE_SIZE});
  EXPECT_EQ(std::memcmp(&back, &r, sizeof r), 0);
  // Record i of a run.
  uint8_t records[2 * RANGE_SIZE] = {};
  encoderange(recordbytes(std::span<uint8_t>(records), 1), r);
  EXPECT_EQ(Bytes(records + RANGE_SIZE, records + 2 * RANGE_SIZE), expect);
  EXPECT_EQ(decoderange(recordbytes(std::span<const uint8_t>(records), 1)).indexpos, r.indexpos);
}

TEST(Codec, EntryRecordExactBytesAndRoundTrip) {
  uint8_t file[ENTRY_SIZE];
  encodeentry(EntryBytes{file, ENTRY_SIZE}, TileIndexEntry{5000000000ull, 0x00ABCDEF});
  EXPECT_EQ(Bytes(file, file + 12), (Bytes{0, 0, 0, 1, 0x2A, 0x05, 0xF2, 0, 0, 0xAB, 0xCD, 0xEF}));
  TileIndexEntry e = decodeentry(ConstEntryBytes{file, ENTRY_SIZE});
  EXPECT_EQ(e.offs, 5000000000ull);
  EXPECT_EQ(e.len, 0x00ABCDEFu);
}

TEST(Codec, MapHeadEncodesAndDecodesBack) {
  const std::string provider = "OSM";
  Bytes head(mapheadsize(provider.size()));
  encodemaphead(head.data(), provider, 7);
  EXPECT_EQ(head, (Bytes{0, 0, 0, 4, 0, 0, 1,   0,   0,   0, 0, 1, 0, 0,
                         0, 0, 0, 0, 0, 3, 'O', 'S', 'M', 0, 0, 0, 7}));
  SourcesHead h;
  std::span<const uint8_t> name;
  uint64_t need = 1;
  EXPECT_EQ(decodesources(head, h, &name, &need), head.size());
  EXPECT_EQ(need, 0u);
  EXPECT_EQ(h.version, 4u);
  EXPECT_EQ(h.tilesize, 256u);
  EXPECT_EQ(h.nsources, 1u);
  EXPECT_EQ(h.nranges, 7u);
  EXPECT_EQ(std::string(name.begin(), name.end()), provider);
  // Every shorter image is too short, and says how far the part read so far reaches.
  for (size_t n = 0; n < head.size(); n++) {
    EXPECT_EQ(decodesources(std::span<const uint8_t>(head).first(n), h, &name, &need), 0u) << n;
    EXPECT_GT(need, n) << n;
    EXPECT_LE(need, head.size()) << n;
  }
}

TEST(Codec, SourcesPassOverLaterSourcesAndNegativeCounts) {
  // Two sources ("ab", "xyz"), then the range count 2.
  const Bytes two = {0, 0,   0,   4, 0, 0, 1, 0, 0, 0, 0, 2,   0,   0,   0, 0, 0, 0, 0,
                     2, 'a', 'b', 0, 0, 0, 1, 0, 0, 0, 3, 'x', 'y', 'z', 0, 0, 0, 2};
  SourcesHead h;
  std::span<const uint8_t> name;
  uint64_t need = 0;
  EXPECT_EQ(decodesources(two, h, &name, &need), two.size());
  EXPECT_EQ(std::string(name.begin(), name.end()), "ab");
  EXPECT_EQ(h.nranges, 2u);
  // A count beyond what the image holds asks for the bytes of its sources, whatever its top bit:
  // the four bytes after it are the first source's index, not the range count.
  const Bytes huge = {0, 0, 0, 4, 0, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 9};
  EXPECT_EQ(decodesources(huge, h, &name, &need), 0u);
  EXPECT_EQ(need, 20u);
}

std::string printed(const TileRange* r, const TileIndexEntry* e, bool linebreak) {
  run.parse(1, std::vector<const char*>{"prog"}.data());
  testing::internal::CaptureStdout();
  if (r != nullptr) printrange(run.log, *r, linebreak);
  if (e != nullptr) printentry(run.log, *e, linebreak);
  return testing::internal::GetCapturedStdout();
}

TEST(Codec, PrintColumns) {
  TileRange r{4, 2, 5, 5, 7, 12, 48};
  EXPECT_EQ(printed(&r, nullptr, false), "     4,     2,     5,     5,     7,    12,      48,");
  EXPECT_EQ(printed(&r, nullptr, true), "     4,     2,     5,     5,     7,    12,      48,\n");

  // A 64-bit offset above 4 GiB keeps all its digits; wide values are never cut.
  TileIndexEntry e{5000000000ull, 123};
  EXPECT_EQ(printed(nullptr, &e, true), "5000000000,   123,\n");
  e = TileIndexEntry{UINT64_MAX, 4000000000u};
  EXPECT_EQ(printed(nullptr, &e, false), "18446744073709551615,4000000000,");
}

TEST(Codec, PrintWritesNothingWithoutALog) {
  const char* argv[] = {"prog", "-l-"};
  run.parse(2, argv);
  testing::internal::CaptureStdout();
  printrange(run.log, TileRange{}, true);
  printentry(run.log, TileIndexEntry{}, true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  run.parse(1, argv);
}

}  // namespace
