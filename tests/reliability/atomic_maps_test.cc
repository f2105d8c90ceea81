// Every map a run writes appears whole under its name or not at all, end to end with the built
// programs: runs at once on one input, runs killed part way, conversions that fail over an earlier
// map, links at a map's name, stale split files of an earlier map, damaged databases, and the
// statuses that tell a script what happened (6: maps left out; 4: the report or log was lost).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sqlitedb.h"
#include "tests/support/testsupport.h"

namespace {

const std::string MAPMELD = MAPMELD_PATH;
const std::string MAPSIFT = MAPSIFT_PATH;
constexpr int TIMEOUT_MS = 60000;

Bytes gemfmap(const std::map<TileKey, Bytes>& tiles, const std::vector<BuildRange>& ranges) {
  GemfBuild b;
  b.sources = {"Whole"};
  b.ranges = ranges;
  b.tiles = tiles;
  return buildgemf(b);
}

RunResult mapmeld(const TempDir& dir, std::vector<std::string> args, const std::string& input = "",
                  int timeoutms = TIMEOUT_MS) {
  return runin(dir.path, MAPMELD, std::move(args), input, timeoutms);
}

RunResult mapsift(const std::string& map) {
  return runprogram(MAPSIFT, {MAPSIFT, map, "-p"}, "", "", TIMEOUT_MS);
}

TEST(AtomicMaps, RunsAtOnceOnOneInputGiveWhatOneRunGives) {
  TempDir dir;
  // About 2 MB in one range: long enough for the runs to overlap.
  auto tiles = tilearea(12, 0, 19, 0, 19, 1, 5000);
  writefile(dir / "m.gemf", gemfmap(tiles, {{12, 0, 19, 0, 19}}));
  makelocusdb(dir / "d.sqlitedb", tilearea(13, 0, 9, 0, 9, 2, 5000), "Whole");
  ASSERT_EQ(mapmeld(dir, {"m.gemf", "d.sqlitedb", "-oref", "-p", "-l-"}).status, 0);
  const Bytes ref = readfile(dir / "ref.gemf"), temp = readfile(dir / "m@.gemf"),
              conv = readfile(dir / "d.gemf");
  for (int round = 0; round < 12; round++) {
    RunResult r[2];
    std::thread other([&] { r[1] = mapmeld(dir, {"m.gemf", "d.sqlitedb", "-oo2", "-p", "-l-"}); });
    r[0] = mapmeld(dir, {"m.gemf", "d.sqlitedb", "-oo1", "-p", "-l-"});
    other.join();
    for (int k = 0; k < 2; k++) {
      EXPECT_EQ(r[k].status, 0) << round << " " << k << "\n" << r[k].out;
      EXPECT_TRUE(readfile(dir / ("o" + std::to_string(k + 1) + ".gemf")) == ref)
          << round << " " << k;
    }
    EXPECT_TRUE(readfile(dir / "m@.gemf") == temp) << round;
    EXPECT_TRUE(readfile(dir / "d.gemf") == conv) << round;
  }
  EXPECT_EQ(filesin(dir.path), (std::set<std::string>{"m.gemf", "d.sqlitedb", "m@.gemf", "d.gemf",
                                                      "ref.gemf", "o1.gemf", "o2.gemf"}));
}

// Killed at several moments of its run, Mapmeld leaves each map complete or absent. A run killed
// in the instant between naming a finished file and renaming it leaves that complete copy under a
// temporary name, which the next run that writes the map removes.
TEST(AtomicMaps, KilledRunLeavesOnlyCompleteMaps) {
  TempDir dir;
  auto tiles = tilearea(12, 0, 19, 0, 19, 3, 20000);  // 8 MB
  writefile(dir / "big.gemf", gemfmap(tiles, {{12, 0, 19, 0, 19}}));
  ASSERT_EQ(mapmeld(dir, {"big.gemf", "-oref", "-p", "-l-"}).status, 0);
  const Bytes reftemp = readfile(dir / "big@.gemf"), refout = readfile(dir / "ref.gemf");
  std::filesystem::remove(dir / "ref.gemf");
  writefile(dir / "out.gemf", gemfmap(tilearea(3, 0, 0, 0, 0, 4), {{3, 0, 0, 0, 0}}));
  const Bytes earlierout = readfile(dir / "out.gemf");
  bool killed = false;
  for (int ms : {5, 10, 15, 20, 25, 30, 60, 120}) {
    std::filesystem::remove(dir / "big@.gemf");
    RunResult r = mapmeld(dir, {"big.gemf", "-oout", "-p", "-l-"}, "", ms);
    killed = killed || r.timedout;
    for (const std::string& name : filesin(dir.path)) {
      Bytes b = readfile(dir / name);
      if (name == "big.gemf") continue;
      if (name == "out.gemf") {
        EXPECT_TRUE(b == earlierout || b == refout) << ms << " ms: out.gemf is not complete";
      } else if (name.rfind("big@.gemf", 0) == 0) {
        EXPECT_TRUE(b == reftemp) << ms << " ms: " << name << " is not complete";
      } else if (name.rfind("out.gemf.~", 0) == 0) {
        EXPECT_TRUE(b == refout) << ms << " ms: " << name << " is not complete";
      } else {
        ADD_FAILURE() << ms << " ms: " << name << " left";
      }
    }
  }
  EXPECT_TRUE(killed) << "no run was killed part way";
  ASSERT_EQ(mapmeld(dir, {"big.gemf", "-oout", "-p", "-l-"}).status, 0);
  EXPECT_EQ(filesin(dir.path), (std::set<std::string>{"big.gemf", "big@.gemf", "out.gemf"}));
  EXPECT_TRUE(readfile(dir / "out.gemf") == refout);
}

TEST(AtomicMaps, FailedConversionLeavesTheEarlierMap) {
  TempDir dir;
  makelocusdb(dir / "big.sqlitedb", tilearea(8, 0, 5, 0, 5, 5), "Whole");
  writefile(dir / "in.gemf", gemfmap(tilearea(8, 0, 3, 0, 3, 6), {{8, 0, 3, 0, 3}}));
  ASSERT_EQ(mapmeld(dir, {"big.sqlitedb", "in.gemf", "-oout", "-p", "-l-"}).status, 0);
  const Bytes converted = readfile(dir / "big.gemf"), temp = readfile(dir / "in@.gemf");
  // The app that owns the database holds it locked; the GEMF input's header is refused.
  sqlite3* owner = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "big.sqlitedb").c_str(), &owner), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(owner, "begin exclusive", nullptr, nullptr, nullptr), SQLITE_OK);
  writetext(dir / "in.gemf", "not a map any more, but long enough to be read as one");
  RunResult r = mapmeld(dir, {"big.sqlitedb", "in.gemf", "-oout", "-p"});
  sqlite3_exec(owner, "rollback", nullptr, nullptr, nullptr);
  sqlite3_close(owner);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("database is locked"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Bad Gemf header"), std::string::npos) << r.out;
  EXPECT_TRUE(readfile(dir / "big.gemf") == converted);
  EXPECT_TRUE(readfile(dir / "in@.gemf") == temp);
  // Names that are folders make no map beside them.
  for (const char* odd : {".", "..", "/"}) {
    RunResult o = mapmeld(dir, {odd, "-p", "-l-"});
    EXPECT_EQ(o.status, 2) << odd << "\n" << o.out;
  }
  EXPECT_FALSE(exists(dir / ".gemf"));
  EXPECT_FALSE(exists(dir / "..gemf"));
  EXPECT_FALSE(exists("/.gemf"));
}

