// Tile databases written by another program while they are converted: the conversion reads one
// version of the database, whole, under SQLite's locking, in WAL and in rollback-journal mode, for
// sqlitedb and MBTiles databases alike; and says so when a writer holds the database too long.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mbtilesdb.h"
#include "tests/support/settings.h"
#include "tests/support/sqlitedb.h"
#include "tiledatabase/mbtconvert.h"
#include "tiledatabase/sqlconvert.h"
#include "tiledatabase/tiledb_reader.h"

using namespace gemftools;

namespace {

TestRun run;
namespace fs = std::filesystem;

constexpr uint32_t LEVEL = 12;
constexpr uint32_t X0 = 1000, Y0 = 2000, SIDE = 40;  // SIDE x SIDE tiles
constexpr int IMAGE_BYTES = 100;

// How a kind of database names its tiles' columns, and its converter.
struct Kind {
  const char* name;
  const char* image;  // the image column
  const char* x;      // the column's number as stored
  const char* y;      // the row's number as stored
  bool mbtiles;
};
const Kind SQLITEDB{"sqlitedb", "image", "x", "y", false};
const Kind MBTILES{"mbtiles", "tile_data", "tile_column", "tile_row", true};

// The image of version v names it and its position as stored: "v000007 x y", then zeros.
std::string updatesql(const Kind& k) {
  return std::string("update tiles set ") + k.image + " = cast(printf('v%06d %d %d', ?1, " + k.x +
         ", " + k.y + ") as blob) || zeroblob(" + std::to_string(IMAGE_BYTES) + ") where " + k.x +
         " = ?2 and " + k.y + " = ?3";
}

// Tile number i of the database, as stored.
uint32_t tilex(uint32_t i) { return X0 + i / SIDE; }
uint32_t tiley(const Kind& k, uint32_t i) {
  uint32_t y = Y0 + i % SIDE;
  return k.mbtiles ? (1u << LEVEL) - 1 - y : y;
}

// Sets the tiles to version v on the connection; false when a statement fails.
bool setversion(const Kind& k, sqlite3* db, int v, const std::vector<uint32_t>& tiles) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, updatesql(k).c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
  bool ok = true;
  for (uint32_t i : tiles) {
    sqlite3_bind_int(st, 1, v);
    sqlite3_bind_int64(st, 2, tilex(i));
    sqlite3_bind_int64(st, 3, tiley(k, i));
    ok = ok && sqlite3_step(st) == SQLITE_DONE;
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  return ok;
}

constexpr uint32_t TILES = SIDE * SIDE;

// A database of SIDE x SIDE tiles of version 0 in the journal mode.
void makedb(const Kind& k, const std::string& path, const std::string& journal) {
  std::map<TileKey, Bytes> tiles = tilearea(LEVEL, X0, X0 + SIDE - 1, Y0, Y0 + SIDE - 1, 1, 10);
  if (k.mbtiles) {
    MbtBuild b;
    for (const auto& [key, bytes] : tiles) b.rows.push_back(mbtrow(key, bytes));
    b.journal = journal;
    makembtiles(path, b);
  } else {
    makelocusdb(path, tiles, nullptr, journal);
  }
  TestDb db(path);
  std::vector<uint32_t> all(TILES);
  for (uint32_t i = 0; i < TILES; i++) all[i] = i;
  db.exec("begin");
  EXPECT_TRUE(setversion(k, db.handle(), 0, all));
  db.exec("commit");
}

// True when this process has the file open (the conversion has begun to read it).
bool fileopenhere(const std::string& path) {
  std::error_code ec;
  fs::path want = fs::canonical(path, ec);
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    if (fs::read_symlink(fd.path(), lec) == want) return true;
  }
  return false;
}

// From the moment the conversion opens the database until it is told to stop (at most for a few
// seconds), sets an eighth of the tiles to a new version in each transaction, commits it and copies
// the log into the file as far as the readers allow (WAL mode). A transaction that cannot have the
// database is rolled back and tried again. Keeps which tiles each committed version set.
class Writer {
 public:
  Writer(const Kind& k, const std::string& path, uint32_t seed)
      : thread_([this, &k, path, seed] { write(k, path, seed); }) {}
  ~Writer() { stop(); }

