// Data safety, end to end with the built programs: no run replaces a file named as an input, a
// temporary map it still needs or one of their split files, however the name is spelled; a tile
// database keeps its bytes and its modification time; and a write that fails (a full disk, a file
// size limit, a folder that is not there, a split file that cannot be created) ends the run with
// "Cannot write" or "Cannot create", status 4, and no map reported as done.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "combiner/driver.h"
#include "tests/support/mbtilesdb.h"
#include "tests/support/sqlitedb.h"
#include "tests/support/testsupport.h"

using namespace gemftools;

namespace {

const std::string MAPMELD = MAPMELD_PATH;
const std::string MAPSIFT = MAPSIFT_PATH;
constexpr int TIMEOUT_MS = 60000;

Bytes gemfmap(uint32_t zoom, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1, uint32_t tag,
              size_t size = 40) {
  GemfBuild b;
  b.sources = {"Safe" + std::to_string(tag)};
  b.ranges = {{zoom, x0, x1, y0, y1}};
  b.tiles = tilearea(zoom, x0, x1, y0, y1, tag, size);
  return buildgemf(b);
}

// A Locus tile database with provider "Safety", in the given journal mode.
void makedb(const std::string& file, const std::map<TileKey, Bytes>& tiles,
            const char* journal = "delete") {
  makelocusdb(file, tiles, "Safety", journal);
}

// The bytes and the modification time of files, taken before a run and compared after it. The
// times are first set to a moment long past, so that any write shows.
struct Snapshot {
  struct File {
    Bytes bytes;
    timespec mtime{};
  };
  std::map<std::string, File> files;

  void take(const std::vector<std::string>& names) {
    for (const auto& n : names) {
      timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, n.c_str(), past, 0), 0) << n;
      struct stat st {};
      ASSERT_EQ(stat(n.c_str(), &st), 0) << n;
      files[n] = File{readfile(n), st.st_mtim};
    }
  }
  void check(const std::string& context) const {
    for (const auto& [n, f] : files) {
      struct stat st {};
      ASSERT_EQ(stat(n.c_str(), &st), 0) << context << ": " << n << " is gone";
      EXPECT_EQ(readfile(n), f.bytes) << context << ": " << n << " changed";
      EXPECT_EQ(st.st_mtim.tv_sec, f.mtime.tv_sec) << context << ": " << n << " was written";
      EXPECT_EQ(st.st_mtim.tv_nsec, f.mtime.tv_nsec) << context << ": " << n << " was written";
    }
  }
};

RunResult mapmeld(const TempDir& dir, std::vector<std::string> args) {
  return runin(dir.path, MAPMELD, std::move(args), "", TIMEOUT_MS);
}

// Runs Mapmeld under /bin/sh with a limit set first (ulimit -f in 512-byte blocks, with SIGXFSZ
// ignored so that a write past the limit fails with EFBIG instead of killing the program).
RunResult mapmeldlimited(const TempDir& dir, const std::string& limit,
                         const std::vector<std::string>& args) {
  return rununder(limit + "; trap '' XFSZ; ", dir.path, MAPMELD, args, TIMEOUT_MS);
}

bool valid(const std::string& map) {
  return runprogram(MAPSIFT, {MAPSIFT, map, "-p", "-l-"}, "", "", TIMEOUT_MS).status == 0;
}

