// The split file set: where writing splits, how reading finds a set offset, how reads fail, and
// that a set is read through the files opened (or written), whatever happens to their names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "core/files/map_writer.h"
#include "core/files/split_reader.h"
#include "core/files/split_writer.h"
#include "core/run/options.h"
#include "programs/meldsift_console.h"
#include "tests/support/testsupport.h"

using namespace gemftools;

namespace {

// The log the sets write to (standard output unless a switch says otherwise), as a run owns it.
Console console;
Log log(console);

void setoptions(std::vector<const char*> args) {
  args.insert(args.begin(), "prog");
  ToolOptions options;
  parseswitches(static_cast<int>(args.size()), args.data(), options, log);
}

// Reads and writes that are to succeed: no fault.
uint32_t readok(SplitReader& set, uint64_t offs, uint32_t len, Blob& b) {
  Fault f;
  uint32_t n = set.readat(offs, len, b, f);
  EXPECT_FALSE(f) << f.message;
  return n;
}

uint32_t viewok(SplitReader& set, uint64_t offs, uint32_t len, std::span<const uint8_t>& v) {
  Fault f;
  uint32_t n = set.viewat(offs, len, v, f);
  EXPECT_FALSE(f) << f.message;
  return n;
}

uint32_t writeok(const uint8_t* buf, uint32_t len, SplitWriter& set) {
  Fault f;
  uint32_t n = set.append(buf, len, f);
  EXPECT_FALSE(f) << f.message;
  return n;
}

// A read that is to fail, through both read calls: the fault, the same from each, with nothing
// read.
Fault readfault(SplitReader& set, uint64_t offs, uint32_t len) {
  Blob b;
  Fault f;
  EXPECT_EQ(set.readat(offs, len, b, f), 0u);
  Fault g;
  std::span<const uint8_t> v;
  EXPECT_EQ(set.viewat(offs, len, v, g), 0u);
  EXPECT_EQ(v.size(), 0u);
  EXPECT_EQ(g.kind, f.kind);
  EXPECT_EQ(g.message, f.message);
  return f;
}

Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& v : b) v = static_cast<uint8_t>(rng());
  return b;
}

Bytes slice(const Bytes& b, size_t at, size_t n) {
  return Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}