  // Stops the writer; the tiles of committed version v are versions[v - 1].
  const std::vector<std::vector<uint32_t>>& stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    return versions_;
  }

 private:
  void write(const Kind& k, const std::string& path, uint32_t seed) {
    auto opened = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!stopping_ && !fileopenhere(path) && std::chrono::steady_clock::now() < opened) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return;
    sqlite3_busy_timeout(db, 20);
    std::mt19937 rng(seed);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      std::vector<uint32_t> tiles;
      for (uint32_t i = 0; i < TILES; i++) {
        if (rng() % 8 == 0) tiles.push_back(i);
      }
      int v = static_cast<int>(versions_.size()) + 1;
      bool written = sqlite3_exec(db, "begin", nullptr, nullptr, nullptr) == SQLITE_OK &&
                     setversion(k, db, v, tiles);
      if (written && sqlite3_exec(db, "commit", nullptr, nullptr, nullptr) == SQLITE_OK) {
        versions_.push_back(tiles);
        sqlite3_exec(db, "pragma wal_checkpoint(passive)", nullptr, nullptr, nullptr);
      } else {
        sqlite3_exec(db, "rollback", nullptr, nullptr, nullptr);
      }
    }
    sqlite3_close(db);
  }

  std::atomic<bool> stopping_{false};
  std::vector<std::vector<uint32_t>> versions_;
  std::thread thread_;
};

int32_t convert(const Kind& k, const std::string& path, std::string& out) {
  testing::internal::CaptureStdout();
  ConvertOutcome r = k.mbtiles ? mbtconvert(run.options, run.log, path, {})
                               : sqlconvert(run.options, run.log, path, {});
  out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(r.fault()) << r.fault().message;
  return resultnumber(r.result());
}

// The version of every tile of the map, in tile order; -1 for a tile missing, misplaced or
// malformed.
std::vector<int> mapversions(const Kind& k, const std::string& base) {
  ParsedMap m = parsegemf(base);
  std::vector<int> v(TILES, -1);
  for (uint32_t i = 0; i < TILES; i++) {
    auto at = m.firsttile.find({LEVEL, tilex(i), Y0 + i % SIDE});
    if (at == m.firsttile.end()) continue;
    const Bytes& bytes = at->second;
    std::string text(bytes.begin(),
                     bytes.begin() + static_cast<long>(std::min<size_t>(bytes.size(), 40)));
    int n = -1;
    unsigned sx = 0, sy = 0;
    if (std::sscanf(text.c_str(), "v%d %u %u", &n, &sx, &sy) == 3 && sx == tilex(i) &&
        sy == tiley(k, i) && bytes.size() == std::strlen(text.c_str()) + IMAGE_BYTES) {
      v[i] = n;
    }
  }
  if (m.firsttile.size() != TILES) v.assign(TILES, -1);
  return v;
}

// The number of commits after which the database, starting from the versions in state, held exactly
// the map's versions, or -1 when it never did: a map of no single version of the database.
int versionafter(std::vector<int> state, const std::vector<std::vector<uint32_t>>& commits,
                 const std::vector<int>& map) {
  for (size_t c = 0;; c++) {
    if (state == map) return static_cast<int>(c);
    if (c == commits.size()) return -1;
    for (uint32_t i : commits[c]) state[i] = static_cast<int>(c + 1);
  }
}

class ConcurrentWriter : public ::testing::Test {
 protected:
  void SetUp() override { run.reset(); }
  void TearDown() override { run.reset(); }
  TempDir dir;
};

