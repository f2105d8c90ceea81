// Benchmark of the tile database conversion against its floor.
//
// Usage: sqlconvert_bench [scratch folder] [runs]
//
// Makes once (and reuses) a Locus database of about 200 000 tiles of 5-20 KB of random bytes on
// GEMF levels 10..16, inserted in row order (y outer), with an empty block in every level so that
// the range builder has something to cut. Then, for a few runs, it measures
//   scan:     one "select *" over the tiles table reading every image (the least any conversion
//             must read),
//   convert:  sqlconvert() in-process on the database (log discarded),
//   cp:       copying the converted map's files with cp (the least any conversion must write),
// and prints the medians and convert / (scan + cp). It also times the two grid scans alone with
// the literal and the length-only statement.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/gemf_layout.h"
#include "core/options.h"
#include "tiledatabase/sqlconvert.h"
#include "tiledatabase/tiledb_reader.h"
#include "tiledatabase/tilescan.h"

namespace {

namespace fs = std::filesystem;

constexpr int FIRST_LEVEL = 10;
constexpr int LAST_LEVEL = 16;
constexpr uint32_t TOP_WIDTH = 420;   // level 16 is 420 x 420 tiles, each lower level a quarter
constexpr uint32_t TOP_HEIGHT = 420;
constexpr uint32_t MIN_TILE = 5 * 1024;
constexpr uint32_t MAX_TILE = 20 * 1024;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

bool check(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
  std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
  return false;
}

// The database, made when it is not there yet (under a temporary name, so that an interrupted
// run is not taken for a finished one).
bool makedatabase(const std::string& path) {
  if (fs::exists(path)) return true;
  std::string part = path + ".part";
  fs::remove(part);
  std::printf("making %s (once) ...\n", path.c_str());
  std::fflush(stdout);
  double t0 = now();
  sqlite3* db = nullptr;
  if (!check(sqlite3_open(part.c_str(), &db), db, "open")) return false;
  const char* schema =
      "pragma journal_mode=off; pragma synchronous=off;"
      "create table tiles (x int, y int, z int, s int, image blob, primary key (x, y, z, s));"
      "create table info (minzoom, maxzoom, a, b, c, provider);"
      "insert into info values (10, 16, 0, 0, 0, 'BenchProvider');"
      "begin;";
  if (!check(sqlite3_exec(db, schema, nullptr, nullptr, nullptr), db, "schema")) return false;
  sqlite3_stmt* ins = nullptr;
  if (!check(sqlite3_prepare_v2(db, "insert into tiles values (?1, ?2, ?3, 0, ?4)", -1, &ins, nullptr),
             db, "prepare")) {
    return false;
  }
  Rng rng{0x9E3779B97F4A7C15ull};
  std::vector<uint8_t> buf(MAX_TILE);
  uint64_t count = 0, bytes = 0;
  for (int level = LAST_LEVEL; level >= FIRST_LEVEL; level--) {
    uint32_t shift = static_cast<uint32_t>(LAST_LEVEL - level);
    uint32_t w = std::max(1u, TOP_WIDTH >> shift), h = std::max(1u, TOP_HEIGHT >> shift);
    uint32_t x0 = 1000u >> shift, y0 = 3000u >> shift;
    for (uint32_t y = y0; y < y0 + h; y++) {
      for (uint32_t x = x0; x < x0 + w; x++) {
        // An empty block in the upper right quarter and a few scattered holes.
        bool block = x - x0 > w / 2 && y - y0 < h / 4;
        if (block || rng.next() % 50 == 0) continue;
        uint32_t len = MIN_TILE + static_cast<uint32_t>(rng.next() % (MAX_TILE - MIN_TILE + 1));
        for (uint32_t i = 0; i < len; i += 8) {
          uint64_t v = rng.next();
          std::memcpy(buf.data() + i, &v, std::min<uint32_t>(8, len - i));
        }
        sqlite3_bind_int(ins, 1, static_cast<int>(x));
        sqlite3_bind_int(ins, 2, static_cast<int>(y));
        sqlite3_bind_int(ins, 3, 17 - level);
        sqlite3_bind_blob(ins, 4, buf.data(), static_cast<int>(len), SQLITE_STATIC);
        if (!check(sqlite3_step(ins), db, "insert")) return false;
        sqlite3_reset(ins);
        count++;
        bytes += len;
      }
    }
  }
  sqlite3_finalize(ins);
  if (!check(sqlite3_exec(db, "commit", nullptr, nullptr, nullptr), db, "commit")) return false;
  sqlite3_close(db);
  fs::rename(part, path);
  std::printf("made %llu tiles, %.2f GB of images, in %.0f s\n", (unsigned long long)count,
              static_cast<double>(bytes) / 1e9, now() - t0);
  return true;
}

// One "select *" reading every image, as fast as SQLite can: the file mapped for reading.
double timescan(const std::string& path, uint64_t& total) {
  double t0 = now();
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_exec(db, "pragma mmap_size=1099511627776", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "select * from tiles", -1, &s, nullptr);
  total = 0;
  while (sqlite3_step(s) == SQLITE_ROW) {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s, 4));
    int n = sqlite3_column_bytes(s, 4);
    if (p != nullptr && n > 0) total += static_cast<uint64_t>(n) + p[n - 1];
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return now() - t0;
}

