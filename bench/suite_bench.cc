// The end-to-end benchmark suite: every job of the programs against the floor set by the machine
// (cat, cp, one SQLite scan) or against another program doing the same work, and the peak memory
// of every job against what it must hold.
//
// Usage: suite_bench [--scratch DIR] [--runs N] [--only WORD]
//   DIR   where the inputs are made once and reused (default scratch/ beside the sources), and
//         where the jobs write; about 22 GB must be free there.
//   N     timed runs of each job and of its floor (default 5).
//   WORD  runs only the jobs whose key contains it (mapsift, rerange, meld1, sqlconvert,
//         mbtconvert, meldall, gemf-abd, gemf-sqlitedb, gemf-many, gemf-convert-a-mbtiles,
//         gemf-convert-a-pmtiles, gemf-convert-d-pmtiles, gemf-convert-d-gemf, gemf-verify,
//         gemf-select, gemf-overviews, gemf-blend, makeranges, lookup, sparse; gemf runs every
//         gemf job, gemf-convert the four conversions).
//
// Inputs (names in DIR): A mapsift_bench.gemf (about 1.28 GB, 100,000 tiles of 5-20 KB, zoom
// 10-16, one position in ten empty); B suite_overlap.gemf (overlaps A on zoom 13-15, an empty
// block in every range); D sqlconvert_bench.sqlitedb (about 200,000 tiles, 2.7 GB); M
// mbtconvert_bench.mbtiles (the same tiles as an MBTiles database, about 2.5 GB, with a unique
// index on the position as GDAL writes it) and N mbtconvert_noindex.mbtiles (the same without
// index), both made only when their job runs; R suite_ranges.gemf (2,000 ranges of 8 x 8 small
// tiles) and O suite_onerange.gemf (the same number of positions in one range); x and y
// suite_pair_x.sqlitedb and suite_pair_y.sqlitedb (0.55 GB each, y over the east half of x and as
// much beyond); many_base.gemf and many_detail0..298.gemf (a base map and 299 overlapping city
// maps, 80 MB in all) and many_one.gemf (their combination, made once: one input of the same
// tiles).
//
// The method: a job and its floor run in pairs, the first of a pair changing from run to run
// (job, floor, floor, job, ...; three steps run in the order a b c, then c b a). Every timed step
// starts after sync(), so that pages written before it are not flushed on its time, and ends when
// its own output is on the disk: the fsync of every file it wrote is inside its time, for the job
// and the floor alike. The table shows the median times, the median of the pairs' ratios with the
// least and greatest of them, the ratio of the medians to the programs' exit (the suite's earlier
// method, without the fsync) and each job's user + system time. Each job reads its inputs just
// before its runs (warm cache).
//
// The program also serves as the child of the in-process jobs:
//   suite_bench --child-sqlconvert DB [--nommap]   sqlconvert() of the database, log off
//   suite_bench --child-sqlconvert-with DB ROUNDS DENSITY   the same with those settings
//   suite_bench --child-rerange MAP                gemfrerange() of the map, log off
//   suite_bench --child-scan DB                    one "select *" over every image blob
//   suite_bench --child-mbtconvert DB              mbtconvert() of the MBTiles database, log off
//   suite_bench --child-scan-mbtiles DB            one "select tile_data" over every image blob
//   suite_bench --child-lookup MAP                 per-position findtile, readtile and gettile
//   suite_bench --child-combine OUT IN...          combinetilesets() of the inputs into OUT, the
//                                                  engine of gemf combine (for the gemf jobs when
//                                                  the gemf command is not built)
//   suite_bench --child-overview-floor IN MADE     the overview job's floor: for every PNG tile
//                                                  of MADE that IN lacks, its four children
//                                                  decoded and it encoded, straight through
//                                                  libspng on one thread; prints the seconds
//   suite_bench --child-blend-floor BASE OVER MADE the blending job's floor: for every tile of
//                                                  MADE that is neither BASE's nor OVER's, those
//                                                  two decoded and it encoded, the same way
#include <spng.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/benchdata.h"
#include "combiner/gemfrerange.h"
#include "combiner/inputs.h"
#include "combiner/merge.h"
#include "core/files/blobset.h"
#include "core/files/names.h"
#include "core/format/header_reader.h"
#include "core/format/readtile.h"
#include "core/run/options.h"
#include "engine/combine.h"
#include "engine/convert.h"
#include "imaging/image.h"
#include "programs/meldsift_console.h"
#include "tests/support/settings.h"
#include "tiledatabase/mbtconvert.h"
#include "tiledatabase/mbtiles_reader.h"
#include "tiledatabase/sqlconvert.h"
#include "tiledatabase/tiledb_reader.h"

using namespace gemftools;