// A writer that starts at various moments of the conversion and commits new versions of every
// tile, as often as it can: every conversion succeeds with all tiles of one version; a WAL database
// gets its files back as the writer leaves them, and the database is never written by the reader.
TEST_F(ConcurrentWriter, EachConversionReadsOneVersion) {
  const int rounds = SANITIZED ? 4 : 8;
  for (const Kind* k : {&SQLITEDB, &MBTILES}) {
    for (const char* journal : {"wal", "delete"}) {
      std::string path = dir / (std::string(k->name) + journal + ".db");
      makedb(*k, path, journal);
      // The versions of the tiles in the database, and the commits each conversion saw.
      std::vector<int> state(TILES, 0);
      std::vector<std::vector<uint32_t>> all;
      std::set<int> seen;
      for (int round = 0; round < rounds; round++) {
        LogCapture log(run.log);
        Writer writer(*k, path, static_cast<uint32_t>(round));
        std::string out;
        int32_t result = convert(*k, path, out);
        const std::vector<std::vector<uint32_t>>& commits = writer.stop();
        ASSERT_EQ(result, 0) << k->name << " " << journal << " round " << round << "\n"
                             << out << log.text();
        // Each round's writer numbers its versions from 1; state holds the numbers stored.
        int base = static_cast<int>(all.size());
        std::vector<int> map = mapversions(*k, dir / (std::string(k->name) + journal));
        int after = versionafter(state, commits, map);
        EXPECT_GE(after, 0) << k->name << " " << journal << " round " << round << ": "
                            << commits.size() << " commits";
        seen.insert(base + after);
        for (size_t c = 0; c < commits.size(); c++) {
          for (uint32_t i : commits[c]) state[i] = static_cast<int>(c + 1);
        }
        all.insert(all.end(), commits.begin(), commits.end());
      }
      // The writer did write meanwhile, and the conversions saw it.
      EXPECT_GT(all.size(), 0u) << k->name << " " << journal;
      EXPECT_GT(seen.size(), 1u) << k->name << " " << journal;
      // With every connection closed, SQLite has removed the WAL database's -wal and -shm files.
      EXPECT_FALSE(exists(path + "-wal")) << k->name << " " << journal;
      EXPECT_FALSE(exists(path + "-shm")) << k->name << " " << journal;
    }
  }
}

// A writer that holds the database for longer than the reader waits: said on the log, and the
// database is not read.
TEST_F(ConcurrentWriter, AWriterThatHoldsTheDatabaseIsSaidSo) {
  std::string path = dir / "held.sqlitedb";
  makedb(SQLITEDB, path, "delete");
  TestDb writer(path);
  writer.exec("begin exclusive");
  LogCapture log(run.log);
  TileDatabase t;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(tiledbopen(t, path.c_str(), run.log, 200));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
  EXPECT_EQ(t.db, nullptr);
  EXPECT_EQ(log.text(), "FH:database " + path +
                            " is locked by a writer: no version of it could be read in 200 ms "
                            "(database is locked)\n");
  writer.exec("commit");
  EXPECT_TRUE(tiledbopen(t, path.c_str(), run.log, 200));
}

// A WAL database on a folder that cannot be written (read-only media) is read as it stands, without
// a word and without files beside it.
TEST_F(ConcurrentWriter, AWalDatabaseInAReadOnlyFolder) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes any folder";
  std::string sub = dir / "ro";
  fs::create_directories(sub);
  std::string path = sub + "/w.sqlitedb";
  makedb(SQLITEDB, path, "wal");
  ASSERT_FALSE(exists(path + "-wal"));
  fs::permissions(sub, fs::perms::owner_read | fs::perms::owner_exec);
  TileDatabase t;
  LogCapture log(run.log);
  EXPECT_TRUE(sqlitedbopen(t, path.c_str(), run.log));
  LevelPlan plan{};
  plan[LEVEL] = true;
  TileGrid g = buildsqlitedbgrid(run.console, t, plan, ConvertHooks{});
  tiledbclose(t);
  fs::permissions(sub, fs::perms::owner_all);
  ASSERT_TRUE(g);
  EXPECT_EQ(g.tiles[LEVEL].count, SIDE * SIDE);
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(filesin(sub), (std::set<std::string>{"w.sqlitedb"}));
}

}  // namespace