TEST(WriteSplit, FileKeepsOneByteBelowTheLimit) {
  setoptions({});
  TempDir dir;
  const Bytes tile = pattern(1000, 1);
  const Bytes head = pattern(1000, 9);

  SplitWriter stays;
  ASSERT_TRUE(stays.create(dir / "stays.gemf", log, 2000));
  ASSERT_FALSE(stays.writefirst(head));
  testing::internal::CaptureStdout();
  EXPECT_EQ(writeok(tile.data(), 999, stays), 999u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(stays.currentfile(), 0);
  EXPECT_EQ(stays.written(), 1999u);
  // One byte more would bring the file to the limit itself.
  testing::internal::CaptureStdout();
  EXPECT_EQ(writeok(tile.data(), 1, stays), 1u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Writing to " + (dir / "stays.gemf-1") + ", prev fileofs=7cf, cur len=1\n");
  EXPECT_EQ(stays.currentfile(), 1);

  SplitWriter splits;
  ASSERT_TRUE(splits.create(dir / "splits.gemf", log, 2000));
  ASSERT_FALSE(splits.writefirst(head));
  testing::internal::CaptureStdout();
  EXPECT_EQ(writeok(tile.data(), 1000, splits), 1000u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Writing to " + (dir / "splits.gemf-1") + ", prev fileofs=3e8, cur len=3e8\n");
  EXPECT_EQ(splits.currentfile(), 1);
  EXPECT_EQ(splits.written(), 1000u);
  // Nothing appears under the set's names before the finished set is committed.
  EXPECT_FALSE(exists(dir / "splits.gemf"));
  EXPECT_FALSE(exists(dir / "splits.gemf-1"));
  ASSERT_FALSE(splits.finish({}));
  EXPECT_EQ(readfile(dir / "splits.gemf-1"), tile);
  EXPECT_EQ(readfile(dir / "splits.gemf"), head);
}

TEST(WriteSplit, HeaderCountsAndFileZeroStaysWithItsOwner) {
  setoptions({"-l-"});
  TempDir dir;
  SplitWriter out;
  ASSERT_TRUE(out.create(dir / "m.gemf", log, 100));
  HeaderImage img;
  ASSERT_TRUE(allocheaderimage(img, "P", 0, 0, 0));
  ASSERT_EQ(img.size, 25u);
  ASSERT_FALSE(writeplaceholder(out, img));
  EXPECT_EQ(out.written(), 25u);
  const Bytes a = pattern(37, 2), b = pattern(37, 3), c = pattern(1, 4), d = pattern(99, 5);
  EXPECT_EQ(writeok(a.data(), 37, out), 37u);
  EXPECT_EQ(writeok(b.data(), 37, out), 37u);  // 99 bytes: still below the limit
  EXPECT_EQ(out.currentfile(), 0);
  EXPECT_EQ(writeok(c.data(), 1, out), 1u);  // 100 would reach it
  EXPECT_EQ(out.currentfile(), 1);
  EXPECT_EQ(writeok(d.data(), 99, out), 99u);  // 1 + 99 reaches it again
  EXPECT_EQ(out.currentfile(), 2);
  // File 1 is finished but, like file 0 (still open for its owner), has no name before the set is
  // committed.
  EXPECT_FALSE(exists(dir / "m.gemf-1"));
  EXPECT_FALSE(exists(dir / "m.gemf"));
  img.bytes[24] = 'Q';
  ASSERT_FALSE(finishmap(out, img));
  Bytes file0 = readfile(dir / "m.gemf");
  ASSERT_EQ(file0.size(), 99u);
  EXPECT_EQ(file0[24], 'Q');
  EXPECT_EQ(slice(file0, 25, 37), a);
  EXPECT_EQ(slice(file0, 62, 37), b);
  EXPECT_EQ(readfile(dir / "m.gemf-1"), c);
  EXPECT_EQ(readfile(dir / "m.gemf-2"), d);
  EXPECT_FALSE(exists(dir / "m.gemf-3"));
  setoptions({});
}

TEST(WriteSplit, NextFileThatCannotBeCreated) {
  setoptions({});
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "m.gemf-1").c_str(), 0755), 0);  // a folder stands in its way
  SplitWriter out;
  ASSERT_TRUE(out.create(dir / "m.gemf", log, 10));
  const Bytes t = pattern(8, 6);
  EXPECT_EQ(writeok(t.data(), 8, out), 8u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(writeok(t.data(), 8, out), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Cannot open output file: " + (dir / "m.gemf-1") + "\n");
  EXPECT_EQ(out.currentfile(), 1);
  EXPECT_EQ(out.written(), 8u);
  EXPECT_EQ(writeok(t.data(), 1, out), 0u);  // nothing to write to any more
  Fault lost = out.finish({});
  EXPECT_EQ(lost.kind, Failure::tiles_lost);
  EXPECT_EQ(RunEnd(lost).text(), "Cannot create " + (dir / "m.gemf-1") +
                                     ": tiles were left out, the map " + (dir / "m.gemf") +
                                     " is incomplete. Press enter\n");
  EXPECT_FALSE(exists(dir / "m.gemf"));
}

TEST(WriteSplit, TraceAtDumpLevelTwo) {
  setoptions({"-d2"});
  TempDir dir;
  SplitWriter out;
  ASSERT_TRUE(out.create(dir / "m.gemf", log));
  ASSERT_FALSE(out.writefirst(pattern(0x1234, 10)));
  const Bytes t = pattern(0x2a, 7);
  testing::internal::CaptureStdout();
  writeok(t.data(), 0x2a, out);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "writing to 1234, len 2a\n");
  setoptions({});
}

// A finished set replaces an earlier one of the same name: more files, fewer files, or as many.
// The earlier set's files numbered after the new set's last are removed up to the first missing
// number; a file after that gap, or a folder in the chain, is no part of the set and stays.
TEST(WriteSplit, CommitReplacesTheEarlierSetAndOnlyItsStaleFiles) {
  setoptions({"-l-"});
  struct Case {
    size_t earlier;  // files of the earlier set
    size_t tiles;    // tiles of 3 bytes, one file each with the split limit of 4
  };
  for (const Case& c : {Case{3, 2}, Case{1, 3}, Case{2, 2}, Case{4, 1}}) {
    SCOPED_TRACE(std::to_string(c.earlier) + " files replaced by " + std::to_string(c.tiles));
    TempDir dir;
    for (size_t n = 0; n < c.earlier; n++)
      writetext(dir / (n == 0 ? "m.gemf" : "m.gemf-" + std::to_string(n)), "old");
    writetext(dir / "m.gemf-6", "after a gap");
    SplitWriter out;
    ASSERT_TRUE(out.create(dir / "m.gemf", log, 4));
    std::vector<Bytes> t;
    for (size_t i = 0; i < c.tiles; i++) {
      t.push_back(pattern(3, static_cast<uint32_t>(20 + i)));
      ASSERT_EQ(writeok(t.back().data(), 3, out), 3u);
    }
    // Until the set is committed every earlier file is as it was.
    for (size_t n = 0; n < c.earlier; n++) {
      EXPECT_EQ(readtext(dir / (n == 0 ? "m.gemf" : "m.gemf-" + std::to_string(n))), "old");
    }
    ASSERT_FALSE(out.finish({}));
    for (size_t n = 0; n < 6; n++) {
      std::string file = dir / (n == 0 ? "m.gemf" : "m.gemf-" + std::to_string(n));
      if (n < c.tiles) {
        EXPECT_EQ(readfile(file), t[n]) << file;
      } else {
        EXPECT_FALSE(exists(file)) << file;
      }
    }
    EXPECT_EQ(readtext(dir / "m.gemf-6"), "after a gap");
  }
  setoptions({});
}

TEST(SetNames, BaseNameLosesOnlyTheLastExtension) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "d.x").c_str(), 0755), 0);
  struct Case {
    std::string name, base;
  };
  const std::vector<Case> cases = {
      {dir / "a.b.gemf", dir / "a.b"},
      {dir / "plain", dir / "plain"},
      {dir / "d.x/map", dir / "d.x/map"},
      {dir / "d.x/map.v1.gemf", dir / "d.x/map.v1"},
  };
  for (const auto& c : cases) {
    SplitWriter out;
    ASSERT_TRUE(out.create(c.name, log, 4)) << c.name;
    EXPECT_EQ(out.name(), c.base);
    const Bytes t = pattern(3, 8);
    setoptions({"-l-"});
    writeok(t.data(), 3, out);
    writeok(t.data(), 3, out);
    ASSERT_FALSE(out.finish({})) << c.name;
    EXPECT_TRUE(exists(c.base + ".gemf")) << c.name;
    EXPECT_TRUE(exists(c.base + ".gemf-1")) << c.name;
    SplitReader in;
    EXPECT_EQ(in.open(c.name, log), 2) << c.name;
    EXPECT_EQ(in.name(), c.base);
  }
  setoptions({});
}

