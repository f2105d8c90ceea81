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
// the full-row and the length-only statement.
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

#include "bench/benchdata.h"
#include "core/format/gemf_layout.h"
#include "core/run/options.h"
#include "tests/support/settings.h"
#include "tiledatabase/sqlconvert.h"
#include "tiledatabase/tiledb_reader.h"
#include "tiledatabase/tilescan.h"

using namespace gemftools;

namespace {

// The settings and the log of the runs in this file, as a program owns them.
TestRun run;

namespace fs = std::filesystem;
using bench::mapfiles;
using bench::median;
using bench::now;

// Writes still being flushed from an earlier step would slow the next one down: every timed step
// starts from a clean page cache (the database's pages stay cached).
void settle() { sync(); }

double timeconvert(const std::string& path, uint64_t& size) {
  // The earlier run's map is removed first, as the copy's target is, so that neither pays for
  // dropping an old file's pages.
  for (const auto& f : mapfiles(path.substr(0, path.rfind('.')))) fs::remove(f);
  settle();
  const char* argv[] = {"Mapmeld", path.c_str(), "-p"};
  run.parse(3, argv);
  run.log.quiet();
  double t0 = now();
  ConvertOutcome made = sqlconvert(run.options, run.log, path, ConvertHooks{});
  double t = now() - t0;
  int32_t rc = resultnumber(made.result());
  if (!made.written()) {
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

// buildsqlitedbgrid's two passes alone, with the full-row or the narrow statement.
double timegrid(const std::string& path, bool narrow) {
  const char* argv[] = {"Mapmeld", path.c_str()};
  run.parse(2, argv);
  run.log.quiet();
  ConvertHooks hooks;
  hooks.narrowscan = narrow;
  LevelPlan plan{};
  for (uint32_t g = 0; g < TILEDB_LEVELS; g++) plan[g] = true;
  double t0 = now();
  TileDatabase db;
  sqlitedbopen(db, path.c_str(), run.log);
  TileGrid grid = buildsqlitedbgrid(run.console, db, plan, hooks);
  tiledbclose(db);
  double t = now() - t0;
  if (!grid) std::fprintf(stderr, "buildsqlitedbgrid failed\n");
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : BENCH_SCRATCH;
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  fs::create_directories(dir);
  std::string db = dir + "/sqlconvert_bench.sqlitedb";
  std::string base = dir + "/sqlconvert_bench";
  if (!bench::makedatabase(db)) return 1;

  uint64_t total = 0, mapsize = 0;
  bench::blobscan(db, total);  // warm the page cache
  std::vector<double> scan, conv, cp, gridlit, gridnarrow;
  for (int r = 0; r < runs; r++) {
    scan.push_back(bench::blobscan(db, total));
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
  std::printf("  grid scans, full-row statement  %7.2f s\n", median(gridlit));
  std::printf("  grid scans, length-only         %7.2f s\n", median(gridnarrow));
  return 0;
}
