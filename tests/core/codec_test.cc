// The record codec: big-endian integers, records by format string, the record print.
#include "core/codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/gemf_layout.h"
#include "core/options.h"
#include "tests/support/settings.h"

using namespace gemftools;

namespace {

// The settings and the log of the runs in this file, as a program owns them.
TestRun run;

using Bytes = std::vector<uint8_t>;

TEST(Codec, PutbeWritesMostSignificantFirst) {
  uint8_t b[8] = {};
  EXPECT_EQ(putbe(4, b, 256), 4u);
  EXPECT_EQ(Bytes(b, b + 4), (Bytes{0, 0, 1, 0}));
  // Only the low-order bytes are written.
  EXPECT_EQ(putbe(4, b, 0x1122334455667788ull), 4u);
  EXPECT_EQ(Bytes(b, b + 4), (Bytes{0x55, 0x66, 0x77, 0x88}));
  EXPECT_EQ(putbe(8, b, 0x0102030405060708ull), 8u);
  EXPECT_EQ(Bytes(b, b + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(Codec, RoundTripsAroundEveryPowerOfTwo) {
  for (int bit = 0; bit < 64; bit++) {
    for (int64_t d = -1; d <= 1; d++) {
      uint64_t v = (uint64_t{1} << bit) + static_cast<uint64_t>(d);
      uint8_t b[8];
      putbe(8, b, v);
      EXPECT_EQ(getbe(8, b), v);
      putbe(4, b, v);
      EXPECT_EQ(getbe(4, b), v & 0xFFFFFFFFu);
      EXPECT_EQ(getbe32(b), static_cast<uint32_t>(v));
    }
  }
}

TEST(Codec, RangeRecordExactBytesAndRoundTripInPlace) {
  TileRange r{12, 0x01020304, 0xA0B0C0D0, 7, 0xFFFFFFFF, 0, 0x1122334455667788ull};
  uint8_t host[32];
  std::memcpy(host, &r, sizeof r);
  uint8_t file[32];
  EXPECT_EQ(packrec(RANGE_FORMAT, file, host), 32u);
  const Bytes expect = {0,    0, 0,    12,   1,    2,    3,    4,    0xA0, 0xB0, 0xC0,
                        0xD0, 0, 0,    0,    7,    0xFF, 0xFF, 0xFF, 0xFF, 0,    0,
                        0,    0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  EXPECT_EQ(Bytes(file, file + 32), expect);

  // The same record as both source and destination, both ways.
  uint8_t rec[32];
  std::memcpy(rec, host, 32);
  packrec(RANGE_FORMAT, rec, rec);
  EXPECT_EQ(Bytes(rec, rec + 32), expect);
  EXPECT_EQ(unpackrec(RANGE_FORMAT, rec, rec), 32u);
  TileRange back;
  std::memcpy(&back, rec, sizeof back);
  EXPECT_EQ(std::memcmp(&back, &r, sizeof r), 0);
}

TEST(Codec, EntryRecordExactBytesAndRoundTrip) {
  uint8_t host[12];
  storeentry(host, TileIndexEntry{5000000000ull, 0x00ABCDEF});
  uint8_t file[12];
  EXPECT_EQ(packrec(ENTRY_FORMAT, file, host), 12u);
  EXPECT_EQ(Bytes(file, file + 12), (Bytes{0, 0, 0, 1, 0x2A, 0x05, 0xF2, 0, 0, 0xAB, 0xCD, 0xEF}));
  uint8_t again[12];
  EXPECT_EQ(unpackrec(ENTRY_FORMAT, again, file), 12u);
  TileIndexEntry e = loadentry(again);
  EXPECT_EQ(e.offs, 5000000000ull);
  EXPECT_EQ(e.len, 0x00ABCDEFu);
}

std::string printed(const char* format, const uint8_t* rec, int linebreak) {
  run.parse(1, std::vector<const char*>{"prog"}.data());
  testing::internal::CaptureStdout();
  printrec(run.log, format, rec, linebreak);
  return testing::internal::GetCapturedStdout();
}

TEST(Codec, PrintrecColumns) {
  TileRange r{4, 2, 5, 5, 7, 12, 48};
  uint8_t rec[32];
  std::memcpy(rec, &r, sizeof r);
  EXPECT_EQ(printed(RANGE_FORMAT, rec, 0), "     4,     2,     5,     5,     7,    12,      48,");
  EXPECT_EQ(printed(RANGE_FORMAT, rec, 1), "     4,     2,     5,     5,     7,    12,      48,\n");

  // A 64-bit offset above 4 GiB keeps all its digits; wide values are never cut.
  uint8_t entry[12];
  storeentry(entry, TileIndexEntry{5000000000ull, 123});
  EXPECT_EQ(printed(ENTRY_FORMAT, entry, 1), "5000000000,   123,\n");
  storeentry(entry, TileIndexEntry{UINT64_MAX, 4000000000u});
  EXPECT_EQ(printed(ENTRY_FORMAT, entry, 0), "18446744073709551615,4000000000,");
}

TEST(Codec, PrintrecWritesNothingWithoutALog) {
  const char* argv[] = {"prog", "-l-"};
  run.parse(2, argv);
  uint8_t rec[32] = {};
  testing::internal::CaptureStdout();
  printrec(run.log, RANGE_FORMAT, rec, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  run.parse(1, argv);
}

}  // namespace