TEST(SetNames, NamesThatDoNotFitAreRefused) {
  // 395 characters and ".gemf" need 401 bytes.
  std::string longname = std::string(395, 'n');
  SplitWriter out;
  EXPECT_FALSE(out.create(longname, log));
  SplitReader in;
  EXPECT_EQ(in.open(longname + std::string(20, 'm'), log), 0);
}

class ReadSet : public testing::Test {
 protected:
  // Files of the given sizes, base.gemf, base.gemf-1, ...; returns their bytes back to back.
  Bytes makefiles(const std::vector<size_t>& sizes, const std::vector<int>& skip = {}) {
    Bytes all;
    for (size_t i = 0; i < sizes.size(); i++) {
      Bytes part = pattern(sizes[i], static_cast<uint32_t>(100 + i));
      bool skipped = false;
      for (int s : skip) skipped = skipped || s == static_cast<int>(i);
      if (skipped) continue;
      writefile(file(static_cast<int>(i)), part);
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  }
  std::string file(int n) const { return splitname(base, n); }
  TempDir dir;
  std::string base = dir / "set";
};

TEST_F(ReadSet, FindsTheFilesUpToTheFirstGap) {
  makefiles({10, 20, 30, 40}, {2});
  SplitReader in;
  EXPECT_EQ(in.open(base + ".gemf", log), 2);
  EXPECT_EQ(in.filesize(0), 10u);
  EXPECT_EQ(in.filesize(1), 20u);
  EXPECT_EQ(in.size(), 30u);
  Fault r = readfault(in, 30, 1);
  EXPECT_EQ(RunEnd(r).status(), 3);
  EXPECT_EQ(RunEnd(r).text(),
            "readblob, file " + base + " too short, requested 30+1\n. Press enter");

  SplitReader none;
  EXPECT_EQ(none.open(dir / "absent.gemf", log), 0);
}

// A set of any number of files is read whole: every byte of twelve files, walked forwards (the open
// file serves the next request) and backwards (every request finds its file afresh), with a file of
// no bytes among them.
TEST_F(ReadSet, FindsEveryFileBeyondTheEighth) {
  Bytes all = makefiles({5, 7, 1, 9, 3, 0, 4, 6, 2, 8, 5, 3});
  SplitReader in;
  ASSERT_EQ(in.open(base + ".gemf", log), 12);
  EXPECT_EQ(in.filesize(11), 3u);
  Blob b;
  for (size_t p = 0; p < all.size(); p++) {
    ASSERT_EQ(readok(in, p, 1, b), 1u) << p;
    EXPECT_EQ(b.data[0], all[p]) << p;
  }
  for (size_t p = all.size(); p-- > 0;) {
    ASSERT_EQ(readok(in, p, 1, b), 1u) << p;
    EXPECT_EQ(b.data[0], all[p]) << p;
  }
  // The last file whole, then requests that straddle two files or run past the end.
  ASSERT_EQ(readok(in, all.size() - 3, 3, b), 3u);
  EXPECT_EQ(Bytes(b.data.get(), b.data.get() + 3), slice(all, all.size() - 3, 3));
  for (uint64_t offs : {uint64_t{all.size() - 4}, uint64_t{all.size() - 1}}) {
    Fault r = readfault(in, offs, 2);
    EXPECT_EQ(RunEnd(r).status(), 3) << offs;
    EXPECT_EQ(RunEnd(r).text(), "readblob, file " + base + " too short, requested " +
                                    std::to_string(offs) + "+2\n. Press enter");
  }
}

TEST_F(ReadSet, FileBoundaries) {
  Bytes all = makefiles({100, 50});
  SplitReader in;
  ASSERT_EQ(in.open(base, log), 2);
  setoptions({"-d3"});
  Blob b;
  testing::internal::CaptureStdout();
  EXPECT_EQ(readok(in, 99, 1, b), 1u);
  EXPECT_EQ(b.data[0], all[99]);
  EXPECT_EQ(readok(in, 100, 50, b), 50u);
  EXPECT_EQ(Bytes(b.data.get(), b.data.get() + 50), slice(all, 100, 50));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "reading from (0) " + file(0) + "\nreading from 63(63), len 1\n" + "reading from (1) " +
                file(1) + "\nreading from 64(0), len 32\n");
  setoptions({});
}

