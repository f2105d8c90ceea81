// Inputs that are not regular files: a named pipe (whose open would wait for a writer forever), a
// folder and a device are never read as maps or databases. Each run ends at once, as for a missing
// file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace {

const std::string MAPSIFT = MAPSIFT_PATH;
const std::string MAPMELD = MAPMELD_PATH;
constexpr int TIMEOUT_MS = 20000;

enum class Kind { Pipe, Folder, Device };

void make(const std::string& name, Kind kind) {
  switch (kind) {
    case Kind::Pipe:
      ASSERT_EQ(mkfifo(name.c_str(), 0600), 0) << name;
      break;
    case Kind::Folder:
      ASSERT_EQ(mkdir(name.c_str(), 0700), 0) << name;
      break;
    case Kind::Device:
      ASSERT_EQ(symlink("/dev/zero", name.c_str()), 0) << name;
      break;
  }
}

TEST(SpecialFiles, AreNeverReadAsMapsOrDatabases) {
  for (Kind kind : {Kind::Pipe, Kind::Folder, Kind::Device}) {
    TempDir dir;
    make(dir / "m.gemf", kind);
    make(dir / "d.sqlitedb", kind);
    std::string what = "kind " + std::to_string(static_cast<int>(kind));

    RunResult s = runprogram(MAPSIFT, {MAPSIFT, "m.gemf", "-p"}, "", dir.path, TIMEOUT_MS);
    EXPECT_FALSE(s.timedout) << what;
    EXPECT_EQ(s.status, 1) << what << "\n" << s.out;
    EXPECT_EQ(s.out, "Cannot init blob files: m\nPress enter\n") << what;

    RunResult g = runprogram(MAPMELD, {MAPMELD, "m.gemf", "-p", "-l-"}, "", dir.path, TIMEOUT_MS);
    EXPECT_FALSE(g.timedout) << what;
    EXPECT_EQ(g.status, 2) << what << "\n" << g.out;
    EXPECT_EQ(g.out, "g1:cannot init rd blob files: m\nNo good input maps, press enter") << what;

    // A database that cannot be opened: its converted map's first file stays, empty.
    RunResult d = runprogram(MAPMELD, {MAPMELD, "d.sqlitedb", "-p"}, "", dir.path, TIMEOUT_MS);
    EXPECT_FALSE(d.timedout) << what;
    EXPECT_EQ(d.status, 2) << what << "\n" << d.out;
    EXPECT_NE(d.out.find("FH:Can't open database: "), std::string::npos) << what << "\n" << d.out;
    EXPECT_NE(d.out.find("Failed to created d.sqlitedb, result 2\n\n"), std::string::npos)
        << what << "\n"
        << d.out;
  }
}

}  // namespace