// Names that would make a run replace one of its inputs or a temporary map it still needs. Every
// file present before the run keeps its bytes and time; the run is refused (status 1) or goes on
// without the input whose converted map would clash.
TEST(DataSafety, NoNameReplacesAnInputOrATemporaryMap) {
  struct Case {
    std::string what;
    std::vector<std::string> args;
    int status;
    std::string message;
    std::string linkname = "";  // a symbolic link made for the case, to linktarget
    std::string linktarget = "";
  };
  const std::vector<Case> cases = {
      {"output named by a split file of the input", {"a.gemf", "-oa.gemf-1"}, 1, "would replace"},
      {"output spelled with a folder", {"a.gemf", "-o./a"}, 1, "would replace"},
      {"output through a symbolic link", {"a.gemf", "-olink"}, 1, "would replace"},
      {"output through a hard link", {"a.gemf", "-ohard"}, 1, "would replace"},
      {"output named by a split input", {"s.gemf", "-os"}, 1, "would replace"},
      {"output replacing the split file of an input", {"s.gemf-1", "-os.gemf"}, 1, "would replace"},
      {"output replacing a split file's temporary map",
       {"a.gemf", "s.gemf", "-os@"},
       1,
       "would replace"},
      {"output replacing a database's converted map",
       {"d.sqlitedb", "-od.gemf"},
       1,
       "would replace"},
      {"default output name of a later input", {"a.gemf", "a@_.gemf"}, 1, "would replace"},
      {"a temporary map that is an input", {"a.gemf", "a@.gemf", "-oboth"}, 6, "left out"},
      {"a converted map that is an input", {"a.sqlitedb", "a.gemf", "-oboth"}, 6, "left out"},
      {"the same input twice",
       {"a.gemf", "./a.gemf", "-oboth"},
       6,
       "Map ./a.gemf left out: named twice\n"},
      {"one input through a hard link",
       {"a.gemf", "hard.gemf", "-oboth"},
       6,
       "Map hard.gemf left out: named twice\n"},
      {"an -o name that only a missing database would take",
       {"both.sqlitedb", "a.gemf", "-oboth"},
       6,
       "Map both.sqlitedb does not exist\n"},
      {"two databases with one converted map",
       {"d.sqlitedb", "./d.mbtiles", "-oboth"},
       6,
       "left out"},
      {"log file named like an input",
       {"-Lrun", "run_@.txt", "-l", "-oboth"},
       0,
       "Cannot open log file"},
      {"converted map linked to its database",
       {"d.sqlitedb", "-oboth"},
       2,
       "would replace d.sqlitedb",
       "d.gemf",
       "d.sqlitedb"},
      {"temporary map linked to its input",
       {"a.gemf", "d.sqlitedb", "-oboth"},
       6,
       "left out",
       "a@.gemf",
       "a.gemf"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    writefile(dir / "a.gemf", gemfmap(3, 0, 1, 0, 1, 1));
    writefile(dir / "a@.gemf", gemfmap(3, 4, 4, 4, 4, 2));
    writefile(dir / "a@_.gemf", gemfmap(3, 6, 6, 6, 6, 3));
    Bytes s = gemfmap(4, 0, 0, 0, 3, 4);
    writesplit(dir / "s", s, {s.size() - 80});
    makedb(dir / "d.sqlitedb", tilearea(5, 0, 0, 0, 1, 5));
    makedb(dir / "d.mbtiles", tilearea(5, 2, 2, 0, 0, 6));
    makedb(dir / "a.sqlitedb", tilearea(5, 3, 3, 3, 3, 7));
    makedb(dir / "run_@.txt", tilearea(5, 4, 4, 4, 4, 8));
    ASSERT_EQ(symlink("a.gemf", (dir / "link.gemf").c_str()), 0);
    ASSERT_EQ(link((dir / "a.gemf").c_str(), (dir / "hard.gemf").c_str()), 0);
    if (!c.linkname.empty()) {
      std::filesystem::remove(dir / c.linkname);
      ASSERT_EQ(symlink(c.linktarget.c_str(), (dir / c.linkname).c_str()), 0);
    }
    // Every input of the case is protected, and so is a temporary map made earlier in the run.
    std::vector<std::string> keep = {dir / "a.gemf",     dir / "s.gemf",    dir / "s.gemf-1",
                                     dir / "d.sqlitedb", dir / "d.mbtiles", dir / "a.sqlitedb",
                                     dir / "run_@.txt"};
    for (const auto& a : c.args) {
      if (a == "a@.gemf" || a == "a@_.gemf") keep.push_back(dir / a);
    }
    Snapshot before;
    before.take(keep);
    std::vector<std::string> args = c.args;
    args.push_back("-p");
    RunResult r = mapmeld(dir, args);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.what << "\n" << r.out;
    // An -o name that is refused is refused before any conversion starts.
    bool named = false;
    for (const auto& a : c.args) named = named || a.rfind("-o", 0) == 0;
    if (c.status == 1 && named) {
      EXPECT_EQ(r.out.find("Making"), std::string::npos) << c.what << "\n" << r.out;
    }
    before.check(c.what);
    if (c.status == 0 || c.status == 6) {
      EXPECT_TRUE(valid(dir / "both.gemf")) << c.what;
    }
  }
}

// A file in the way of a converted map is replaced only when it is an earlier result of the same
// conversion (or empty): a user's own map beside a tile database, or anything but a GEMF map where
// a GEMF input's temporary map goes, keeps its bytes, and that input is left out with a word.
TEST(DataSafety, AFileInTheWayOfAConvertedMapIsKept) {
  struct Case {
    std::string what;
    std::string input;
    std::string inway;  // the file in the way
    Bytes bytes;        // its bytes ("" for none)
    bool kept;
  };
  std::string textfile = "my notes, not a map";
  const std::vector<Case> cases = {
      {"a user's map beside a tile database", "city.sqlitedb", "city.gemf",
       gemfmap(3, 0, 1, 0, 1, 9), true},
      {"a text file beside a tile database", "city.sqlitedb", "city.gemf",
       Bytes(textfile.begin(), textfile.end()), true},
      {"a map named as a conversion of another database", "city.sqlitedb", "city.gemf", {}, true},
      {"an empty file beside a tile database", "city.sqlitedb", "city.gemf", Bytes{}, false},
      {"a text file as a temporary map", "town.gemf", "town@.gemf",
       Bytes(textfile.begin(), textfile.end()), true},
      {"a GEMF map as a temporary map", "town.gemf", "town@.gemf", gemfmap(3, 0, 1, 0, 1, 9),
       false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    makedb(dir / "city.sqlitedb", tilearea(5, 0, 1, 0, 1, 1));
    makedb(dir / "village.sqlitedb", tilearea(5, 4, 4, 4, 4, 2));
    writefile(dir / "town.gemf", gemfmap(5, 8, 9, 8, 9, 3));
    Bytes inway = c.bytes;
    if (c.what == "a map named as a conversion of another database") {
      // The converted map of village, copied to city's name: its source ends in ">village".
      ASSERT_EQ(mapmeld(dir, {"village.sqlitedb", "-p", "-l-", "-ov"}).status, 0);
      inway = readfile(dir / "village.gemf");
    }
    writefile(dir / c.inway, inway);
    Snapshot before;
    if (c.kept) before.take({dir / c.inway});
    RunResult r = mapmeld(dir, {c.input, "village.sqlitedb", "-p", "-oout"});
    EXPECT_EQ(r.status, c.kept ? 6 : 0) << c.what << "\n" << r.out;
    std::string message = c.input == "city.sqlitedb"
                              ? "Map city.sqlitedb left out: city.gemf is in the way of its "
                                "converted map and is not an earlier "
                                "conversion of it; move that file or rename the database\n"
                              : "Map town.gemf left out: town@.gemf is in the way of its temporary "
                                "map and is not a GEMF map; "
                                "move that file or rename the map\n";
    if (c.kept) {
      EXPECT_NE(r.out.find(message + "Failed to created " + c.input + ", result 1\n\n"),
                std::string::npos)
          << c.what << "\n"
          << r.out;
      before.check(c.what);
      EXPECT_NE(r.out.find("Created(0) village.gemf"), std::string::npos) << c.what << "\n"
                                                                          << r.out;
    } else {
      EXPECT_EQ(r.out.find("left out"), std::string::npos) << c.what << "\n" << r.out;
      EXPECT_TRUE(valid(dir / c.inway)) << c.what;
      EXPECT_NE(readfile(dir / c.inway), inway) << c.what;
    }
  }
}

// Beside an MBTiles database, the earlier conversion is known by its provider (the metadata name,
// else the map name): a re-run replaces it, a map of another provider keeps its bytes.
TEST(DataSafety, BesideAnMbtilesDatabaseOnlyItsEarlierConversionIsReplaced) {
  struct Case {
    std::string what;
    std::optional<std::string> name;  // the metadata name of the database
    std::string inway;                // the provider of the map in the way ("" for none)
    bool kept;
  };
  const std::vector<Case> cases = {
      {"its earlier conversion", "Relief", "", false},
      {"its earlier conversion, named after the file", std::nullopt, "", false},
      {"a map of another provider", "Relief", "Safe9", true},
      {"a map named as the file, the database named otherwise", "Relief", "relief", true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    makembtiles(dir / "relief.mbtiles",
                MbtBuild({{3, 1, 6, pngtile(1, 40)}}, MbtLayout::TABLE, true, c.name));
    makedb(dir / "village.sqlitedb", tilearea(5, 4, 4, 4, 4, 2));
    if (c.inway.empty()) {
      ASSERT_EQ(mapmeld(dir, {"relief.mbtiles", "-p", "-l-", "-ofirst"}).status, 0) << c.what;
    } else {
      GemfBuild b;
      b.sources = {c.inway};
      b.ranges = {{3, 0, 1, 0, 1}};
      b.tiles = tilearea(3, 0, 1, 0, 1, 9);
      writefile(dir / "relief.gemf", buildgemf(b));
    }
    Snapshot before;
    before.take({dir / "relief.gemf"});
    RunResult r = mapmeld(dir, {"relief.mbtiles", "village.sqlitedb", "-p", "-oout"});
    EXPECT_EQ(r.status, c.kept ? 6 : 0) << c.what << "\n" << r.out;
    if (c.kept) {
      EXPECT_NE(
          r.out.find("Map relief.mbtiles left out: relief.gemf is in the way of its converted map "
                     "and is not an earlier conversion of it; move that file or rename the "
                     "database\nFailed to created relief.mbtiles, result 1\n\n"),
          std::string::npos)
          << c.what << "\n"
          << r.out;
      before.check(c.what);
    } else {
      EXPECT_EQ(r.out.find("left out"), std::string::npos) << c.what << "\n" << r.out;
      EXPECT_NE(r.out.find("Created(0) relief.gemf"), std::string::npos) << c.what << "\n" << r.out;
    }
  }
}

// The same command run again replaces the converted map of its first run, and takes in what the
// database has gained since.
TEST(DataSafety, ARerunReplacesItsEarlierConversion) {
  TempDir dir;
  std::string db = dir / "city.sqlitedb";
  makedb(db, tilearea(5, 0, 1, 0, 1, 1));
  ASSERT_EQ(mapmeld(dir, {"city.sqlitedb", "-p", "-l-", "-oout"}).status, 0);
  std::map<TileKey, Bytes> more = tilearea(5, 0, 2, 0, 1, 1);
  std::filesystem::remove(db);
  makedb(db, more);
  RunResult r = mapmeld(dir, {"city.sqlitedb", "-p", "-oout"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("left out"), std::string::npos) << r.out;
  EXPECT_EQ(parsegemf(dir / "city").firsttile, more);
  EXPECT_EQ(parsegemf(dir / "out").firsttile, more);
}

// What each map argument is told, in command-line order: a missing map is reported as missing
// whatever its converted name would clash with; the second spelling of one file is "named twice";
// maps after the tenth converted one are each left out with a word.
TEST(DataSafety, EveryMapLeftOutIsNamed) {
  TempDir dir;
  writefile(dir / "town.gemf", gemfmap(5, 0, 1, 0, 1, 1));
  RunResult r = mapmeld(
      dir, {"missing.gemf", "missing.sqlitedb", "town.gemfs", "town.GeMf-1", "-p", "-oout"});
  EXPECT_EQ(r.status, 6) << r.out;
  std::string want =
      "g1:cannot init rd blob files: missing\nFailed to created missing.gemf, result 1\n\n"
      "Map missing.sqlitedb does not exist\nFailed to created missing.sqlitedb, result 1\n\n"
      "Making town@\n";
  EXPECT_EQ(r.out.substr(0, want.size()), want) << r.out;
  EXPECT_NE(
      r.out.find("Created(0) town@.gemf, 1 split files\n\nMap town.GeMf-1 left out: named twice\n"
                 "Failed to created town.GeMf-1, result 1\n\nCombining town@, fno=0"),
      std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("would replace"), std::string::npos) << r.out;
  EXPECT_FALSE(exists(dir / "missing.sqlitedb"));

  // The output takes the name of the temporary map that the left-out eleventh map would have had.
  std::vector<std::string> args = {"-p", "-l-", "-om10@"};
  for (int i = 0; i < 12; i++) {
    std::string name = "m" + std::to_string(i) + ".gemf";
    writefile(dir / name,
              gemfmap(5, 0, 1, static_cast<uint32_t>(2 * i), static_cast<uint32_t>(2 * i + 1), 2));
    args.push_back(name);
  }
  r = mapmeld(dir, args);
  EXPECT_EQ(r.status, 6) << r.out;
  EXPECT_EQ(r.out,
            "Map m10.gemf left out: at most 10 maps are combined\n"
            "Map m11.gemf left out: at most 10 maps are combined\n");
  EXPECT_EQ(parsegemf(dir / "m10@").firsttile.size(), 40u);
}

// A map copied from a system whose names ignore case, X.GEMF with X.GEMF-1: both programs read the
// files of the name given, never an X.gemf beside them; a name given that does not exist keeps
// naming the X.gemf set.
TEST(DataSafety, TheMapNamedIsTheMapRead) {
  TempDir dir;
  Bytes upper = gemfmap(6, 0, 3, 0, 3, 1);
  writesplit(dir / "UP", upper, {upper.size() - 200});
  std::filesystem::rename(dir / "UP.gemf", dir / "X.GEMF");
  std::filesystem::rename(dir / "UP.gemf-1", dir / "X.GEMF-1");
  std::map<TileKey, Bytes> tiles = tilearea(6, 0, 3, 0, 3, 1);
  for (bool other : {false, true}) {
    if (other) writefile(dir / "X.gemf", gemfmap(6, 0, 3, 0, 3, 2));
    std::string what = other ? "with an X.gemf beside it" : "alone";
    RunResult s = runprogram(MAPSIFT, {MAPSIFT, dir / "X.GEMF", "-p"}, "", "", TIMEOUT_MS);
    EXPECT_EQ(s.status, 0) << what << "\n" << s.out;
    EXPECT_NE(s.out.find("provider Safe1\n1 ranges, 16 tiletbls, filesize " +
                         std::to_string(upper.size()) + "\n"),
              std::string::npos)
        << what << "\n"
        << s.out;
    RunResult r = mapmeld(dir, {"X.GEMF", "-p", "-l-", "-oout"});
    EXPECT_EQ(r.status, 0) << what << "\n" << r.out;
    EXPECT_EQ(parsegemf(dir / "out").firsttile, tiles) << what;
  }
  // Y.GEMF does not exist: the Y.gemf set is read, as it always was.
  writefile(dir / "Y.gemf", gemfmap(6, 0, 3, 0, 3, 3));
  RunResult s = runprogram(MAPSIFT, {MAPSIFT, dir / "Y.GEMF", "-p"}, "", "", TIMEOUT_MS);
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_NE(s.out.find("provider Safe3\n"), std::string::npos) << s.out;
}

// A tile database is only read, whatever its journal mode and whether its conversion succeeds.
TEST(DataSafety, TileDatabasesAreNeverModified) {
  struct Case {
    std::string what;
    const char* journal;
    bool damaged;
    int status;
  };
  const std::vector<Case> cases = {
      {"rollback journal", "delete", false, 0},
      {"write-ahead log", "wal", false, 0},
      {"damaged after its first page", "delete", true, 0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string db = dir / "tiles.sqlitedb";
    makedb(db, tilearea(6, 0, 40, 0, 9, 1, 200), c.journal);
    if (c.damaged) {
      Bytes b = readfile(db);
      for (size_t i = 4096; i < b.size(); i += 7) b[i] = static_cast<uint8_t>(b[i] ^ 0x5A);
      writefile(db, b);
    }
    Snapshot before;
    before.take({db});
    RunResult r = mapmeld(dir, {"tiles.sqlitedb", "-p", "-l-", "-oout"});
    EXPECT_TRUE(r.status == 0 || r.status == 2) << c.what << "\n" << r.out << r.err;
    if (!c.damaged) {
      EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out;
      EXPECT_TRUE(valid(dir / "out.gemf")) << c.what;
    }
    before.check(c.what);
    EXPECT_FALSE(exists(db + "-journal")) << c.what;
  }
}

// Two GEMF inputs of about 1.3 MB each: the temporary maps stay below a limit that the combined
// output passes while its tiles are copied.
struct LargeInputs {
  TempDir dir;
  LargeInputs() {
    writefile(dir / "west.gemf", gemfmap(7, 0, 9, 0, 7, 1, 16000));
    writefile(dir / "east.gemf", gemfmap(7, 20, 29, 0, 7, 2, 16000));
  }
};

TEST(DataSafety, FileSizeLimitDuringTheTileCopy) {
  LargeInputs in;
  Snapshot before;
  before.take({in.dir / "west.gemf", in.dir / "east.gemf"});
  // 4000 blocks of 512 bytes: 2,048,000 bytes.
  RunResult r = mapmeldlimited(in.dir, "ulimit -f 4000", {"west.gemf", "east.gemf", "-p", "-oout"});
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_NE(
      r.out.find("Cannot write out.gemf: File too large\nThe map is incomplete. Press enter\n"),
      std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("done, file density"), std::string::npos) << r.out;
  EXPECT_TRUE(valid(in.dir / "west@.gemf"));
  before.check("file size limit");
}

TEST(DataSafety, FileSizeLimitOnATemporaryMap) {
  LargeInputs in;
  RunResult r = mapmeldlimited(in.dir, "ulimit -f 1000", {"west.gemf", "east.gemf", "-p", "-oout"});
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_NE(
      r.out.find("Cannot write west@.gemf: File too large\nThe map is incomplete. Press enter\n"),
      std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Done map"), std::string::npos) << r.out;
  EXPECT_FALSE(exists(in.dir / "out.gemf"));
}

// Small maps stay in their buffer until the header is rewritten: the failure shows there, and the
// earlier map under the name keeps its bytes.
TEST(DataSafety, FullDiskAtTheHeaderRewrite) {
  struct Case {
    std::string input, map;
  };
  const std::vector<Case> cases = {{"small.gemf", "small@.gemf"},
                                   {"smalldb.sqlitedb", "smalldb.gemf"}};
  for (const Case& c : cases) {
    TempDir dir;
    // About 2 KB each, above the limit of 1 KB (which leaves room for the captured output).
    writefile(dir / "small.gemf", gemfmap(3, 0, 5, 0, 5, 1));
    if (c.map == "smalldb.gemf") {
      // The earlier map is an earlier conversion of the database, so that the run replaces it.
      makedb(dir / "smalldb.sqlitedb", tilearea(4, 0, 0, 0, 0, 2));
      ASSERT_EQ(mapmeld(dir, {c.input, "-p", "-l-", "-oearlier"}).status, 0);
      std::filesystem::remove(dir / "earlier.gemf");
      std::filesystem::remove(dir / "smalldb.sqlitedb");
      makedb(dir / "smalldb.sqlitedb", tilearea(4, 0, 5, 0, 5, 2));
    } else {
      makedb(dir / "smalldb.sqlitedb", tilearea(4, 0, 5, 0, 5, 2));
      writefile(dir / c.map, gemfmap(2, 0, 0, 0, 0, 3));
    }
    Bytes earlier = readfile(dir / c.map);
    RunResult r = mapmeldlimited(dir, "ulimit -f 1", {c.input, "-p", "-oout"});
    EXPECT_EQ(r.status, 4) << c.input << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("Cannot write " + c.map +
                         ": File too large\nThe map is incomplete. Press enter\n"),
              std::string::npos)
        << c.input << "\n"
        << r.out;
    EXPECT_EQ(r.out.find("Done map"), std::string::npos) << c.input << "\n" << r.out;
    EXPECT_EQ(readfile(dir / c.map), earlier) << c.input;
    EXPECT_FALSE(exists(dir / "out.gemf")) << c.input;
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path))
      files += e.is_regular_file() ? 1u : 0u;
    EXPECT_EQ(files, 3u) << "no partial file is left";
  }
}

TEST(DataSafety, OutputFolderThatCannotBeWritten) {
  TempDir dir;
  writefile(dir / "a.gemf", gemfmap(3, 0, 1, 0, 1, 1));
  writetext(dir / "plain", "a file, not a folder");
  for (const std::string& out : {dir / "missing/out", dir / "plain/out"}) {
    RunResult r = mapmeld(dir, {"a.gemf", "-p", "-o" + out});
    EXPECT_EQ(r.status, 1) << out << "\n" << r.out;
    EXPECT_NE(r.out.find("Cannot init wr blob files: " + out + "\nPress enter\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("done, file density"), std::string::npos) << r.out;
  }
  // A GEMF input whose temporary map cannot be made (a folder stands at its name) is left out.
  ASSERT_EQ(mkdir((dir / "x@.gemf").c_str(), 0700), 0);
  writefile(dir / "x.gemf", gemfmap(3, 0, 1, 0, 1, 1));
  RunResult r = mapmeld(dir, {"x.gemf", "-p"});
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("Map x.gemf left out: x@.gemf is in the way of its temporary map"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(std::filesystem::is_directory(dir / "x@.gemf"));
}

// With a low split limit the maps are written as several files; when one of them cannot be created
// (a folder stands in its place) the tiles for it are lost, and the run must say so: status 4.
RunResult runsplit(const std::string& folder, const std::vector<std::string>& args,
                   uint64_t limit) {
  MapmeldHooks hooks;
  hooks.splitlimit = limit;
  std::vector<const char*> argv = {"Mapmeld"};
  for (const auto& a : args) argv.push_back(a.c_str());
  return runhere([&] { return runmapmeld(static_cast<int>(argv.size()), argv.data(), hooks); }, "",
                 folder);
}

TEST(DataSafety, SplitFileThatCannotBeCreated) {
  struct Case {
    std::string what;
    std::string input;
    std::string blocked;  // the split file replaced by a folder
    std::string map;      // the map reported incomplete
  };
  const std::vector<Case> cases = {
      {"output", "big.gemf", "out.gemf-1", "out.gemf"},
      {"temporary map of a GEMF input", "big.gemf", "big@.gemf-1", "big@.gemf"},
      {"converted map of a tile database", "tiles.sqlitedb", "tiles.gemf-1", "tiles.gemf"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    writefile(dir / "big.gemf", gemfmap(8, 0, 5, 0, 5, 1));
    makedb(dir / "tiles.sqlitedb", tilearea(8, 0, 5, 0, 5, 1));
    ASSERT_EQ(mkdir((dir / c.blocked).c_str(), 0700), 0);
    RunResult r = runsplit(dir.path, {c.input, "-p", "-oout"}, 1000);
    EXPECT_EQ(r.status, 4) << c.what << "\n" << r.out;
    EXPECT_NE(r.out.find("Cannot open output file: " + c.blocked + "\n"), std::string::npos)
        << c.what << "\n"
        << r.out;
    EXPECT_NE(r.out.find("Cannot create " + c.blocked + ": tiles were left out, the map " + c.map +
                         " is incomplete. Press enter\n"),
              std::string::npos)
        << c.what << "\n"
        << r.out;
    EXPECT_EQ(r.out.find("done, file density"), std::string::npos) << c.what << "\n" << r.out;
  }
}

}  // namespace