TEST_F(ReadSet, RequestsThatCannotBeServedFail) {
  makefiles({100, 50});
  SplitReader in;
  ASSERT_EQ(in.open(base, log), 2);
  struct Case {
    uint64_t offs;
    uint32_t len;
  };
  // Nothing asked at the very start of a set just opened, or at the very end of the last file:
  // served, with nothing.
  Blob none;
  EXPECT_EQ(readok(in, 0, 0, none), 0u);
  EXPECT_EQ(readok(in, 150, 0, none), 0u);
  // Past the end; straddling two files; an offset that would wrap.
  for (Case c : {Case{140, 11}, Case{90, 20}, Case{151, 0}, Case{UINT64_MAX, 2}}) {
    Fault r = readfault(in, c.offs, c.len);
    EXPECT_EQ(RunEnd(r).status(), 3) << c.offs;
    EXPECT_EQ(RunEnd(r).text(), "readblob, file " + base + " too short, requested " +
                                    std::to_string(c.offs) + "+" + std::to_string(c.len) +
                                    "\n. Press enter");
  }
}

// The set is read through the files opened: a split file removed, or another renamed over its name,
// after the set was opened changes nothing that is read.
TEST_F(ReadSet, FilesAreReadAsOpenedWhateverHappensToTheirNames) {
  Bytes all = makefiles({100, 50});
  SplitReader in;
  ASSERT_EQ(in.open(base, log), 2);
  ASSERT_EQ(unlink(file(1).c_str()), 0);
  Blob b;
  ASSERT_EQ(readok(in, 120, 5, b), 5u);
  EXPECT_EQ(Bytes(b.data.get(), b.data.get() + 5), slice(all, 120, 5));
  writefile(dir / "other", pattern(100, 77));
  ASSERT_EQ(rename((dir / "other").c_str(), file(0).c_str()), 0);
  ASSERT_EQ(readok(in, 10, 20, b), 20u);
  EXPECT_EQ(Bytes(b.data.get(), b.data.get() + 20), slice(all, 10, 20));
  EXPECT_FALSE(in.checkunchanged());
}

// A file that changes size while the set is read fails the check a reader makes before it reports
// success, shorter or longer.
TEST_F(ReadSet, FileThatChangedSizeFailsTheCheck) {
  for (off_t size : {off_t{40}, off_t{60}}) {
    makefiles({100, 50});
    SplitReader in;
    ASSERT_EQ(in.open(base, log), 2);
    EXPECT_FALSE(in.checkunchanged());
    ASSERT_EQ(truncate(file(1).c_str(), size), 0);
    Fault f = in.checkunchanged();
    EXPECT_EQ(RunEnd(f).status(), 3);
    EXPECT_EQ(RunEnd(f).text(), "readblob, file " + file(1) + " changed while read\n. Press enter");
  }
}