namespace {

// The settings and the log of the runs in this file, as a program owns them.
TestRun inproc;

namespace fs = std::filesystem;
using bench::ChildRun;
using bench::median;

constexpr double MB = 1024.0 * 1024.0;

void quietoptions() {
  const char* argv[] = {"suite", "-p", "-l-"};
  inproc.parse(3, argv);
  inproc.log.quiet();
}

// ---- Children ---------------------------------------------------------------------------------

int childsqlconvert(const std::string& db, bool nommap) {
  // Without a memory map SQLite reads each page through its own cache: no file pages counted in
  // the process's resident size, at the price of one more copy per page.
  if (nommap) sqlite3_config(SQLITE_CONFIG_MMAP_SIZE, sqlite3_int64{0}, sqlite3_int64{0});
  quietoptions();
  ConvertOutcome made = sqlconvert(inproc.options, inproc.log, db, ConvertHooks{});
  return made.fault() ? RunEnd(made.fault()).status() : resultnumber(made.result());
}

int childmbtconvert(const std::string& db) {
  quietoptions();
  ConvertOutcome made = mbtconvert(inproc.options, inproc.log, db, ConvertHooks{});
  return made.fault() ? RunEnd(made.fault()).status() : resultnumber(made.result());
}

// sqlconvert() with rounds and density other than the defaults.
int childsqlconvertwith(const std::string& db, const char* rounds, const char* density) {
  quietoptions();
  inproc.options.rounds = std::atoi(rounds);
  inproc.options.density = std::atoi(density);
  ConvertOutcome made = sqlconvert(inproc.options, inproc.log, db, ConvertHooks{});
  return made.fault() ? RunEnd(made.fault()).status() : resultnumber(made.result());
}

int childrerange(const std::string& map) {
  quietoptions();
  ConvertOutcome made = gemfrerange(inproc.options, inproc.log, map, SPLIT_LIMIT);
  return made.fault() ? RunEnd(made.fault()).status() : resultnumber(made.result());
}

int childscan(const std::string& db, bool mbtiles) {
  uint64_t total = 0;
  if (mbtiles) {
    bench::blobscan(db, total, bench::MBTILES_BLOB_SCAN, 0);
  } else {
    bench::blobscan(db, total);
  }
  std::printf("%llu\n", static_cast<unsigned long long>(total));
  return total != 0 ? 0 : 1;
}

// Visits every position of every range of a header-layout block, in index order.
template <class Visit>
void eachposition(std::span<const TileRange> ranges, Visit&& visit) {
  for (const TileRange& r : ranges) {
    if (r.max_x < r.min_x || r.max_y < r.min_y) continue;
    for (uint32_t x = r.min_x;; x++) {
      for (uint32_t y = r.min_y;; y++) {
        visit(r.zoom, x, y);
        if (y == r.max_y) break;
      }
      if (x == r.max_x) break;
    }
  }
}

// Best of `reps` passes, in seconds.
template <class Pass>
double best(int reps, Pass&& pass) {
  double b = 1e30;
  for (int i = 0; i < reps; i++) {
    double t0 = bench::now();
    pass();
    b = std::min(b, bench::now() - t0);
  }
  return b;
}

// The per-position cost of the three lookups the combiner makes: findtile (the index alone),
// readtile (index and bytes, from the page cache) and gettile (the merge table's pick, then
// readtile), each over every position of the map.
int childlookup(const std::string& map) {
  quietoptions();
  auto in = std::make_unique<CombineInputs>();
  MergeTables tables;
  if (in->insets[0].open(map, inproc.log) == 0) return 1;
  HeaderRead read = readheader(in->insets[0], inproc.options.apptext);
  if (!read) return 1;
  in->inhdrs[0] = std::move(read.header);
  Fault fault;
  in->ninputs = 1;
  const MapHeader& hdr = in->inhdrs[0];
  std::vector<TileRange> ranges;
  for (uint32_t i = 0; i < hdr.nranges(); i++) ranges.push_back(hdr.range(i));
  uint64_t positions = 0, tiles = 0, sink = 0;
  eachposition(ranges, [&](uint32_t, uint32_t, uint32_t) { positions++; });
  Blob tile;
  double tfind = best(20, [&] {
    eachposition(ranges, [&](uint32_t z, uint32_t x, uint32_t y) {
      sink += findtile(hdr, z, x, y).entrypos();
    });
  });
  double tread = best(3, [&] {
    tiles = 0;
    eachposition(ranges, [&](uint32_t z, uint32_t x, uint32_t y) {
      uint32_t n = readtile(in->insets[0], hdr, z, x, y, tile, fault);
      tiles += n != 0;
      sink += n;
    });
  });
  if (fault || Combine(inproc.log, *in, tables, 8)) return 1;
  std::vector<TileRange> live;
  for (uint32_t z = 0; z < ZOOM_LEVELS; z++) {
    if (tables.zoomcount[z] == 0 || !tables.zoomtable[z]) continue;
    for (const MergeEntry& e : tables.zoomtable[z]->entries) {
      if (!e.live()) continue;
      live.push_back(TileRange{z, e.min_x, e.max_x, e.min_y, e.max_y, e.tiles, 0});
    }
  }
  uint64_t livepositions = 0;
  eachposition(live, [&](uint32_t, uint32_t, uint32_t) { livepositions++; });
  double tget = best(3, [&] {
    eachposition(live, [&](uint32_t z, uint32_t x, uint32_t y) {
      sink +=
          static_cast<uint32_t>(gettile(*in, tables, static_cast<int32_t>(z), x, y, tile, fault));
    });
  });
  if (fault) return 1;
  std::printf(
      "ranges %u positions %llu tiles %llu findtile %.9f readtile %.9f live %zu %llu gettile %.9f "
      "sink %llu\n",
      hdr.nranges(), static_cast<unsigned long long>(positions),
      static_cast<unsigned long long>(tiles), tfind / static_cast<double>(positions),
      tread / static_cast<double>(positions), live.size(),
      static_cast<unsigned long long>(livepositions), tget / static_cast<double>(livepositions),
      static_cast<unsigned long long>(sink));
  return 0;
}

// ---- Inputs -----------------------------------------------------------------------------------

// B: overlaps A on zoom 13 to 15, shifted by half a range, with the upper half of its right half
// empty, so that the re-ranging has an area to cut.
bench::GemfSpec overlapmap() {
  bench::GemfSpec s;
  s.provider = "BenchOverlap";
  s.salt = 7;
  s.ranges = {
      {13, 4060, 4179, 2450, 2549}, {14, 8075, 8224, 4875, 5024}, {15, 16100, 16249, 9700, 9849}};
  std::vector<bench::Rect> rs = s.ranges;
  s.absent = [rs](uint32_t zoom, uint32_t x, uint32_t y) {
    for (const auto& r : rs) {
      if (r.zoom != zoom || x < r.min_x || x > r.max_x || y < r.min_y || y > r.max_y) continue;
      return x - r.min_x > (r.max_x - r.min_x) / 2 && y - r.min_y < (r.max_y - r.min_y) / 2;
    }
    return false;
  };
  return s;
}

// R: 2,000 ranges of 8 x 8 on a lattice of step 16, too far apart for the merge to join any two.
bench::GemfSpec manyranges() {
  bench::GemfSpec s;
  s.provider = "BenchRanges";
  s.salt = 11;
  s.mintile = 200;
  s.maxtile = 2000;
  for (uint32_t i = 0; i < 50; i++) {
    for (uint32_t j = 0; j < 40; j++) {
      uint32_t x = 1000 + 16 * i, y = 2000 + 16 * j;
      s.ranges.push_back({14, x, x + 7, y, y + 7});
    }
  }
  return s;
}

// O: the same 128,000 positions and tile sizes in one range.
bench::GemfSpec onerange() {
  bench::GemfSpec s = manyranges();
  s.provider = "BenchOneRange";
  s.ranges = {{14, 1000, 1319, 2000, 2399}};
  return s;
}

// ---- Expected memory --------------------------------------------------------------------------

struct MapInfo {
  bool ok = false;
  uint64_t hdrmem = 0;  // the MapHeader block: 16 + 32 R + 12 T
  uint64_t image = 0;   // the header image of the map as written: 24 + L + 32 R + 12 T
  uint64_t ntiles = 0;
  uint64_t nranges = 0;
  uint64_t maxtile = 0;
  uint64_t bytes = 0;  // all its files
};

MapInfo mapinfo(const std::string& base) {
  MapInfo m;
  SplitReader set;
  if (set.open(splitfilename(base, 0), inproc.log) == 0) return m;
  HeaderRead read = readheader(set, inproc.options.apptext);
  if (!read) return m;
  const MapHeader& h = read.header;
  m.ok = true;
  m.hdrmem = h.size;
  m.image = h.size + 8 + read.provider.size();
  m.ntiles = h.ntiles();
  m.nranges = h.nranges();
  const uint8_t* e = h.at(h.head().indexofs);
  for (uint64_t k = 0; k < m.ntiles; k++)
    m.maxtile = std::max<uint64_t>(m.maxtile, loadentrylen(e + 12 * k));
  m.bytes = bench::filesbytes(bench::mapfiles(base));
  return m;
}

// Cells of the database's tile grid: the bounding box of every level's tiles (GEMF levels 0..19).
uint64_t databasecells(const std::string& db) {
  sqlite3* d = nullptr;
  uint64_t cells = 0;
  if (sqlite3_open_v2(db.c_str(), &d, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(d, "select z, min(x), max(x), min(y), max(y) from tiles group by z", -1, &s,
                       nullptr);
    while (s != nullptr && sqlite3_step(s) == SQLITE_ROW) {
      int64_t g = 17 - sqlite3_column_int64(s, 0);
      if (g < 0 || g > 19) continue;
      cells += uint64_t(sqlite3_column_int64(s, 2) - sqlite3_column_int64(s, 1) + 1) *
               uint64_t(sqlite3_column_int64(s, 4) - sqlite3_column_int64(s, 3) + 1);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(d);
  return cells;
}

// Cells of an MBTiles database's tile grid: the bounding box of every kept level's tiles.
uint64_t mbtilescells(const std::string& db) {
  sqlite3* d = nullptr;
  uint64_t cells = 0;
  if (sqlite3_open_v2(db.c_str(), &d, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(d,
                       "select zoom_level, min(tile_column), max(tile_column), min(tile_row), "
                       "max(tile_row) from tiles group by zoom_level",
                       -1, &s, nullptr);
    while (s != nullptr && sqlite3_step(s) == SQLITE_ROW) {
      int64_t z = sqlite3_column_int64(s, 0);
      if (z < 0 || z > MBTILES_TOP_ZOOM) continue;
      cells += uint64_t(sqlite3_column_int64(s, 2) - sqlite3_column_int64(s, 1) + 1) *
               uint64_t(sqlite3_column_int64(s, 4) - sqlite3_column_int64(s, 3) + 1);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(d);
  return cells;
}

// Re-ranging a GEMF map holds its header, the range builder's grid (a byte per position), the new
// table, the new header image and one tile.
uint64_t rerangefloor(const MapInfo& in, const MapInfo& out) {
  return in.hdrmem + in.ntiles + out.hdrmem + out.image + in.maxtile;
}

// Converting a database holds the tile grid (12 bytes per cell and its levels), the range
// builder's grid (a byte per cell), the new table, the new header image and one tile.
uint64_t convertfloor(uint64_t cells, const MapInfo& out) {
  return sizeof(TileGrid) + 13 * cells + out.hdrmem + out.image + out.maxtile;
}

// Combining holds the headers of all temporary maps, the merge tables (a record per range), the
// output's header image and one tile.
uint64_t combinefloor(const std::vector<MapInfo>& temps, const MapInfo& out) {
  uint64_t sum = out.image + out.maxtile;
  for (const auto& t : temps) sum += t.hdrmem + 32 * t.nranges;
  return sum;
}

// ---- The suite --------------------------------------------------------------------------------

struct Setup {
  std::string dir, mapmeld, mapsift, self, makeranges;
  std::string gemf;  // the gemf command when it is built; else the engine runs in --child-combine
  int runs = 5;
  std::string only;
  std::string a, b, db, mb, r, o;  // base names (no extension) of the inputs, db and mb files
  std::string mbnoindex;
  std::string px, py;  // the two overlapping sqlitedb databases
};

// One timed step: a program's run and then the fsync of every file it wrote, so that the time ends
// when its output is on the disk.
struct Timed {
  double seconds = 0;      // until the output was on the disk
  double exitseconds = 0;  // until the program exited: what the suite timed before
  ChildRun run;
};

struct Row {
  std::string job, floordesc, target;
  double jobt = 0, floort = 0;  // medians, each until its output was on the disk
  double ratio = 0;             // the median of the ratios of the runs' pairs
  double rmin = 0, rmax = 0;    // the least and the greatest of those ratios
  double oldratio = 0;          // median job / median floor, each until it exited (0: not shown)
  double cpu = -1;              // median user + system seconds of the job (negative: not measured)
  bool met = false;
  bool hastarget = true;
  std::string unit = "s";
};

struct MemRow {
  std::string job;
  uint64_t maxrss_kb = 0, anon_kb = 0, top_kb = 0, floor = 0;
  std::string note;
  uint64_t toplimit_mb = 0;  // a bound on the resident size as top shows it (0: none)
};

std::vector<Row> rows;
std::vector<MemRow> memrows;
std::vector<std::string> notes;

void settle() { sync(); }

// Runs the program after sync(); any exit but status 0 (or `accepted`, for a program whose status
// reports what it found) ends the suite.
ChildRun mustrun(const std::vector<std::string>& args, bool capture = false, int accepted = 0) {
  settle();
  ChildRun run = bench::runchild(args, capture);
  bool exited = WIFEXITED(run.status) && (run.ok || WEXITSTATUS(run.status) == accepted);
  if (!exited) {
    std::fprintf(stderr, "failed (status %d):", run.status);
    for (const auto& a : args) std::fprintf(stderr, " %s", a.c_str());
    std::fprintf(stderr, "\n");
    std::exit(1);
  }
  return run;
}

// The files of the outputs named: a file of that name, else the files of the map of that base.
std::vector<std::string> filesof(const std::vector<std::string>& outputs) {
  std::vector<std::string> files;
  for (const auto& o : outputs) {
    if (fs::is_regular_file(o)) {
      files.push_back(o);
    } else {
      for (const auto& f : bench::mapfiles(o)) files.push_back(f);
    }
  }
  return files;
}

// Runs the program (after sync(), so that what earlier steps wrote is not flushed on its time)
// and then writes the named outputs to the disk, within its time.
Timed timed(const std::vector<std::string>& args, const std::vector<std::string>& outputs,
            int accepted = 0) {
  Timed t;
  t.run = mustrun(args, false, accepted);
  t.exitseconds = t.run.seconds;
  std::vector<std::string> files = filesof(outputs);
  t.seconds = t.run.seconds + bench::syncfiles(files);
  return t;
}

// Runs the steps runs times: in the order given on even runs and in the reverse order on odd
// runs, so that in each pair of steps the one that goes first changes from run to run. Returns
// each step's timings, run by run.
std::vector<std::vector<Timed>> alternate(const Setup& s,
                                          const std::vector<std::function<Timed()>>& steps) {
  std::vector<std::vector<Timed>> t(steps.size());
  for (int i = 0; i < s.runs; i++) {
    for (size_t k = 0; k < steps.size(); k++) {
      size_t which = i % 2 == 0 ? k : steps.size() - 1 - k;
      t[which].push_back(steps[which]());
    }
  }
  return t;
}

// A word for sh -c: in single quotes, each single quote written as '\''.
std::string quoted(const std::string& text) {
  std::string q(1, '\'');
  for (char c : text) {
    if (c == '\'') {
      q.append("'\\''");
    } else {
      q.push_back(c);
    }
  }
  q.push_back('\'');
  return q;
}

// One step of a floor: a cp of a map's files into an empty folder (the cost of writing that many
// bytes once, reading them from the page cache), or one scan of the database's image blobs.
struct FloorStep {
  FloorStep(std::string b, bool m = false) : base(std::move(b)), mbtiles(m) {}
  std::string base;       // the map to copy; empty for the scan
  bool mbtiles = false;   // the scan is of an MBTiles database
  std::string scandb;     // which one (M or D when empty)
  bool readonly = false;  // cat of the map's files to /dev/null instead of a cp
};

// The steps run back to back in one shell, as a job's copies run back to back in one process, so
// that both accumulate the same amount of data waiting to be written out; the copies are then
// written to the disk within the time, as a job's outputs are, and removed afterwards.
Timed floorrun(const Setup& s, const std::vector<FloorStep>& steps) {
  std::string to = s.dir + "/suite_copy";
  fs::remove_all(to);
  std::string script;
  for (size_t i = 0; i < steps.size(); i++) {
    if (!script.empty()) script += " && ";
    if (steps[i].base.empty()) {
      script.append(quoted(s.self));
      if (steps[i].mbtiles) {
        script.append(" --child-scan-mbtiles ")
            .append(quoted(steps[i].scandb.empty() ? s.mb : steps[i].scandb));
      } else {
        script.append(" --child-scan ")
            .append(quoted(steps[i].scandb.empty() ? s.db : steps[i].scandb));
      }
      script.append(" >/dev/null");
      continue;
    }
    if (steps[i].readonly) {
      script.append("cat");
      for (const auto& f : filesof({steps[i].base})) script.append(" ").append(quoted(f));
      script.append(" >/dev/null");
      continue;
    }
    std::string dest = to + "/" + std::to_string(i);
    fs::create_directories(dest);
    script.append("cp");
    for (const auto& f : filesof({steps[i].base})) script.append(" ").append(quoted(f));
    script.append(" ").append(quoted(dest + "/"));
  }
  Timed t;
  t.run = mustrun({"sh", "-c", script});
  t.exitseconds = t.run.seconds;
  std::vector<std::string> copies;
  if (fs::exists(to)) {
    for (const auto& e : fs::recursive_directory_iterator(to)) {
      if (e.is_regular_file()) copies.push_back(e.path().string());
    }
  }
  t.seconds = t.run.seconds + bench::syncfiles(copies);
  fs::remove_all(to);
  return t;
}

Timed catfloor(const std::string& base) {
  std::vector<std::string> args = {"cat"};
  for (const auto& f : bench::mapfiles(base)) args.push_back(f);
  return timed(args, {});
}

// Reads a job's inputs into the page cache just before its runs. (This machine may hand pages that
// were not used for a minute or so back to its host, so the warming at the start of the suite
// would not last through it.)
void warm(const Setup& s, const std::vector<std::string>& bases, bool db) {
  for (const auto& b : bases) catfloor(b);
  if (db) mustrun({"cat", s.db});
}

void keepmem(MemRow& m, const ChildRun& run) {
  m.maxrss_kb = std::max(m.maxrss_kb, run.maxrss_kb);
  m.anon_kb = std::max(m.anon_kb, run.anon_kb);
  m.top_kb = std::max(m.top_kb, run.top_kb);
}

void keepmem(MemRow& m, const std::vector<Timed>& runs) {
  for (const Timed& t : runs) keepmem(m, t.run);
}

bool wanted(const Setup& s, const char* key) {
  return s.only.empty() || std::strstr(key, s.only.c_str()) != nullptr;
}

// A row of a job against its floor (or another job), run in pairs: the median of the pairs'
// ratios with their spread, beside the median times.
Row pairrow(const std::string& job, const std::vector<Timed>& jt, const std::vector<Timed>& ft,
            const std::string& floordesc) {
  Row r;
  r.job = job;
  r.floordesc = floordesc;
  std::vector<double> js, fs_, je, fe, ratios, cpu;
  for (size_t i = 0; i < jt.size() && i < ft.size(); i++) {
    js.push_back(jt[i].seconds);
    fs_.push_back(ft[i].seconds);
    je.push_back(jt[i].exitseconds);
    fe.push_back(ft[i].exitseconds);
    ratios.push_back(jt[i].seconds / ft[i].seconds);
    cpu.push_back(jt[i].run.cpu_seconds);
  }
  r.jobt = median(js);
  r.floort = median(fs_);
  r.ratio = median(ratios);
  r.rmin = ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
  r.rmax = ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end());
  r.oldratio = median(je) / median(fe);
  r.cpu = median(cpu);
  return r;
}

void addrow(const std::string& job, const std::vector<Timed>& jt, const std::vector<Timed>& ft,
            const std::string& floordesc, double limit) {
  Row r = pairrow(job, jt, ft, floordesc);
  char t[32];
  std::snprintf(t, sizeof t, "<= %.1fx", limit);
  r.target = t;
  r.met = r.ratio <= limit;
  rows.push_back(r);
}

void jobmapsift(const Setup& s) {
  MemRow m{"Mapsift A", 0, 0, 0, 0, "", 0};
  warm(s, {s.a}, false);
  auto t = alternate(s, {[&] {
                           return timed({s.mapsift, splitfilename(s.a, 0), "-p", "-l-"}, {});
                         },
                         [&] { return catfloor(s.a); }});
  keepmem(m, t[0]);
  MapInfo a = mapinfo(s.a);
  m.floor = a.hdrmem + a.maxtile;
  m.note = "header + one tile";
  addrow("Mapsift A", t[0], t[1], "cat A", 1.2);
  memrows.push_back(m);
}

void jobmeldone(const Setup& s) {
  MemRow m{"Mapmeld A", 0, 0, 0, 0, "", 0};
  std::string out = s.dir + "/suite_outA", temp = s.a + "@";
  warm(s, {s.a}, false);
  auto t = alternate(
      s, {[&] {
            bench::removemap(temp);
            bench::removemap(out);
            return timed({s.mapmeld, splitfilename(s.a, 0), "-p", "-l-", "-o" + out}, {temp, out});
          },
          [&] {
            return floorrun(s, {{s.a}, {s.a}});
          }});
  keepmem(m, t[0]);
  MapInfo a = mapinfo(s.a), tm = mapinfo(temp), o = mapinfo(out);
  for (const auto& w : {temp, out}) bench::removemap(w);
  m.floor = std::max(rerangefloor(a, tm), combinefloor({tm}, o));
  m.note = "max(re-range, combine)";
  addrow("Mapmeld A (re-range + combine)", t[0], t[1], "cp A, twice", 1.5);
  memrows.push_back(m);
}

// The re-ranging of A alone: one copy of its tiles, against one cp of its files.
void jobrerange(const Setup& s) {
  MemRow m{"gemfrerange A", 0, 0, 0, 0, "", 0};
  std::string temp = s.a + "@";
  warm(s, {s.a}, false);
  auto t = alternate(s, {[&] {
                           bench::removemap(temp);
                           return timed({s.self, "--child-rerange", splitfilename(s.a, 0)}, {temp});
                         },
                         [&] { return floorrun(s, {{s.a}}); }});
  keepmem(m, t[0]);
  MapInfo a = mapinfo(s.a), tm = mapinfo(temp);
  bench::removemap(temp);
  m.floor = rerangefloor(a, tm);
  m.note = "re-range";
  addrow("gemfrerange A (in-process)", t[0], t[1], "cp A", 1.5);
  memrows.push_back(m);
}

void jobsqlconvert(const Setup& s, uint64_t cells) {
  MemRow m{"sqlconvert D", 0, 0, 0, 0, "", 0};
  MemRow n{"sqlconvert D, SQLite map off", 0, 0, 0, 0, "", 0};
  std::string conv = s.db.substr(0, s.db.rfind('.'));
  warm(s, {}, true);
  // The floor copies the converted map: the one the step before it wrote.
  auto t = alternate(s, {[&] {
                           bench::removemap(conv);
                           return timed({s.self, "--child-sqlconvert", s.db}, {conv});
                         },
                         [&] {
                           bench::removemap(conv);
                           return timed({s.self, "--child-sqlconvert", s.db, "--nommap"}, {conv});
                         },
                         [&] {
                           return floorrun(s, {{""}, {conv}});
                         }});
  keepmem(m, t[0]);
  keepmem(n, t[1]);
  MapInfo c = mapinfo(conv);
  bench::removemap(conv);
  m.floor = n.floor = convertfloor(cells, c);
  m.note = n.note = "grid + table + image + tile";
  addrow("sqlconvert D (in-process)", t[0], t[2], "scan D + cp of output", 2.0);
  addrow("sqlconvert D, SQLite map off", t[1], t[2], "scan D + cp of output", 2.0);
  memrows.push_back(m);
  memrows.push_back(n);
}

// The MBTiles conversion of a database (M, or N without index): one scan of its blobs and a cp of
// the converted map is its floor, as for the sqlitedb conversion.
void jobmbtconvert(const Setup& s, const std::string& db, const char* name) {
  MemRow m{std::string("mbtconvert ") + name, 0, 0, 0, 0, "", 0};
  std::string conv = db.substr(0, db.rfind('.'));
  mustrun({"cat", db});
  FloorStep scan("", true);
  scan.scandb = db;
  auto t = alternate(s, {[&] {
                           bench::removemap(conv);
                           return timed({s.self, "--child-mbtconvert", db}, {conv});
                         },
                         [&] {
                           return floorrun(s, {scan, {conv}});
                         }});
  keepmem(m, t[0]);
  MapInfo c = mapinfo(conv);
  bench::removemap(conv);
  m.floor = convertfloor(mbtilescells(db), c);
  m.note = "grid + table + image + tile";
  addrow(m.job + " (in-process)", t[0], t[1], std::string("scan ") + name + " + cp of output", 2.0);
  memrows.push_back(m);
}

// Databases of any spread. Three tiles at opposite corners of levels 17 and 19: time and peak
// memory of the conversion. A million tiles in 200 clusters over a continent against a million
// tiles in one square per level: each conversion against its floor (one scan of the database and
// a cp of the converted map). Scattered clusters leave no empty rectangle of a fifth of a level's
// box, so both are converted with density 10 (every empty rectangle cut out) and 12 rounds.
void jobsparse(const Setup& s) {
  const std::string c17 = s.dir + "/spread_corners17.sqlitedb",
                    c19 = s.dir + "/spread_corners19.sqlitedb";
  const std::string clusters = s.dir + "/spread_clusters.sqlitedb",
                    block = s.dir + "/spread_block.sqlitedb";
  if (!bench::makespreaddatabase(c17, bench::Spread::CORNERS17) ||
      !bench::makespreaddatabase(c19, bench::Spread::CORNERS19) ||
      !bench::makespreaddatabase(clusters, bench::Spread::CLUSTERS) ||
      !bench::makespreaddatabase(block, bench::Spread::BLOCK)) {
    std::fprintf(stderr, "cannot make the spread databases in %s\n", s.dir.c_str());
    std::exit(1);
  }
  for (const auto& [db, what] :
       {std::pair{c17, "three corners of zoom 17"}, std::pair{c19, "three corners of zoom 19"}}) {
    std::vector<double> jt;
    MemRow m{std::string("sqlconvert, ") + what, 0, 0, 0, 0, "header + one tile", 0};
    std::string conv = db.substr(0, db.rfind('.'));
    for (int i = 0; i < s.runs; i++) {
      bench::removemap(conv);
      Timed run = timed({s.self, "--child-sqlconvert", db}, {conv});
      jt.push_back(run.seconds);
      keepmem(m, run.run);
    }
    char line[200];
    std::snprintf(line, sizeof line,
                  "sqlconvert, %s: median %.3f s, peak resident %.1f MB (targets: well under 1 s, "
                  "under 50 MB)",
                  what, median(jt), static_cast<double>(m.maxrss_kb) / 1024);
    notes.push_back(line);
    m.floor = 0;
    memrows.push_back(m);
    bench::removemap(conv);
  }
  for (const auto& [db, what] : {std::pair{clusters, "1M tiles in 200 clusters, -s10 -r12"},
                                 std::pair{block, "1M tiles in one square per level, -s10 -r12"}}) {
    MemRow m{std::string("sqlconvert, ") + what, 0, 0, 0, 0, "", 0};
    std::string conv = db.substr(0, db.rfind('.'));
    mustrun({"cat", db});
    FloorStep scan("");
    scan.scandb = db;
    auto t =
        alternate(s, {[&] {
                        bench::removemap(conv);
                        return timed({s.self, "--child-sqlconvert-with", db, "12", "10"}, {conv});
                      },
                      [&] {
                        return floorrun(s, {scan, {conv}});
                      }});
    keepmem(m, t[0]);
    MapInfo c = mapinfo(conv);
    // The scan's grid keeps 12 bytes per tile; the map has a slot per tile, or a few more.
    m.floor = c.image + c.maxtile + 12 * c.ntiles;
    m.note = "image + tile + 12 B per slot (the grid)";
    bench::removemap(conv);
    addrow(std::string("sqlconvert ") + what, t[0], t[1], "scan + cp of output", 2.0);
    memrows.push_back(m);
  }
  // The clusters are to convert at the block's ratio to its floor, within 2x.
  const double spread = rows[rows.size() - 2].ratio / rows.back().ratio;
  rows[rows.size() - 2].target = "<= 2x square's";
  rows[rows.size() - 2].met = spread <= 2.0;
  rows.back().target = "(reference)";
  rows.back().met = true;
  char line[200];
  std::snprintf(line, sizeof line,
                "sqlconvert, clusters against one square: %.2fx the square's ratio to its floor "
                "(target <= 2.0x): %s",
                spread, spread <= 2.0 ? "met" : "NOT met");
  notes.push_back(line);
}

// Mapmeld A B D: its arguments and the maps it writes (the two re-ranged maps, the converted
// database, the output).
struct MeldAll {
  std::vector<std::string> args;
  std::vector<std::string> writes;
  std::string out, ta, tb, conv;
};

MeldAll meldall(const Setup& s) {
  MeldAll m;
  m.out = s.dir + "/suite_outall";
  m.ta = s.a + "@";
  m.tb = s.b + "@";
  m.conv = s.db.substr(0, s.db.rfind('.'));
  m.args = {s.mapmeld, splitfilename(s.a, 0), splitfilename(s.b, 0), s.db, "-p",
            "-l-",     "-o" + m.out};
  m.writes = {m.ta, m.tb, m.conv, m.out};
  return m;
}

Timed runmeldall(const MeldAll& m) {
  for (const auto& b : m.writes) bench::removemap(b);
  return timed(m.args, m.writes);
}

void jobmeldall(const Setup& s, uint64_t cells) {
  MemRow m{"Mapmeld A B D", 0, 0, 0, 0, "", 0};
  MeldAll meld = meldall(s);
  warm(s, {s.a, s.b}, true);
  auto t =
      alternate(s, {[&] { return runmeldall(meld); },
                    [&] {
                      return floorrun(s, {{meld.ta}, {meld.tb}, {""}, {meld.conv}, {meld.out}});
                    }});
  keepmem(m, t[0]);
  MapInfo a = mapinfo(s.a), b = mapinfo(s.b), ia = mapinfo(meld.ta), ib = mapinfo(meld.tb),
          ic = mapinfo(meld.conv), o = mapinfo(meld.out);
  for (const auto& w : meld.writes) bench::removemap(w);
  m.floor = std::max({rerangefloor(a, ia), rerangefloor(b, ib), convertfloor(cells, ic),
                      combinefloor({ia, ib, ic}, o)});
  m.note = "max(re-ranges, conversion, combine)";
  char sizes[200];
  std::snprintf(sizes, sizeof sizes,
                "Mapmeld A B D wrote A@ %.2f GB, B@ %.2f GB, D.gemf %.2f GB, output %.2f GB",
                static_cast<double>(ia.bytes) / 1e9, static_cast<double>(ib.bytes) / 1e9,
                static_cast<double>(ic.bytes) / 1e9, static_cast<double>(o.bytes) / 1e9);
  notes.push_back(sizes);
  addrow("Mapmeld A B D", t[0], t[1], "cp A@ + cp B@ + scan D + cp D.gemf + cp output", 1.5);
  memrows.push_back(m);
}

// ---- gemf combine ---------------------------------------------------------------------------

// gemf combine of the inputs into out (replacing it), quiet: the gemf command when it is built,
// else this program driving the engine the command runs on.
std::vector<std::string> gemfcombine(const Setup& s, const std::vector<std::string>& inputs,
                                     const std::string& out) {
  std::vector<std::string> args;
  if (!s.gemf.empty()) {
    args = {s.gemf, "combine"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    for (const char* a : {"-o", out.c_str(), "-f", "-q"}) args.emplace_back(a);
  } else {
    args = {s.self, "--child-combine", out};
    args.insert(args.end(), inputs.begin(), inputs.end());
  }
  return args;
}

int childcombine(int argc, char** argv) {
  CombineSettings c;
  c.output = argv[2];
  for (int i = 3; i < argc; i++) c.inputs.emplace_back(argv[i]);
  c.replace = true;
  NoProgress progress;
  TileSetResult<CombineReport> r = combinetilesets(c, progress);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message.c_str());
    return 1;
  }
  return 0;
}

// Memory that a copy on every core may hold beside the plan: a tile per thread.
uint64_t threadtiles(uint64_t maxtile) {
  return maxtile * std::max(1u, std::thread::hardware_concurrency());
}

constexpr uint64_t GEMF_TOP_LIMIT_MB = 300;

// gemf combine A B D against Mapmeld A B D (which writes four maps where this writes one) and
// against its floor, one cp of its output's bytes and the scan of D; the three in turn.
void jobgemfabd(const Setup& s, uint64_t cells) {
  MemRow m{"gemf combine A B D", 0, 0, 0, 0, "", GEMF_TOP_LIMIT_MB};
  MeldAll meld = meldall(s);
  const std::string out = s.dir + "/suite_gemfall";
  const std::string outfile = out + ".gemf";
  warm(s, {s.a, s.b}, true);
  auto t = alternate(
      s, {[&] {
            bench::removemap(out);
            return timed(
                gemfcombine(s, {splitfilename(s.a, 0), splitfilename(s.b, 0), s.db}, outfile),
                {out});
          },
          [&] { return runmeldall(meld); },
          [&] {
            return floorrun(s, {{out}, {""}});
          }});
  keepmem(m, t[0]);
  MapInfo a = mapinfo(s.a), b = mapinfo(s.b), o = mapinfo(out), mo = mapinfo(meld.out);
  char line[300];
  std::snprintf(line, sizeof line,
                "gemf combine A B D wrote %.2f GB (%llu positions, %llu ranges); Mapmeld's output "
                "%.2f GB (%llu positions, %llu ranges)",
                static_cast<double>(o.bytes) / 1e9, static_cast<unsigned long long>(o.ntiles),
                static_cast<unsigned long long>(o.nranges), static_cast<double>(mo.bytes) / 1e9,
                static_cast<unsigned long long>(mo.ntiles),
                static_cast<unsigned long long>(mo.nranges));
  notes.push_back(line);
  bench::removemap(out);
  for (const auto& w : meld.writes) bench::removemap(w);
  m.floor =
      a.hdrmem + a.ntiles + b.hdrmem + b.ntiles + 13 * cells + o.image + threadtiles(o.maxtile);
  m.note = "headers + grids of A, B, D + output image + a tile per thread";
  addrow("gemf combine A B D", t[0], t[1], "Mapmeld A B D", 0.5);
  addrow("gemf combine A B D", t[0], t[2], "cp of its output + scan D", 1.2);
  memrows.push_back(m);
}

// The tiles of a tile set and their bytes.
struct TileTally {
  bool ok = false;
  uint64_t tiles = 0, bytes = 0;
};

// A tile database's tiles, through SQL.
TileTally databasetiles(const std::string& db) {
  TileTally t;
  sqlite3* d = nullptr;
  if (sqlite3_open_v2(db.c_str(), &d, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(d, "select count(*), sum(length(image)) from tiles", -1, &q, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(q) == SQLITE_ROW) {
      t.ok = true;
      t.tiles = static_cast<uint64_t>(sqlite3_column_int64(q, 0));
      t.bytes = static_cast<uint64_t>(sqlite3_column_int64(q, 1));
    }
    sqlite3_finalize(q);
  }
  sqlite3_close(d);
  return t;
}

// A count and the bytes of a tile database's tiles, as text.
std::string tilecount(const std::string& db) {
  TileTally t = databasetiles(db);
  return t.ok ? std::to_string(t.tiles) + " tiles, " + std::to_string(t.bytes) + " bytes" : "?";
}

// Two overlapping sqlitedb databases into one: gemf combine against what a user runs without
// it, a cp of the first and sqlite3 copying the second's rows over it.
void jobgemfsqlitedb(const Setup& s, uint64_t cells) {
  MemRow m{"gemf combine x y -o out.sqlitedb", 0, 0, 0, 0, "", GEMF_TOP_LIMIT_MB};
  const std::string out = s.dir + "/suite_pair_gemf.sqlitedb";
  const std::string peer = s.dir + "/suite_pair_peer.sqlitedb";
  mustrun({"cat", s.px, s.py});
  const std::string script = "cp " + quoted(s.px) + " " + quoted(peer) + " && sqlite3 " +
                             quoted(peer) + " \"attach '" + s.py +
                             "' as y; insert or replace into tiles select * from y.tiles;\"";
  auto t = alternate(s, {[&] {
                           fs::remove(out);
                           return timed(gemfcombine(s, {s.px, s.py}, out), {out});
                         },
                         [&] {
                           fs::remove(peer);
                           return timed({"sh", "-c", script}, {peer});
                         }});
  keepmem(m, t[0]);
  notes.push_back("sqlitedb pair: gemf's output " + tilecount(out) + "; the peer's " +
                  tilecount(peer) + "; inputs " + tilecount(s.px) + " and " + tilecount(s.py));
  fs::remove(out);
  fs::remove(peer);
  m.floor = 13 * cells + threadtiles(20 * 1024);
  m.note = "grids of both + a tile per thread";
  addrow("gemf combine x y -o out.sqlitedb", t[0], t[1], "cp x + sqlite3 insert or replace y", 0.7);
  memrows.push_back(m);
}

// 300 small inputs (a base map and 299 overlapping detail maps) against one input of the same
// tiles: the output of combining them once, made in the scratch folder like the other inputs.
void jobgemfmany(const Setup& s) {
  std::vector<std::string> inputs;
  bool made = bench::makegemf(s.dir, "many_base", bench::manybase());
  inputs.push_back(splitfilename(s.dir + "/many_base", 0));
  for (uint32_t k = 0; made && k < bench::MANY_DETAILS; k++) {
    const std::string base = "many_detail" + std::to_string(k);
    made = bench::makegemf(s.dir, base, bench::manydetail(k));
    inputs.push_back(splitfilename(s.dir + "/" + base, 0));
  }
  const std::string one = s.dir + "/many_one";
  if (made && !fs::exists(splitfilename(one, 0))) {
    std::printf("making %s.gemf (once, by combining the 300) ...\n", one.c_str());
    mustrun(gemfcombine(s, inputs, one + "-part.gemf"));
    fs::rename(one + "-part.gemf", splitfilename(one, 0));
  }
  if (!made) {
    std::fprintf(stderr, "cannot make the 300 inputs in %s\n", s.dir.c_str());
    std::exit(1);
  }
  MemRow m{"gemf combine 300 small inputs", 0, 0, 0, 0, "", GEMF_TOP_LIMIT_MB};
  MemRow n{"gemf combine 1 input, same tiles", 0, 0, 0, 0, "", GEMF_TOP_LIMIT_MB};
  const std::string out = s.dir + "/suite_many_out", outone = s.dir + "/suite_many_outone";
  std::vector<std::string> cat = {"cat"};
  cat.insert(cat.end(), inputs.begin(), inputs.end());
  mustrun(cat);
  mustrun({"cat", splitfilename(one, 0)});
  auto t = alternate(s, {[&] {
                           bench::removemap(out);
                           return timed(gemfcombine(s, inputs, splitfilename(out, 0)), {out});
                         },
                         [&] {
                           bench::removemap(outone);
                           return timed(
                               gemfcombine(s, {splitfilename(one, 0)}, splitfilename(outone, 0)),
                               {outone});
                         }});
  keepmem(m, t[0]);
  keepmem(n, t[1]);
  uint64_t headers = 0, positions = 0;
  for (const auto& in : inputs) {
    MapInfo i = mapinfo(in.substr(0, in.size() - 5));
    headers += i.hdrmem;
    positions += i.ntiles;
  }
  MapInfo o = mapinfo(out), oo = mapinfo(outone);
  char line[300];
  std::snprintf(line, sizeof line,
                "300 inputs: %llu positions, headers %.1f MB in all; output %.1f MB (%llu "
                "positions); from the one input %.1f MB (%llu positions)",
                static_cast<unsigned long long>(positions), static_cast<double>(headers) / MB,
                static_cast<double>(o.bytes) / MB, static_cast<unsigned long long>(o.ntiles),
                static_cast<double>(oo.bytes) / MB, static_cast<unsigned long long>(oo.ntiles));
  notes.push_back(line);
  std::snprintf(line, sizeof line,
                "300 inputs: peak resident %.1f MB (top %.1f MB) against %.1f MB (top %.1f MB) "
                "for the one input",
                static_cast<double>(m.maxrss_kb) / 1024, static_cast<double>(m.top_kb) / 1024,
                static_cast<double>(n.maxrss_kb) / 1024, static_cast<double>(n.top_kb) / 1024);
  notes.push_back(line);
  bench::removemap(out);
  bench::removemap(outone);
  m.floor = headers + positions + o.image + threadtiles(o.maxtile);
  m.note = "inputs' headers + grids + output image + a tile per thread";
  MapInfo oi = mapinfo(one);
  n.floor = oi.hdrmem + oi.ntiles + oo.image + threadtiles(oo.maxtile);
  n.note = "header + grid + output image + a tile per thread";
  Row r =
      pairrow("gemf combine 300 small inputs", t[0], t[1], "gemf combine of 1 input, same tiles");
  r.target = "(shown)";
  r.hastarget = false;
  rows.push_back(r);
  memrows.push_back(m);
  memrows.push_back(n);
}

// ---- gemf convert, verify and selection -----------------------------------------------------

// A GEMF map's tiles: its index entries of nonzero length, and their bytes.
TileTally gemftiles(const std::string& base) {
  TileTally t;
  SplitReader set;
  if (set.open(splitfilename(base, 0), inproc.log) == 0) return t;
  HeaderRead read = readheader(set, inproc.options.apptext);
  if (!read) return t;
  const MapHeader& h = read.header;
  const uint8_t* e = h.at(h.head().indexofs);
  for (uint64_t k = 0; k < h.ntiles(); k++) {
    uint32_t len = loadentrylen(e + 12 * k);
    t.tiles += len != 0;
    t.bytes += len;
  }
  t.ok = true;
  return t;
}

// A GEMF map's ranges, as its header lists them.
std::vector<TileRange> mapranges(const std::string& base) {
  std::vector<TileRange> ranges;
  SplitReader set;
  if (set.open(splitfilename(base, 0), inproc.log) == 0) return ranges;
  HeaderRead read = readheader(set, inproc.options.apptext);
  if (!read) return ranges;
  for (uint32_t i = 0; i < read.header.nranges(); i++) ranges.push_back(read.header.range(i));
  return ranges;
}

// The counts of a PMTiles (version 3) archive's fixed 127-byte header: the tiles it addresses,
// its directory entries, its distinct tile contents, and the length of its tile data.
struct PmtilesCounts {
  bool ok = false;
  uint64_t addressed = 0, entries = 0, contents = 0, tiledata = 0;
};

PmtilesCounts pmtilescounts(const std::string& path) {
  PmtilesCounts c;
  uint8_t h[127];
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return c;
  size_t got = std::fread(h, 1, sizeof h, f);
  std::fclose(f);
  if (got != sizeof h || std::memcmp(h, "PMTiles", 7) != 0 || h[7] != 3) return c;
  auto u64 = [&](size_t at) {
    uint64_t v = 0;
    for (size_t i = 8; i-- > 0;) v = v << 8 | h[at + i];
    return v;
  };
  c.ok = true;
  c.tiledata = u64(64);
  c.addressed = u64(72);
  c.entries = u64(80);
  c.contents = u64(88);
  return c;
}

bool endswith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// gemf convert of A or D into another container, against its floor: reading the input's tiles once
// (cat of A's files, or the scan of D's image blobs) and a cp of the output's bytes, back to back.
void jobgemfconvert(const Setup& s, bool fromdb, const char* outext, uint64_t cells) {
  const std::string label = std::string("gemf convert ") + (fromdb ? "D" : "A") + " out" + outext;
  MemRow m{label, 0, 0, 0, 0, "", GEMF_TOP_LIMIT_MB};
  const std::string in = fromdb ? s.db : splitfilename(s.a, 0);
  const std::string out = s.dir + "/suite_convert" + (fromdb ? "D" : "A") + outext;
  const bool gemfout = endswith(out, ".gemf");
  // A GEMF output is named by its base (its split files follow it); another container is one file.
  const std::string outname = gemfout ? out.substr(0, out.size() - 5) : out;
  auto clear = [&] {
    if (gemfout) {
      bench::removemap(outname);
    } else {
      fs::remove(out);
    }
  };
  warm(s, fromdb ? std::vector<std::string>{} : std::vector<std::string>{s.a}, fromdb);
  FloorStep read(fromdb ? "" : s.a);
  read.readonly = !fromdb;
  // The floor copies the output the step before it wrote.
  auto t = alternate(s, {[&] {
                           clear();
                           return timed({s.gemf, "convert", in, out, "-f", "-q"}, {outname});
                         },
                         [&] {
                           return floorrun(s, {read, {outname}});
                         }});
  keepmem(m, t[0]);
  TileTally intiles = fromdb ? databasetiles(s.db) : gemftiles(s.a);
  uint64_t outbytes = gemfout ? mapinfo(outname).bytes : fs::file_size(out);
  MapInfo a = mapinfo(s.a);
  const uint64_t inindex = fromdb ? 13 * cells : a.hdrmem;
  const uint64_t maxtile = fromdb ? 20 * 1024 : a.maxtile;
  char line[400];
  std::snprintf(line, sizeof line, "%s: %llu tiles (%.2f GB of tile bytes) in, output %.2f GB",
                label.c_str(), static_cast<unsigned long long>(intiles.tiles),
                static_cast<double>(intiles.bytes) / 1e9, static_cast<double>(outbytes) / 1e9);
  notes.push_back(line);
  if (endswith(out, ".pmtiles")) {
    PmtilesCounts c = pmtilescounts(out);
    std::snprintf(
        line, sizeof line,
        "%s: header counts %s: %llu tiles addressed, %llu directory entries, %llu unique "
        "tile contents; tile data %llu bytes against %llu bytes of input tiles: %lld "
        "bytes saved by deduplication",
        label.c_str(), c.ok ? "read" : "UNREADABLE", static_cast<unsigned long long>(c.addressed),
        static_cast<unsigned long long>(c.entries), static_cast<unsigned long long>(c.contents),
        static_cast<unsigned long long>(c.tiledata), static_cast<unsigned long long>(intiles.bytes),
        static_cast<long long>(intiles.bytes) - static_cast<long long>(c.tiledata));
    notes.push_back(line);
    // Its directories: an entry (tile id, offset, length, run) and a content hash per tile; and the
    // window of tiles in flight: one batch of 16 MB read and hashed while the one before is
    // written.
    m.floor = inindex + 40 * intiles.tiles + threadtiles(maxtile) + 2 * (uint64_t{16} << 20);
    m.note =
        "input index + 40 B per tile (directory, hash) + a tile per thread + 2 x 16 MB batches";
  } else if (gemfout) {
    m.floor = inindex + mapinfo(outname).image + threadtiles(maxtile);
    m.note = "input index + output image + a tile per thread";
  } else {
    m.floor = inindex + threadtiles(maxtile);
    m.note = "input index + a tile per thread";
  }
  clear();
  addrow(label, t[0], t[1], std::string(fromdb ? "scan D" : "cat A") + " + cp of output", 2.0);
  memrows.push_back(m);
}

// gemf verify of A against cat of its files, and verify --decode (all cores) shown beside it.
void jobgemfverify(const Setup& s) {
  MemRow m{"gemf verify A", 0, 0, 0, 0, "header + one tile per thread", GEMF_TOP_LIMIT_MB};
  MemRow n{"gemf verify --decode A", 0, 0, 0, 0, "header + a decoded tile per thread",
           GEMF_TOP_LIMIT_MB};
  const std::string a = splitfilename(s.a, 0);
  // The generated tiles are a signature and noise, so verify finds every one damaged: status 7.
  constexpr int FAULTS_FOUND = 7;
  warm(s, {s.a}, false);
  auto t = alternate(
      s, {[&] {
            return timed({s.gemf, "verify", a, "--limit", "1"}, {}, FAULTS_FOUND);
          },
          [&] {
            return timed({s.gemf, "verify", "--decode", a, "--limit", "1"}, {}, FAULTS_FOUND);
          },
          [&] { return catfloor(s.a); }});
  keepmem(m, t[0]);
  keepmem(n, t[1]);
  ChildRun json =
      mustrun({s.gemf, "verify", "--decode", "--json", a, "--limit", "1"}, true, FAULTS_FOUND);
  std::string decoded = "?";
  if (size_t at = json.out.find("\"decoded\":"); at != std::string::npos) {
    size_t from = json.out.find_first_not_of(' ', at + 10);
    decoded = json.out.substr(from, json.out.find_first_of(",}", from) - from);
  }
  TileTally tiles = gemftiles(s.a);
  notes.push_back("gemf verify A: " + std::to_string(tiles.tiles) + " tiles; --decode decoded " +
                  decoded +
                  " (A's tiles are a PNG or JFIF signature and noise: each fails its first check, "
                  "so these times are reading and checking, not a decoding rate)");
  MapInfo ai = mapinfo(s.a);
  m.floor = n.floor = ai.hdrmem + threadtiles(ai.maxtile);
  addrow("gemf verify A", t[0], t[2], "cat A", 1.5);
  Row r = pairrow("gemf verify --decode A (all cores)", t[1], t[2], "cat A");
  r.target = "(shown)";
  r.hastarget = false;
  rows.push_back(r);
  memrows.push_back(m);
  memrows.push_back(n);
}

// The box west of a longitude that keeps about half of the map's positions: a position is kept
// when its tile's west edge lies west of the cut. Returns the cut as a fraction of the world's
// width (0 at 180 W).
double halfcut(const std::vector<TileRange>& ranges) {
  auto kept = [&](double cut) {
    uint64_t n = 0;
    for (const TileRange& r : ranges) {
      double edge = std::ceil(std::ldexp(cut, static_cast<int>(r.zoom)));
      double cols = std::clamp(edge - r.min_x, 0.0, double(r.max_x) - r.min_x + 1);
      n += static_cast<uint64_t>(cols) * (uint64_t{r.max_y} - r.min_y + 1);
    }
    return n;
  };
  double lo = 0, hi = 1;
  const uint64_t half = kept(1) / 2;
  for (int i = 0; i < 60; i++) {
    double mid = (lo + hi) / 2;
    (kept(mid) < half ? lo : hi) = mid;
  }
  return hi;
}

// Selection per kept tile: gemf combine A --bbox (a box keeping about half of A's tiles) and
// gemf combine A --region (about the same half, cut by a polygon of 2,000 vertices whose east edge
// wanders across the tiles of every level) against gemf combine A, each run's time divided by the
// tiles it wrote.
void jobgemfselect(const Setup& s) {
  MemRow m{"gemf combine A --bbox", 0, 0, 0, 0, "", GEMF_TOP_LIMIT_MB};
  MemRow mr{"gemf combine A --region", 0, 0, 0, 0, "", GEMF_TOP_LIMIT_MB};
  const std::string cut = s.dir + "/suite_select_cut", all = s.dir + "/suite_select_all";
  const std::string cutregion = s.dir + "/suite_select_region";
  const std::string region = s.dir + "/suite_select_region.geojson";
  const double east = halfcut(mapranges(s.a)) * 360 - 180;
  char box[80];
  std::snprintf(box, sizeof box, "-180,-85,%.9f,85", east);
  {
    std::string json = "{\"type\":\"Polygon\",\"coordinates\":[[";
    char point[64];
    constexpr int VERTICES = 2000;
    for (int i = 0; i < VERTICES; i++) {
      const double lat = 50 + 13.0 * i / (VERTICES - 1);
      const double lon = east + 0.02 * std::sin(0.7 * i) + 0.01 * std::cos(2.3 * i);
      std::snprintf(point, sizeof point, "[%.9f,%.9f],", lon, lat);
      json += point;
    }
    json += "[-10,63],[-10,50],";
    std::snprintf(point, sizeof point, "[%.9f,50]]]}", east + 0.01);
    json += point;
    std::FILE* f = std::fopen(region.c_str(), "w");
    if (f == nullptr || std::fputs(json.c_str(), f) < 0 || std::fclose(f) != 0) {
      std::fprintf(stderr, "cannot write %s\n", region.c_str());
      std::exit(1);
    }
  }
  std::vector<std::string> cutargs = gemfcombine(s, {splitfilename(s.a, 0)}, splitfilename(cut, 0));
  cutargs.insert(cutargs.end(), {"--bbox", box});
  std::vector<std::string> regionargs =
      gemfcombine(s, {splitfilename(s.a, 0)}, splitfilename(cutregion, 0));
  regionargs.insert(regionargs.end(), {"--region", region});
  warm(s, {s.a}, false);
  // A step of the job: the run of args, writing the map out, timed after the earlier one is gone.
  auto step = [](const std::string& out, const std::vector<std::string>& args) {
    return std::function<Timed()>([out, args] {
      bench::removemap(out);
      return timed(args, {out});
    });
  };
  const auto boxcut = step(cut, cutargs), regioncut = step(cutregion, regionargs);
  // The plain combination of a map.
  auto plainof = [&](const std::string& base) {
    return step(all, gemfcombine(s, {splitfilename(base, 0)}, splitfilename(all, 0)));
  };
  // Each cut in pairs with a plain combination of its own, so that neither cut always runs in
  // the middle of three (after another write and its fsync).
  auto tb = alternate(s, {boxcut, plainof(s.a)});
  auto tr = alternate(s, {regioncut, plainof(s.a)});
  keepmem(m, tb[0]);
  keepmem(mr, tr[0]);
  TileTally kept = gemftiles(cut), keptregion = gemftiles(cutregion), every = gemftiles(all);
  MapInfo a = mapinfo(s.a), o = mapinfo(cut), orr = mapinfo(cutregion);
  bench::removemap(all);
  // What the selection itself costs: each cut against the plain combination of a map that holds
  // just the tiles it keeps (its own output), the same tiles and bytes written, so that the
  // costs of a run that do not grow with its tiles (start, planning, the last flush) are alike.
  const std::string keptbox = s.dir + "/suite_select_keptbox",
                    keptpoly = s.dir + "/suite_select_keptregion";
  auto rename = [](const std::string& from, const std::string& to) {
    bench::removemap(to);
    std::vector<std::string> files = bench::mapfiles(from);
    for (size_t n = 0; n < files.size(); n++)
      fs::rename(files[n], splitfilename(to, static_cast<int>(n)));
  };
  rename(cut, keptbox);
  rename(cutregion, keptpoly);
  auto kb = alternate(s, {boxcut, plainof(keptbox)});
  auto kr = alternate(s, {regioncut, plainof(keptpoly)});
  for (const auto& base : {cut, cutregion, all, keptbox, keptpoly}) bench::removemap(base);
  fs::remove(region);
  char line[400];
  std::snprintf(
      line, sizeof line,
      "selection: --bbox %s kept %llu tiles (%.2f GB), --region (2,000 vertices) %llu "
      "(%.2f GB), of the plain combination's %llu (%.2f GB)",
      box, static_cast<unsigned long long>(kept.tiles), static_cast<double>(kept.bytes) / 1e9,
      static_cast<unsigned long long>(keptregion.tiles),
      static_cast<double>(keptregion.bytes) / 1e9, static_cast<unsigned long long>(every.tiles),
      static_cast<double>(every.bytes) / 1e9);
  notes.push_back(line);
  auto pertile = [](std::vector<Timed> runs, uint64_t tiles) {
    const double scale = 1e9 / static_cast<double>(std::max<uint64_t>(1, tiles));
    for (Timed& r : runs) {
      r.seconds *= scale;
      r.exitseconds *= scale;
    }
    return runs;
  };
  for (int which = 0; which < 2; which++) {
    const auto& t = which == 0 ? tb : tr;
    Row r = pairrow(
        which == 0 ? "gemf combine A --bbox, per tile" : "gemf combine A --region, per tile",
        pertile(t[0], which == 0 ? kept.tiles : keptregion.tiles), pertile(t[1], every.tiles),
        "gemf combine A, per tile");
    r.unit = "ns";
    r.target = "<= 1.0x";
    r.met = r.ratio <= 1.0;
    rows.push_back(r);
  }
  for (int which = 0; which < 2; which++) {
    Row r = pairrow(which == 0 ? "gemf combine A --bbox" : "gemf combine A --region",
                    which == 0 ? kb[0] : kr[0], which == 0 ? kb[1] : kr[1],
                    "gemf combine of a map of the kept tiles alone");
    r.hastarget = false;
    rows.push_back(r);
  }
  m.floor = a.hdrmem + a.ntiles + o.image + threadtiles(o.maxtile);
  m.note = "header + grid of A + output image + a tile per thread";
  mr.floor = a.hdrmem + a.ntiles + orr.image + threadtiles(orr.maxtile);
  mr.note = m.note;
  memrows.push_back(m);
  memrows.push_back(mr);
}

// The floors of the tile-making jobs: the codec work of the tiles a job made, done once on one
// thread straight through libspng as the engine calls it (RGBA8 out of the decoder into one
// buffer kept from tile to tile; the encoder at zlib level 6 with libspng's choice of filters,
// three channels for an opaque tile as the engine writes it). Only those calls are timed; a made
// tile's pixels come from decoding it beforehand (PNG is lossless: they are the pixels the job
// encoded).
namespace codecfloor {

using Key = std::tuple<uint32_t, uint32_t, uint32_t>;
using Tiles = std::map<Key, std::vector<uint8_t>>;

bool load(const char* path, Tiles& tiles) {
  TileSetResult<std::unique_ptr<TileSource>> src = opentileset(path);
  if (!src) return false;
  TileSetResult<std::unique_ptr<TileReader>> reader = src.value()->reader();
  if (!reader) return false;
  bool ok = true;
  TileSetStatus listed = src.value()->list([&](const ListedTile& t) {
    std::vector<uint8_t> b;
    ok = ok && reader.value()->read(t, b);
    tiles[Key{t.id.zoom, t.id.x, t.id.y}] = std::move(b);
  });
  return ok && static_cast<bool>(listed);
}

bool decode(std::span<const uint8_t> png, std::vector<uint8_t>& out) {
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  size_t size = 0;
  bool ok = spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0;
  out.resize(size);
  ok = ok && spng_decode_image(ctx, out.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) == 0;
  spng_ctx_free(ctx);
  return ok;
}

// A made tile's pixels as the job encoded them (RGB when its PNG has three channels), with the
// width and colour type to encode them with again.
struct Made {
  std::vector<uint8_t> pixels;
  uint32_t side = 0;
  uint8_t colourtype = 0;
};

bool prepare(const std::vector<uint8_t>& png, Made& m) {
  if (png.size() < 33 || !decode(png, m.pixels)) return false;
  m.colourtype = png[25];
  m.side = (uint32_t{png[16]} << 24) | (uint32_t{png[17]} << 16) | (uint32_t{png[18]} << 8) |
           png[19];  // IHDR width
  if (m.colourtype == SPNG_COLOR_TYPE_TRUECOLOR) {
    for (size_t i = 0, j = 0; i < m.pixels.size(); i += 4, j += 3)
      std::memmove(&m.pixels[j], &m.pixels[i], 3);
    m.pixels.resize(m.pixels.size() / 4 * 3);
  }
  return true;
}

bool encode(const Made& m) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 6);
  spng_ihdr ihdr{};
  ihdr.width = ihdr.height = m.side;
  ihdr.bit_depth = 8;
  ihdr.color_type = m.colourtype;
  spng_set_ihdr(ctx, &ihdr);
  bool ok = spng_encode_image(ctx, m.pixels.data(), m.pixels.size(), SPNG_FMT_PNG,
                              SPNG_ENCODE_FINALIZE) == 0;
  size_t n = 0;
  int err = 0;
  std::free(spng_get_png_buffer(ctx, &n, &err));
  spng_ctx_free(ctx);
  return ok;
}

// Times decoding `inputs` and encoding `made` once; adds the seconds.
bool once(const std::vector<const std::vector<uint8_t>*>& inputs, const Made& made,
          std::vector<uint8_t>& pixels, double& seconds) {
  const double t0 = bench::now();
  bool ok = true;
  for (const std::vector<uint8_t>* k : inputs) ok = decode(*k, pixels) && ok;
  ok = encode(made) && ok;
  seconds += bench::now() - t0;
  return ok;
}

int report(bool ok, uint64_t tiles, double seconds) {
  if (!ok) {
    std::fprintf(stderr, "a tile cannot be decoded or encoded\n");
    return 1;
  }
  std::printf("tiles %llu seconds %.6f\n", static_cast<unsigned long long>(tiles), seconds);
  return 0;
}

}  // namespace codecfloor

// The overview job's floor: every PNG tile of MADE (a map the job made from IN) that IN lacks is
// a parent; its four children (tiles of MADE) decoded and it encoded. Prints "tiles N seconds S".
int childoverviewfloor(const char* in, const char* made) {
  using namespace codecfloor;
  Tiles given, all;
  if (!load(in, given) || !load(made, all)) {
    std::fprintf(stderr, "cannot read %s or %s\n", in, made);
    return 1;
  }
  std::vector<uint8_t> pixels;
  Made parent;
  double seconds = 0;
  uint64_t parents = 0;
  bool ok = true;
  for (const auto& [key, bytes] : all) {
    if (given.count(key) != 0) continue;
    const auto [z, x, y] = key;
    ok = prepare(bytes, parent) && ok;
    std::vector<const std::vector<uint8_t>*> kids;
    for (uint32_t q = 0; q < 4; q++) {
      auto it = all.find(Key{z + 1, 2 * x + q % 2, 2 * y + q / 2});
      if (it != all.end()) kids.push_back(&it->second);
    }
    ok = ok && once(kids, parent, pixels, seconds);
    parents++;
  }
  return report(ok, parents, seconds);
}

// The blending job's floor: every tile of MADE (a map the job made from BASE and OVERLAY) that is
// neither BASE's nor OVERLAY's tile there is a blend; the two tiles below it decoded and it
// encoded. Prints "tiles N seconds S".
int childblendfloor(const char* base, const char* overlay, const char* made) {
  using namespace codecfloor;
  Tiles under, over, all;
  if (!load(base, under) || !load(overlay, over) || !load(made, all)) {
    std::fprintf(stderr, "cannot read %s, %s or %s\n", base, overlay, made);
    return 1;
  }
  std::vector<uint8_t> pixels;
  Made blend;
  double seconds = 0;
  uint64_t blends = 0;
  bool ok = true;
  for (const auto& [key, bytes] : all) {
    auto u = under.find(key), o = over.find(key);
    if (u == under.end() || o == over.end() || bytes == u->second || bytes == o->second) continue;
    ok = prepare(bytes, blend) && ok;
    ok = ok && once({&o->second, &u->second}, blend, pixels, seconds);
    blends++;
  }
  return report(ok, blends, seconds);
}

// A tile-making job on all cores against its floor on one core, run in alternating pairs: the
// floor (floorargs, a --child-*-floor run that prints "tiles N seconds S") does the codec work of
// the tiles made by a first run of the job into `made`. Adds the row of tiles made per second and
// the ratio to cores x the floor's rate; returns the tiles made and the median seconds of the job
// and of the floor.
struct MakingRun {
  uint64_t tiles = 0;
  double job = 0, floor = 0;
};
MakingRun makingrow(const Setup& s, const std::string& job, std::vector<std::string> args,
                    const std::string& out, const std::string& made,
                    const std::vector<std::string>& floorargs, const std::string& floordesc,
                    const std::vector<std::string>& inputs, MemRow& m) {
  std::vector<std::string> first = args;
  for (std::string& a : first)
    if (a == splitfilename(out, 0)) a = splitfilename(made, 0);
  mustrun(first);
  std::vector<std::string> warmed = inputs;
  warmed.push_back(made);
  warm(s, warmed, false);
  MakingRun result;
  auto t =
      alternate(s, {[&] {
                      bench::removemap(out);
                      return timed(args, {out});
                    },
                    [&] {
                      Timed f;
                      f.run = mustrun(floorargs, true);
                      unsigned long long n = 0;
                      double sec = 0;
                      if (std::sscanf(f.run.out.c_str(), "tiles %llu seconds %lf", &n, &sec) != 2) {
                        std::fprintf(stderr, "%s: the floor printed no time\n", job.c_str());
                        std::exit(1);
                      }
                      result.tiles = n;
                      f.seconds = f.exitseconds = sec;
                      return f;
                    }});
  keepmem(m, t[0]);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<double> jobs, jobexits, floors, ratios, cpu;
  for (size_t i = 0; i < t[0].size() && i < t[1].size(); i++) {
    jobs.push_back(t[0][i].seconds);
    jobexits.push_back(t[0][i].exitseconds);
    floors.push_back(t[1][i].seconds);
    cpu.push_back(t[0][i].run.cpu_seconds);
    // (tiles / job seconds) / (cores x tiles / floor seconds)
    ratios.push_back(t[1][i].seconds / (cores * t[0][i].seconds));
  }
  Row r;
  r.job = job;
  r.unit = "/s";
  r.jobt = static_cast<double>(result.tiles) / median(jobs);
  r.floort = static_cast<double>(result.tiles) / median(floors);
  r.ratio = median(ratios);
  r.rmin = *std::min_element(ratios.begin(), ratios.end());
  r.rmax = *std::max_element(ratios.begin(), ratios.end());
  // The same against the job's exit, without the fsync of its output.
  r.oldratio = median(floors) / (cores * median(jobexits));
  r.cpu = median(cpu);
  char target[64];
  std::snprintf(target, sizeof target, ">= 0.8 x %u cores", cores);
  r.target = target;
  r.met = r.ratio >= 0.8;
  r.floordesc = floordesc;
  rows.push_back(r);
  result.job = median(jobs);
  result.floor = median(floors);
  return result;
}

// Overviews on all cores: gemf combine P --overviews=10 of a map P of 64 x 64 map-like PNG tiles at
// zoom 12 (the parents of levels 11 and 10 made from them), tiles made per second, against the
// floor of one core decoding the same parents' four children and encoding the same parents
// straight through libspng (--child-overview-floor, on the tiles of the job's output): target at
// least 0.8 x cores x that rate.
// A map of 64 x 64 PNG tiles at zoom 12 made once in the scratch folder (suite_pictures.gemf,
// map P, from a pool of 32 base tiles; suite_overlays.gemf, map V, of 16 overlays); returns its
// base name.
std::string picturemap(const Setup& s, const std::string& name, bool overlays) {
  bench::GemfSpec layout;
  layout.provider = overlays ? "BenchOverlays" : "BenchPictures";
  layout.holeevery = 0;
  layout.ranges = {{12, 2048, 2111, 1344, 1407}};
  for (uint32_t k = 0; k < (overlays ? 16u : 32u); k++) {
    ImageResult<std::vector<uint8_t>> png = encodeimage(
        overlays ? bench::overlaytile(200 + k) : bench::basetile(100 + k), EncodeSettings{});
    if (!std::holds_alternative<std::vector<uint8_t>>(png)) {
      std::fprintf(stderr, "cannot encode the tiles of %s\n", name.c_str());
      std::exit(1);
    }
    layout.pool.push_back(std::get<std::vector<uint8_t>>(png));
  }
  if (!bench::makegemf(s.dir, name, layout)) {
    std::fprintf(stderr, "cannot make %s.gemf in %s\n", name.c_str(), s.dir.c_str());
    std::exit(1);
  }
  return s.dir + "/" + name;
}

void jobgemfoverviews(const Setup& s) {
  const std::string in = picturemap(s, "suite_pictures", false), out = s.dir + "/suite_overviews";
  const std::string made = s.dir + "/suite_overviews_floor";
  MemRow m{"gemf combine P --overviews=10", 0, 0, 0, 0, "", GEMF_TOP_LIMIT_MB};
  std::vector<std::string> args = gemfcombine(s, {splitfilename(in, 0)}, splitfilename(out, 0));
  args.emplace_back("--overviews=10");
  MakingRun run = makingrow(
      s, "gemf combine --overviews, tiles/s", args, out, made,
      {s.self, "--child-overview-floor", splitfilename(in, 0), splitfilename(made, 0)},
      "one core: the same parents' 4 PNG decodes + 1 encode (libspng); ratio = job / (cores x "
      "floor)",
      {in}, m);
  TileTally done = gemftiles(made), given = gemftiles(in);
  MapInfo o = mapinfo(made);
  bench::removemap(out);
  bench::removemap(made);
  if (done.tiles - given.tiles != run.tiles) {
    std::fprintf(stderr, "the overview job made %llu parents, its floor %llu\n",
                 static_cast<unsigned long long>(done.tiles - given.tiles),
                 static_cast<unsigned long long>(run.tiles));
    std::exit(1);
  }
  char line[400];
  std::snprintf(line, sizeof line,
                "overviews: %llu parents made from %llu PNG tiles at zoom 12 in %.3f s (median, "
                "copying the children and writing the output included); floor %.2f ms per parent "
                "on one core (median of the runs, the same parents and children)",
                static_cast<unsigned long long>(run.tiles),
                static_cast<unsigned long long>(given.tiles), run.job,
                1e3 * run.floor / static_cast<double>(run.tiles));
  notes.push_back(line);
  MapInfo pi = mapinfo(in);
  m.floor = pi.hdrmem + pi.ntiles + o.image + threadtiles(5 * 256 * 256 * 4);
  m.note = "header + grid + output image + 4 children and a parent decoded per thread";
  memrows.push_back(m);
}

// Blending on all cores: gemf combine P --in-overlap blend V of P and a map V of mostly
// transparent PNG overlays at every position of P, tiles blended per second, against the floor of
// one core decoding the same two tiles of each blend and encoding the same blend straight through
// libspng (--child-blend-floor, on the tiles of the job's output): target at least 0.8 x cores x
// that rate.
void jobgemfblend(const Setup& s) {
  const std::string base = picturemap(s, "suite_pictures", false);
  const std::string overlay = picturemap(s, "suite_overlays", true);
  const std::string out = s.dir + "/suite_blends", made = s.dir + "/suite_blends_floor";
  MemRow m{"gemf combine P --in-overlap blend V", 0, 0, 0, 0, "", GEMF_TOP_LIMIT_MB};
  std::vector<std::string> args =
      gemfcombine(s, {splitfilename(base, 0), "--in-overlap", "blend", splitfilename(overlay, 0)},
                  splitfilename(out, 0));
  MakingRun run = makingrow(
      s, "gemf combine --in-overlap blend, tiles/s", args, out, made,
      {s.self, "--child-blend-floor", splitfilename(base, 0), splitfilename(overlay, 0),
       splitfilename(made, 0)},
      "one core: the same 2 PNG decodes + 1 encode of each blend (libspng); ratio = job / (cores "
      "x floor)",
      {base, overlay}, m);
  TileTally given = gemftiles(base);
  MapInfo o = mapinfo(made);
  bench::removemap(out);
  bench::removemap(made);
  char line[400];
  std::snprintf(line, sizeof line,
                "blending: %llu PNG overlays blended over as many PNG tiles of P in %.3f s "
                "(median, writing the output included); floor %.2f ms per blend on one core "
                "(median of the runs, the same tiles)",
                static_cast<unsigned long long>(run.tiles), run.job,
                1e3 * run.floor / static_cast<double>(std::max<uint64_t>(1, run.tiles)));
  notes.push_back(line);
  if (run.tiles != given.tiles) notes.push_back("blending: NOT every position was blended");
  MapInfo pi = mapinfo(base), vi = mapinfo(overlay);
  // Per thread: the two tiles decoded (the composite made over the lower one), its three channels
  // for the PNG encoder and zlib's working memory (about one more image).
  m.floor =
      pi.hdrmem + pi.ntiles + vi.hdrmem + vi.ntiles + o.image + threadtiles(4 * 256 * 256 * 4);
  m.note = "headers + grids + output image + 2 tiles decoded and an encoder's memory per thread";
  memrows.push_back(m);
}

// makeranges on one 3000 x 3000 level against the brute-force reference, from makeranges_bench.
void jobmakeranges(const Setup& s) {
  ChildRun run = mustrun({s.makeranges, "120", "12 dense"}, true);
  Row r;
  r.job = "makeranges 3000 x 3000";
  r.unit = "ms";
  r.target = ">= 100x faster";
  double fast = 0, slow = 0, budget = 0;
  const char* at = std::strstr(run.out.c_str(), "makeranges");
  if (at != nullptr) std::sscanf(at, "makeranges %lf ms", &fast);
  const char* ref = std::strstr(run.out.c_str(), "reference");
  bool equal = std::strstr(run.out.c_str(), "tables equal") != nullptr;
  if (ref != nullptr && std::sscanf(ref, "reference %lf ms", &slow) == 1) {
    r.floordesc =
        equal ? "brute-force reference; tables equal" : "brute-force reference; tables DIFFER";
  } else if (ref != nullptr && std::sscanf(ref, "reference ran out of its %lf s", &budget) == 1) {
    slow = budget * 1e3;
    r.floordesc = "brute-force reference ran out of its budget (not compared)";
  }
  r.jobt = fast;
  r.floort = slow;
  r.ratio = fast > 0 ? slow / fast : 0;
  r.met = r.ratio >= 100 && equal;
  rows.push_back(r);
  std::string text = run.out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  notes.push_back("makeranges_bench: " + text);
}

struct Lookup {
  double find = 0, read = 0, get = 0;
  unsigned ranges = 0;
  size_t live = 0;
};

Lookup parselookup(const std::string& out) {
  Lookup l;
  unsigned long long positions = 0, tiles = 0, livepos = 0, sink = 0;
  std::sscanf(out.c_str(),
              "ranges %u positions %llu tiles %llu findtile %lf readtile %lf live %zu %llu gettile "
              "%lf sink %llu",
              &l.ranges, &positions, &tiles, &l.find, &l.read, &l.live, &livepos, &l.get, &sink);
  return l;
}

void joblookup(const Setup& s) {
  std::vector<double> f1, fn, r1, rn, g1, gn;
  MemRow m{"lookup, 2000 ranges (in-process)", 0, 0, 0, 0, "", 0};
  Lookup many, one;
  std::string outr = s.dir + "/suite_outR", outo = s.dir + "/suite_outO";
  warm(s, {s.r, s.o}, false);
  for (int i = 0; i < s.runs; i++) {
    ChildRun cr = mustrun({s.self, "--child-lookup", splitfilename(s.r, 0)}, true);
    keepmem(m, cr);
    many = parselookup(cr.out);
    one = parselookup(mustrun({s.self, "--child-lookup", splitfilename(s.o, 0)}, true).out);
    fn.push_back(many.find);
    rn.push_back(many.read);
    gn.push_back(many.get);
    f1.push_back(one.find);
    r1.push_back(one.read);
    g1.push_back(one.get);
  }
  auto t =
      alternate(s, {[&] {
                      for (const auto& b : {s.r + "@", outr}) bench::removemap(b);
                      return timed({s.mapmeld, splitfilename(s.r, 0), "-p", "-l-", "-o" + outr},
                                   {s.r + "@", outr});
                    },
                    [&] {
                      for (const auto& b : {s.o + "@", outo}) bench::removemap(b);
                      return timed({s.mapmeld, splitfilename(s.o, 0), "-p", "-l-", "-o" + outo},
                                   {s.o + "@", outo});
                    }});
  char what[160];
  std::snprintf(what, sizeof what, "findtile per position, %u ranges", many.ranges);
  auto nsrow = [&](const char* job, const std::vector<double>& n, const std::vector<double>& o) {
    Row q;
    q.job = job;
    q.unit = "ns";
    q.jobt = median(n) * 1e9;
    q.floort = median(o) * 1e9;
    q.ratio = q.jobt / q.floort;
    q.floordesc = "the same with 1 range";
    q.target = "<= 1.5x";
    q.met = q.ratio <= 1.5;
    rows.push_back(q);
  };
  nsrow(what, fn, f1);
  std::snprintf(what, sizeof what, "readtile per position, %u ranges", many.ranges);
  nsrow(what, rn, r1);
  std::snprintf(what, sizeof what, "gettile per position, %zu live ranges", many.live);
  nsrow(what, gn, g1);
  addrow("Mapmeld R (2000 ranges)", t[0], t[1], "Mapmeld O (1 range, same tiles)", 1.5);
  for (const auto& w : {s.r + "@", s.o + "@", outr, outo}) bench::removemap(w);
  MapInfo ri = mapinfo(s.r);
  m.floor = ri.hdrmem + ri.maxtile;
  m.note = "header + one tile";
  memrows.push_back(m);
}

// The machine's load averages, from /proc/loadavg.
std::string loadaverage() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  char text[128] = "?";
  if (f != nullptr) {
    if (std::fgets(text, sizeof text, f) == nullptr) std::snprintf(text, sizeof text, "?");
    std::fclose(f);
  }
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

void printtables(const Setup& s) {
  std::printf(
      "\nSpeed: %d runs of each job and its floor in alternating pairs (the first of a pair "
      "changing each run), each timed until its own output is on the disk (fsync of its files); "
      "median times, the median of the pairs' ratios with their range; 'exit' is the ratio of the "
      "medians to the programs' exit (the suite's earlier method); cpu is the job's median user + "
      "system time\n",
      s.runs);
  std::printf("%-36s %10s %10s %7s %-13s %-15s %-4s %7s %9s  %s\n", "job", "job", "floor", "ratio",
              "(min-max)", "target", "met", "exit", "cpu", "floor is");
  for (const Row& r : rows) {
    char jt[32], ft[32], spread[40] = "", old[16] = "", cpu[24] = "";
    const char* fmt = r.unit == "s"    ? "%.3f s"
                      : r.unit == "ms" ? "%.1f ms"
                      : r.unit == "/s" ? "%.0f /s"
                                       : "%.1f ns";
    std::snprintf(jt, sizeof jt, fmt, r.jobt);
    std::snprintf(ft, sizeof ft, fmt, r.floort);
    if (r.rmax > 0) std::snprintf(spread, sizeof spread, "(%.2f-%.2f)", r.rmin, r.rmax);
    if (r.oldratio > 0) std::snprintf(old, sizeof old, "%.2fx", r.oldratio);
    if (r.cpu >= 0) std::snprintf(cpu, sizeof cpu, "%.2f s", r.cpu);
    std::printf("%-36s %10s %10s %6.2fx %-13s %-15s %-4s %7s %9s  %s\n", r.job.c_str(), jt, ft,
                r.ratio, spread, r.target.c_str(),
                !r.hastarget ? "-"
                : r.met      ? "yes"
                             : "NO",
                old, cpu, r.floordesc.c_str());
  }
  std::printf(
      "\nPeak memory: resident (kernel, wait4; file pages included), top's RES (VmRSS, sampled), "
      "anonymous (sampled); target resident <= 1.2 x floor + 10 MB, and top's RES bounded for "
      "gemf\n");
  std::printf("%-36s %11s %9s %9s %9s %9s %-4s %s\n", "job", "resident MB", "top MB", "anon MB",
              "floor MB", "limit MB", "met", "floor is");
  for (const MemRow& m : memrows) {
    double limit = 1.2 * static_cast<double>(m.floor) / MB + 10;
    double rss = static_cast<double>(m.maxrss_kb) / 1024;
    double top = static_cast<double>(m.top_kb) / 1024;
    double anon = static_cast<double>(m.anon_kb) / 1024;
    const char* met = rss <= limit ? "yes" : (anon <= limit ? "anon" : "NO");
    std::string note = m.note;
    if (m.toplimit_mb != 0) {
      note += "; top's RES <= " + std::to_string(m.toplimit_mb) +
              " MB: " + (top <= static_cast<double>(m.toplimit_mb) ? "yes" : "NO");
    }
    std::printf("%-36s %11.1f %9.1f %9.1f %9.1f %9.1f %-4s %s\n", m.job.c_str(), rss, top, anon,
                static_cast<double>(m.floor) / MB, limit, met, note.c_str());
  }
  if (!notes.empty()) std::printf("\n");
  for (const auto& n : notes) std::printf("%s\n", n.c_str());
  std::printf("load average at the end: %s\n", loadaverage().c_str());
}

int suite(int argc, char** argv) {
  Setup s;
  s.dir = BENCH_SCRATCH;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--scratch" && i + 1 < argc) {
      s.dir = argv[++i];
    } else if (a == "--runs" && i + 1 < argc) {
      s.runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--only" && i + 1 < argc) {
      s.only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--scratch DIR] [--runs N] [--only WORD]\n", argv[0]);
      return 1;
    }
  }
  s.self = bench::besideself("suite_bench");
  s.mapmeld = bench::besideself("../combiner/Mapmeld");
  s.mapsift = bench::besideself("../inspector/Mapsift");
  s.makeranges = bench::besideself("makeranges_bench");
  if (fs::exists(bench::besideself("../gemf/gemf"))) s.gemf = bench::besideself("../gemf/gemf");
  quietoptions();
  fs::create_directories(s.dir);
  s.dir = fs::canonical(s.dir).string();
  s.a = s.dir + "/mapsift_bench";
  s.b = s.dir + "/suite_overlap";
  s.db = s.dir + "/sqlconvert_bench.sqlitedb";
  s.mb = s.dir + "/mbtconvert_bench.mbtiles";
  s.mbnoindex = s.dir + "/mbtconvert_noindex.mbtiles";
  s.r = s.dir + "/suite_ranges";
  s.o = s.dir + "/suite_onerange";
  s.px = s.dir + "/suite_pair_x.sqlitedb";
  s.py = s.dir + "/suite_pair_y.sqlitedb";
  bool made = bench::makegemf(s.dir, "mapsift_bench", bench::largemap()) &&
              bench::makegemf(s.dir, "suite_overlap", overlapmap()) && bench::makedatabase(s.db) &&
              bench::makegemf(s.dir, "suite_ranges", manyranges()) &&
              bench::makegemf(s.dir, "suite_onerange", onerange()) &&
              (!wanted(s, "gemf-sqlitedb") ||
               (bench::makepairdatabase(s.px, false) && bench::makepairdatabase(s.py, true))) &&
              (!wanted(s, "mbtconvert") || (bench::makembtilesdatabase(s.mb, true) &&
                                            bench::makembtilesdatabase(s.mbnoindex, false)));
  if (!made) {
    std::fprintf(stderr, "cannot make the inputs in %s\n", s.dir.c_str());
    return 1;
  }
  uint64_t cells = wanted(s, "sqlconvert") || wanted(s, "meldall") || wanted(s, "gemf-abd")
                       ? databasecells(s.db)
                       : 0;

  MapInfo a = mapinfo(s.a), b = mapinfo(s.b);
  std::printf("inputs in %s: A %.2f GB (%llu positions), B %.2f GB, D %.2f GB (%llu grid cells)\n",
              s.dir.c_str(), static_cast<double>(a.bytes) / 1e9,
              static_cast<unsigned long long>(a.ntiles), static_cast<double>(b.bytes) / 1e9,
              static_cast<double>(fs::file_size(s.db)) / 1e9,
              static_cast<unsigned long long>(cells));
  ChildRun base = bench::runchild({s.mapmeld});
  std::printf("resident size of a Mapmeld run that does nothing (usage only): %.1f MB\n",
              static_cast<double>(base.maxrss_kb) / 1024);
  std::printf("gemf jobs run %s\n",
              s.gemf.empty() ? "the engine through suite_bench --child-combine (no gemf built)"
                             : ("the command " + s.gemf).c_str());
  std::printf("load average at the start: %s\n", loadaverage().c_str());
  notes.push_back("load average at the start: " + loadaverage());
  notes.push_back(s.gemf.empty() ? "gemf jobs: the engine (combinetilesets) through suite_bench "
                                   "--child-combine, the gemf command not being built"
                                 : "gemf jobs: the command " + s.gemf);
  std::fflush(stdout);

  if (wanted(s, "mapsift")) jobmapsift(s);
  if (wanted(s, "rerange")) jobrerange(s);
  if (wanted(s, "meld1")) jobmeldone(s);
  if (wanted(s, "sqlconvert")) jobsqlconvert(s, cells);
  if (wanted(s, "mbtconvert")) {
    jobmbtconvert(s, s.mb, "M");
    jobmbtconvert(s, s.mbnoindex, "N, no index");
  }
  if (wanted(s, "meldall")) jobmeldall(s, cells);
  if (wanted(s, "gemf-abd")) jobgemfabd(s, cells);
  if (wanted(s, "gemf-sqlitedb")) jobgemfsqlitedb(s, databasecells(s.px) + databasecells(s.py));
  if (wanted(s, "gemf-many")) jobgemfmany(s);
  // The jobs of gemf's own subcommands, which only the command runs.
  const bool gemfbuilt = !s.gemf.empty();
  if (gemfbuilt && wanted(s, "gemf-convert-a-mbtiles")) jobgemfconvert(s, false, ".mbtiles", 0);
  if (gemfbuilt && wanted(s, "gemf-convert-a-pmtiles")) jobgemfconvert(s, false, ".pmtiles", 0);
  if (gemfbuilt && wanted(s, "gemf-convert-d-pmtiles")) {
    jobgemfconvert(s, true, ".pmtiles", databasecells(s.db));
  }
  if (gemfbuilt && wanted(s, "gemf-convert-d-gemf")) {
    jobgemfconvert(s, true, ".gemf", databasecells(s.db));
  }
  if (gemfbuilt && wanted(s, "gemf-verify")) jobgemfverify(s);
  if (gemfbuilt && wanted(s, "gemf-select")) jobgemfselect(s);
  if (gemfbuilt && wanted(s, "gemf-overviews")) jobgemfoverviews(s);
  if (gemfbuilt && wanted(s, "gemf-blend")) jobgemfblend(s);
  if (!gemfbuilt &&
      (wanted(s, "gemf-convert") || wanted(s, "gemf-verify") || wanted(s, "gemf-select") ||
       wanted(s, "gemf-overviews") || wanted(s, "gemf-blend"))) {
    notes.push_back(
        "gemf convert, verify, selection, overview and blending jobs skipped: the gemf command is "
        "not built");
  }
  if (wanted(s, "lookup")) joblookup(s);
  if (wanted(s, "makeranges")) jobmakeranges(s);
  if (wanted(s, "sparse")) jobsparse(s);
  printtables(s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--child-sqlconvert") == 0) {
    return childsqlconvert(argv[2], argc >= 4 && std::strcmp(argv[3], "--nommap") == 0);
  }
  if (argc >= 5 && std::strcmp(argv[1], "--child-sqlconvert-with") == 0) {
    return childsqlconvertwith(argv[2], argv[3], argv[4]);
  }
  if (argc >= 3 && std::strcmp(argv[1], "--child-rerange") == 0) return childrerange(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "--child-scan") == 0) return childscan(argv[2], false);
  if (argc >= 3 && std::strcmp(argv[1], "--child-scan-mbtiles") == 0) {
    return childscan(argv[2], true);
  }
  if (argc >= 3 && std::strcmp(argv[1], "--child-mbtconvert") == 0) {
    return childmbtconvert(argv[2]);
  }
  if (argc >= 3 && std::strcmp(argv[1], "--child-lookup") == 0) return childlookup(argv[2]);
  if (argc >= 4 && std::strcmp(argv[1], "--child-combine") == 0) return childcombine(argc, argv);
  if (argc >= 4 && std::strcmp(argv[1], "--child-overview-floor") == 0) {
    return childoverviewfloor(argv[2], argv[3]);
  }
  if (argc >= 5 && std::strcmp(argv[1], "--child-blend-floor") == 0) {
    return childblendfloor(argv[2], argv[3], argv[4]);
  }
  return suite(argc, argv);
}