// A link at a map's name is replaced by the map; the file it pointed at is never written. A link
// to a file that no run of this map would replace (a text file) keeps the input out instead.
TEST(AtomicMaps, LinkAtAMapsNameIsReplacedNotFollowed) {
  TempDir dir;
  auto tiles = tilearea(6, 0, 2, 0, 2, 7);
  writefile(dir / "a.gemf", gemfmap(tiles, {{6, 0, 2, 0, 2}}));
  std::filesystem::create_directory(dir / "sub");
  makelocusdb(dir / "sub/d.sqlitedb", tilearea(7, 0, 1, 0, 1, 8), "Whole");
  // What the links point at: maps that a run may replace under their own names (any GEMF map for
  // a temporary map or the output, an earlier conversion of d for its converted map).
  ASSERT_EQ(mapmeld(dir, {"sub/d.sqlitedb", "-p", "-l-", "-oearlier"}).status, 0);
  std::filesystem::rename(dir / "sub/d.gemf", dir / "dprev.gemf");
  writefile(dir / "aprev.gemf", gemfmap(tilearea(3, 0, 0, 0, 0, 4), {{3, 0, 0, 0, 0}}));
  writefile(dir / "outprev.gemf", gemfmap(tilearea(3, 1, 1, 1, 1, 5), {{3, 1, 1, 1, 1}}));
  const std::vector<std::string> targets = {"aprev.gemf", "dprev.gemf", "outprev.gemf"};
  std::vector<Bytes> before;
  for (const auto& t : targets) before.push_back(readfile(dir / t));
  ASSERT_EQ(symlink("aprev.gemf", (dir / "a@.gemf").c_str()), 0);
  ASSERT_EQ(symlink("../dprev.gemf", (dir / "sub/d.gemf").c_str()), 0);
  ASSERT_EQ(symlink("outprev.gemf", (dir / "out.gemf").c_str()), 0);
  RunResult r = mapmeld(dir, {"a.gemf", "sub/d.sqlitedb", "-oout", "-p"});
  EXPECT_EQ(r.status, 0) << r.out;
  for (size_t k = 0; k < targets.size(); k++)
    EXPECT_EQ(readfile(dir / targets[k]), before[k]) << targets[k];
  for (const char* map : {"a@.gemf", "sub/d.gemf", "out.gemf"}) {
    struct stat st {};
    ASSERT_EQ(lstat((dir / map).c_str(), &st), 0) << map;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << map << " is still a link";
    EXPECT_EQ(mapsift(dir / map).status, 0) << map;
  }
  EXPECT_EQ(parsegemf(dir / "a@").firsttile, tiles);

  writetext(dir / "precious.txt", "precious");
  std::filesystem::remove(dir / "a@.gemf");
  ASSERT_EQ(symlink("precious.txt", (dir / "a@.gemf").c_str()), 0);
  r = mapmeld(dir, {"a.gemf", "sub/d.sqlitedb", "-oout2", "-p"});
  EXPECT_EQ(r.status, 6) << r.out;
  EXPECT_NE(r.out.find("Map a.gemf left out: a@.gemf is in the way of its temporary map"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(readtext(dir / "precious.txt"), "precious");
  struct stat st {};
  ASSERT_EQ(lstat((dir / "a@.gemf").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// An earlier, larger map of the same name leaves split files that every reader would count as part
// of the new map: they go, and only they (a file after a gap in the numbers is no part of the set).
TEST(AtomicMaps, StaleSplitFilesOfAnEarlierMapAreRemoved) {
  TempDir dir;
  auto tiles = tilearea(5, 0, 1, 0, 1, 9);
  writefile(dir / "a.gemf", gemfmap(tiles, {{5, 0, 1, 0, 1}}));
  for (const char* stale :
       {"out.gemf-1", "out.gemf-2", "a@.gemf-1", "out.gemf-4", "out.gemf-x", "outer.gemf-1"})
    writetext(dir / stale, std::string(1000, 's'));
  RunResult r = mapmeld(dir, {"a.gemf", "-oout", "-p"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::set<std::string> left = filesin(dir.path);
  EXPECT_EQ(left, (std::set<std::string>{"a.gemf", "a@.gemf", "out.gemf", "out.gemf-4",
                                         "out.gemf-x", "outer.gemf-1"}));
  RunResult s = mapsift(dir / "out.gemf");
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_NE(s.out.find("filesize " + std::to_string(readfile(dir / "out.gemf").size()) + "\n"),
            std::string::npos)
      << s.out;
  EXPECT_EQ(parsegemf(dir / "out").firsttile, tiles);
}

// A database whose pages are damaged part way through is left out with a message that says so and
// how far it was read; the run says by its status that a map is missing.
TEST(AtomicMaps, DamagedDatabaseIsLeftOut) {
  TempDir dir;
  std::map<TileKey, Bytes> tiles;
  for (uint32_t x = 0; x < 12; x++) tiles[{0, x, 0}] = Bytes(10000, static_cast<uint8_t>(x + 1));
  makelocusdb(dir / "bad.sqlitedb", tiles, "Whole");
  // The overflow pages of the image of x = 6 hold nothing but its bytes after their 4-byte link to
  // the next page: break those links.
  Bytes b = readfile(dir / "bad.sqlitedb");
  ASSERT_GT(breakoverflowlinks(b, 7), 0);
  writefile(dir / "bad.sqlitedb", b);
  auto good = tilearea(4, 0, 1, 0, 1, 10);
  writefile(dir / "good.gemf", gemfmap(good, {{4, 0, 1, 0, 1}}));
  RunResult r = mapmeld(dir, {"bad.sqlitedb", "good.gemf", "-oout", "-p"});
  EXPECT_EQ(r.status, 6) << r.out;
  EXPECT_NE(
      r.out.find("s1:database bad.sqlitedb is damaged (database disk image is malformed; its tiles "
                 "were read up to row 6), not converted\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Failed to created bad.sqlitedb, result 3\n"), std::string::npos) << r.out;
  EXPECT_FALSE(exists(dir / "bad.gemf"));
  EXPECT_EQ(parsegemf(dir / "out").firsttile, good);

  // An index damaged throughout: the scans of the table pass, every lookup of a tile fails.
  makelocusdb(dir / "index.sqlitedb", tilearea(3, 0, 3, 0, 3, 14), "Whole");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "index.sqlitedb").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "select rootpage from sqlite_master where type = 'index'", -1,
                               &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  const auto root = static_cast<size_t>(sqlite3_column_int(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  Bytes idx = readfile(dir / "index.sqlitedb");
  ASSERT_GE(idx.size(), root * 4096);
  idx[(root - 1) * 4096] = 0xff;  // the page's type: no b-tree page at all
  writefile(dir / "index.sqlitedb", idx);
  r = mapmeld(dir, {"index.sqlitedb", "good.gemf", "-oout", "-p"});
  EXPECT_EQ(r.status, 6) << r.out;
  EXPECT_NE(
      r.out.find(
          "s1:database index.sqlitedb is damaged (database disk image is malformed; its tiles "
          "were read up to the tile z=14 x=0 y=0), not converted\n"),
      std::string::npos)
      << r.out;
  EXPECT_FALSE(exists(dir / "index.gemf"));
}

// Status 6: the output is written but a map named was left out. The run waits as a successful one
// does, and -p is honoured.
TEST(AtomicMaps, MapsLeftOutGiveStatusSix) {
  TempDir dir;
  auto tiles = tilearea(4, 0, 1, 0, 1, 11);
  writefile(dir / "a.gemf", gemfmap(tiles, {{4, 0, 1, 0, 1}}));
  writefile(dir / "b.gemf", gemfmap(tilearea(4, 2, 3, 0, 1, 12), {{4, 2, 3, 0, 1}}));
  RunResult r = mapmeld(dir, {"a.gemf", "missing.gemf", "b.gemf", "-oout", "-l-"}, "\n");
  EXPECT_EQ(r.status, 6) << r.out;
  EXPECT_EQ(r.out, "g1:cannot init rd blob files: missing\nPress enter\n");
  EXPECT_EQ(parsegemf(dir / "out").firsttile.size(), 8u);
  r = mapmeld(dir, {"a.gemf", "missing.gemf", "-oout", "-l-", "-p"});
  EXPECT_EQ(r.status, 6) << r.out;
  EXPECT_EQ(r.out, "g1:cannot init rd blob files: missing\n");
  r = mapmeld(dir, {"a.gemf", "b.gemf", "-oout", "-l-", "-p"});
  EXPECT_EQ(r.status, 0) << r.out;
}

// A report that cannot be written (a full device as standard output or as the log file) ends the
// program with status 4, as a failed map write does.
TEST(AtomicMaps, LostReportEndsWithStatusFour) {
  TempDir dir;
  writefile(dir / "a.gemf", gemfmap(tilearea(4, 0, 1, 0, 1, 13), {{4, 0, 1, 0, 1}}));
  writefile(dir / "b.gemf", readfile(dir / "a.gemf"));
  ASSERT_EQ(symlink("/dev/full", (dir / "a_@.txt").c_str()), 0);
  struct Case {
    std::string what;
    std::vector<std::string> command;  // run by /bin/sh in the folder
    int status;
  };
  const std::string redirect = "exec \"$0\" \"$@\" >/dev/full";
  const std::string plain = "exec \"$0\" \"$@\"";
  const std::vector<Case> cases = {
      {"Mapmeld, standard output full", {redirect, MAPMELD, "a.gemf", "-p"}, 4},
      {"Mapmeld, log file full", {plain, MAPMELD, "a.gemf", "-p", "-l"}, 4},
      {"Mapmeld, nothing written", {redirect, MAPMELD, "a.gemf", "-p", "-l-"}, 0},
      {"Mapsift, standard output full", {redirect, MAPSIFT, "a.gemf", "-p"}, 4},
      {"Mapsift, log file full", {plain, MAPSIFT, "a.gemf", "-p", "-l"}, 4},
      {"Mapsift, log file written", {plain, MAPSIFT, "b.gemf", "-p", "-l"}, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"/bin/sh", "-c"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    RunResult r = runprogram("/bin/sh", args, "", dir.path, TIMEOUT_MS);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
    if (c.status != 0) {
      EXPECT_NE(r.err.find("Cannot write the "), std::string::npos) << c.what << "\n" << r.err;
    }
  }
}

// A reader that closes the pipe early (head -1) loses the rest of the report: the program says so
// on standard error and ends with status 4, as for a full device, instead of dying by SIGPIPE. The
// map has one range per tile, so that its report (and Mapmeld's dump) is far more than a pipe holds
// and head has left before most of it is written.
TEST(AtomicMaps, ClosedPipeEndsWithStatusFour) {
  TempDir dir;
  std::vector<BuildRange> ranges;
  for (uint32_t x = 0; x < 64; x++) {
    for (uint32_t y = 0; y < 64; y++) ranges.push_back({12, x, x, y, y});
  }
  writefile(dir / "a.gemf", gemfmap(tilearea(12, 0, 63, 0, 63, 3, 20), ranges));
  const std::vector<std::vector<std::string>> commands = {
      {MAPSIFT, "a.gemf", "-p"},
      {MAPMELD, "a.gemf", "-p", "-d"},
  };
  for (const auto& command : commands) {
    // The shell's status is that of head; the program's own is written to the file status.
    std::vector<std::string> args = {"/bin/sh", "-c",
                                     "{ \"$0\" \"$@\" </dev/null; echo $? >status; } | head -1"};
    args.insert(args.end(), command.begin(), command.end());
    RunResult r = runprogram("/bin/sh", args, "", dir.path, TIMEOUT_MS);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readtext(dir / "status"), "4\n") << command[0] << "\n" << r.err;
    EXPECT_NE(r.err.find("Cannot write the standard output: Broken pipe\n"), std::string::npos)
        << command[0] << "\n"
        << r.err;
  }
}

}  // namespace