// A run reads the map it wrote through the files it wrote: another map renamed over its names
// later is not read.
TEST(WrittenSet, ReaderTakesTheFilesTheWriterWrote) {
  setoptions({"-l-"});
  TempDir dir;
  SplitWriter out;
  ASSERT_TRUE(out.create(dir / "w.gemf", log, 10));
  const Bytes head = pattern(6, 30), a = pattern(8, 31);
  ASSERT_FALSE(out.writefirst(head));
  ASSERT_EQ(writeok(a.data(), 8, out), 8u);
  ASSERT_FALSE(out.finish(head));
  writefile(dir / "x", pattern(6, 40));
  writefile(dir / "y", pattern(8, 41));
  ASSERT_EQ(rename((dir / "x").c_str(), (dir / "w.gemf").c_str()), 0);
  ASSERT_EQ(rename((dir / "y").c_str(), (dir / "w.gemf-1").c_str()), 0);
  SplitReader in;
  ASSERT_EQ(in.adopt(dir / "w.gemf", out.takefiles(), log), 2);
  EXPECT_EQ(in.name(), dir / "w");
  Blob b;
  ASSERT_EQ(readok(in, 0, 6, b), 6u);
  EXPECT_EQ(Bytes(b.data.get(), b.data.get() + 6), head);
  ASSERT_EQ(readok(in, 6, 8, b), 8u);
  EXPECT_EQ(Bytes(b.data.get(), b.data.get() + 8), a);
  setoptions({});
}

TEST_F(ReadSet, EmptyOnlyFileIsTooShort) {
  makefiles({0});
  SplitReader in;
  ASSERT_EQ(in.open(base, log), 1);
  for (uint32_t len : {1u, 0u}) {
    Fault r = readfault(in, 0, len);
    EXPECT_EQ(RunEnd(r).status(), 3);
    EXPECT_EQ(RunEnd(r).text(), "readblob, file " + base + " too short, requested 0+" +
                                    std::to_string(len) + "\n. Press enter");
  }
}

TEST_F(ReadSet, FileThatShrankGivesAShortRead) {
  Bytes all = makefiles({5000});
  SplitReader in;
  ASSERT_EQ(in.open(base, log), 1);
  ASSERT_EQ(truncate(file(0).c_str(), 4000), 0);
  Blob b;
  EXPECT_EQ(readok(in, 3900, 200, b), 100u);
  EXPECT_EQ(Bytes(b.data.get(), b.data.get() + 100), slice(all, 3900, 100));
  std::span<const uint8_t> v;
  EXPECT_EQ(viewok(in, 4000, 50, v), 0u);
  EXPECT_EQ(v.size(), 0u);
}

// Walks through the files as a reader of tiles does (mostly onward, sometimes back or far ahead,
// small and large requests) and checks every byte, through both read calls.
TEST_F(ReadSet, ReadAheadServesTheSameBytesAsTheFiles) {
  const std::vector<size_t> sizes = {1500000, 1000000, 3 * READ_WINDOW};
  Bytes all = makefiles(sizes);
  SplitReader in;
  ASSERT_EQ(in.open(base, log), 3);
  std::mt19937 rng(42);
  Blob b;
  uint64_t at = 0;
  size_t fileat = 0, filestart = 0;
  for (int step = 0; step < 3000; step++) {
    auto choice = static_cast<uint32_t>(rng() % 100);
    uint64_t len = choice < 3 ? rng() % (READ_WINDOW + 1000) : rng() % 30000;
    if (choice >= 3 && choice < 8) at = rng() % all.size();  // jump anywhere
    if (choice >= 8 && choice < 12) at += rng() % 6000;      // skip ahead a little
    // Keep the request inside one file.
    for (fileat = 0, filestart = 0; filestart + sizes[fileat] <= at && fileat + 1 < sizes.size();)
      filestart += sizes[fileat++];
    if (at >= all.size()) at = filestart;
    uint64_t room = filestart + sizes[fileat] - at;
    if (len > room) len = room;
    auto n = static_cast<uint32_t>(len);
    if (step % 2 == 0) {
      ASSERT_EQ(readok(in, at, n, b), n) << step;
      ASSERT_EQ(std::memcmp(b.data.get(), all.data() + at, n), 0) << "step " << step;
    } else {
      std::span<const uint8_t> v;
      ASSERT_EQ(viewok(in, at, n, v), n) << step;
      ASSERT_EQ(v.size(), n);
      ASSERT_EQ(std::memcmp(v.data(), all.data() + at, n), 0) << "step " << step;
    }
    at += len;
    if (at >= all.size()) at = 0;
  }
}

}  // namespace