std::vector<std::string> mapfiles(const std::string& base) {
  std::vector<std::string> files;
  for (int n = 0; n < 8; n++) {
    std::string f = base + (n == 0 ? ".gemf" : ".gemf-" + std::to_string(n));
    if (!fs::exists(f)) break;
    files.push_back(f);
  }
  return files;
}

// Writes still being flushed from an earlier step would slow the next one down: every timed step
// starts from a clean page cache (the database's pages stay cached).
void settle() { sync(); }

double timeconvert(const std::string& path, uint64_t& size) {
  // The earlier run's map is removed first, as the copy's target is, so that neither pays for
  // dropping an old file's pages.
  for (const auto& f : mapfiles(path.substr(0, path.rfind('.')))) fs::remove(f);
  settle();
  const char* argv[] = {"Mapmeld", path.c_str(), "-p"};
  parseswitches(3, argv);
  logfile = nullptr;
  char namebuf[400];
  std::snprintf(namebuf, sizeof namebuf, "%s", path.c_str());
  double t0 = now();
  int32_t rc = sqlconvert(namebuf);
  double t = now() - t0;
  if (rc != 0) {
    std::fprintf(stderr, "sqlconvert failed: %d\n", rc);
    std::exit(1);
  }
  size = 0;
  for (const auto& f : mapfiles(path.substr(0, path.rfind('.')))) size += fs::file_size(f);
  return t;
}

double timecp(const std::string& base, const std::string& copydir) {
  fs::remove_all(copydir);
  fs::create_directories(copydir);
  std::string cmd = "cp";
  for (const auto& f : mapfiles(base)) cmd += " '" + f + "'";
  cmd += " '" + copydir + "/'";
  settle();
  double t0 = now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cp failed\n");
  double t = now() - t0;
  fs::remove_all(copydir);
  return t;
}

// fillhdr's two passes alone, with the literal or the narrow statement.
double timegrid(const std::string& path, bool narrow) {
  const char* argv[] = {"Mapmeld", path.c_str()};
  parseswitches(2, argv);
  logfile = nullptr;
  tilescannarrow = narrow;
  MapHeader templ;
  templ.block.reset(new uint8_t[GRID_INDEXOFS]());
  templ.size = GRID_INDEXOFS;
  for (uint32_t g = 0; g < GRID_LEVELS; g++) {
    TileRange r{};
    r.zoom = LEVEL_NO_TILES;
    putrange(templ.block.get(), g, r);
  }
  double t0 = now();
  tiledbopen(path.c_str());
  MapHeader grid = fillhdr(std::move(templ));
  tiledbclose(tiledb);
  double t = now() - t0;
  tilescannarrow = true;
  if (!grid) std::fprintf(stderr, "fillhdr failed\n");
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "/work/main/scratch";
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  fs::create_directories(dir);
  std::string db = dir + "/sqlconvert_bench.sqlitedb";
  std::string base = dir + "/sqlconvert_bench";
  if (!makedatabase(db)) return 1;

  uint64_t total = 0, mapsize = 0;
  timescan(db, total);  // warm the page cache
  std::vector<double> scan, conv, cp, gridlit, gridnarrow;
  for (int r = 0; r < runs; r++) {
    scan.push_back(timescan(db, total));
    conv.push_back(timeconvert(db, mapsize));
    cp.push_back(timecp(base, dir + "/sqlconvert_bench_copy"));
    gridlit.push_back(timegrid(db, false));
    gridnarrow.push_back(timegrid(db, true));
  }
  double floor = median(scan) + median(cp);
  std::printf("database %.2f GB, converted map %.2f GB, %d runs (medians)\n",
              static_cast<double>(fs::file_size(db)) / 1e9, static_cast<double>(mapsize) / 1e9,
              runs);
  std::printf("  scan (select *, every image)   %7.2f s\n", median(scan));
  std::printf("  cp of the converted map         %7.2f s\n", median(cp));
  std::printf("  floor (scan + cp)               %7.2f s\n", floor);
  std::printf("  sqlconvert                      %7.2f s   ratio %.2f (target <= 2)\n",
              median(conv), median(conv) / floor);
  std::printf("  grid scans, literal statement   %7.2f s\n", median(gridlit));
  std::printf("  grid scans, length-only         %7.2f s\n", median(gridnarrow));
  return 0;
}
