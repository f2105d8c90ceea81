// Micro-benchmarks of the per-tile functions of the copy paths (Google Benchmark):
//   findtile / readtile   the lookup through a map's header, with 1 and with 2,000 ranges;
//   gettile               the combiner's pick of an input, then readtile (one input; and one map
//                         as two inputs, where an empty position is looked up in both);
//   readblob              small tiles read in index order (served from the read-ahead window),
//                         as a view, and in random order (one read per tile).
//   largestempty          one search over a whole level, and makeranges of that level, each
//   makeranges            against the brute-force reference of the tests (Arg 0: fast, 1:
//   reference),
//                         on 1,000 x 1,000 slots with 8 clusters holding 10 % of the tiles.
// makeranges_bench compares the range builder with the brute-force reference on larger levels.
//
// The maps are made once per run in a temporary folder, removed at the end: 32,000 positions of
// 100 to 400 bytes each, one position in ten empty, in one range of 64 x 500 or in 2,000 ranges
// of 4 x 4 that no merge joins.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench/benchdata.h"
#include "combiner/inputs.h"
#include "combiner/merge.h"
#include "core/files/blobset.h"
#include "core/files/names.h"
#include "core/format/header_reader.h"
#include "core/format/readtile.h"
#include "core/ranges/grid_largestempty.h"
#include "core/ranges/rangebuilder.h"
#include "core/run/options.h"
#include "tests/core/rangebuilder_bruteforce.h"
#include "tests/support/settings.h"

using namespace gemftools;

namespace {

// The settings and the log of the runs in this file, as a program owns them.
TestRun run;

struct Pos {
  uint32_t z, x, y;
};

struct TestMap {
  std::string file;
  SplitReader set;
  MapHeader hdr;
  std::vector<Pos> positions;         // every position, in index order
  std::vector<TileIndexEntry> tiles;  // every entry with bytes, in index order
};

std::string folder;
TestMap maps[2];  // [0]: one range, [1]: 2,000 ranges

bench::GemfSpec smallmap(bool many) {
  bench::GemfSpec s;
  s.mintile = 100;
  s.maxtile = 400;
  s.salt = 5;
  if (!many) {
    s.ranges = {{14, 1000, 1063, 2000, 2499}};
    return s;
  }
  for (uint32_t i = 0; i < 50; i++) {
    for (uint32_t j = 0; j < 40; j++)
      s.ranges.push_back({14, 1000 + 8 * i, 1003 + 8 * i, 2000 + 8 * j, 2003 + 8 * j});
  }
  return s;
}

bool setup() {
  char tmpl[] = "/tmp/micro_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  folder = tmpl;
  const char* argv[] = {"micro", "-p", "-l-"};
  run.parse(3, argv);
  run.log.quiet();
  for (int m = 0; m < 2; m++) {
    std::string base = m == 0 ? "one" : "many";
    if (!bench::makegemf(folder, base, smallmap(m == 1))) return false;
    TestMap& t = maps[m];
    t.file = splitfilename(folder + "/" + base, 0);
    if (t.set.open(t.file, run.log) == 0) return false;
    HeaderRead read = readheader(t.set, run.options.apptext);
    if (!read) return false;
    t.hdr = std::move(read.header);
    for (uint32_t i = 0; i < t.hdr.nranges(); i++) {
      TileRange r = t.hdr.range(i);
      const uint8_t* e = t.hdr.at(r.offs);
      for (uint32_t x = r.min_x; x <= r.max_x; x++) {
        for (uint32_t y = r.min_y; y <= r.max_y; y++, e += ENTRY_SIZE) {
          t.positions.push_back({r.zoom, x, y});
          TileIndexEntry entry = loadentry(e);
          if (entry.len != 0) t.tiles.push_back(entry);
        }
      }
    }
  }
  return true;
}

TestMap& mapfor(const benchmark::State& state) { return maps[state.range(0) == 1 ? 0 : 1]; }

void BM_findtile(benchmark::State& state) {
  TestMap& t = mapfor(state);
  size_t i = 0;
  for (auto _ : state) {
    const Pos& p = t.positions[i];
    benchmark::DoNotOptimize(findtile(t.hdr, p.z, p.x, p.y).entrypos());
    if (++i == t.positions.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_findtile)->Arg(1)->Arg(2000);

void BM_readtile(benchmark::State& state) {
  TestMap& t = mapfor(state);
  Blob tile;
  Fault fault;
  size_t i = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    const Pos& p = t.positions[i];
    bytes += readtile(t.set, t.hdr, p.z, p.x, p.y, tile, fault);
    if (++i == t.positions.size()) i = 0;
  }
  if (fault) state.SkipWithError(fault.message.c_str());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_readtile)->Arg(1)->Arg(2000);

// The combiner with this map as its only input (or, for BM_gettile_twoinputs, as both of two
// inputs: where the later one has an empty position the earlier one is asked as well, so each
// empty position costs two lookups); gettile visits the positions of its output ranges.
void gettilebench(benchmark::State& state, int32_t inputs) {
  TestMap& t = mapfor(state);
  auto in = std::make_unique<CombineInputs>();
  MergeTables tables;
  for (int32_t j = 0; j < inputs; j++) {
    if (in->insets[j].open(t.file, run.log) == 0) {
      state.SkipWithError("cannot open the map");
      return;
    }
    in->inhdrs[j] = std::move(readheader(in->insets[j], run.options.apptext).header);
  }
  in->ninputs = inputs;
  if (Combine(run.log, *in, tables, 8)) {
    state.SkipWithError("no memory for the merge");
    return;
  }
  std::vector<Pos> live;
  uint32_t liveranges = 0;
  for (uint32_t z = 0; z < ZOOM_LEVELS; z++) {
    if (tables.zoomcount[z] == 0 || !tables.zoomtable[z]) continue;
    for (const MergeEntry& e : tables.zoomtable[z]->entries) {
      if (!e.live()) continue;
      liveranges++;
      for (uint32_t x = e.min_x; x <= e.max_x; x++)
        for (uint32_t y = e.min_y; y <= e.max_y; y++) live.push_back({z, x, y});
    }
  }
  Blob tile;
  Fault fault;
  size_t i = 0;
  for (auto _ : state) {
    const Pos& p = live[i];
    benchmark::DoNotOptimize(
        gettile(*in, tables, static_cast<int32_t>(p.z), p.x, p.y, tile, fault));
    if (++i == live.size()) i = 0;
  }
  if (fault) state.SkipWithError(fault.message.c_str());
  state.SetItemsProcessed(state.iterations());
  state.counters["ranges"] = liveranges;
}
void BM_gettile(benchmark::State& state) { gettilebench(state, 1); }
void BM_gettile_twoinputs(benchmark::State& state) { gettilebench(state, 2); }
BENCHMARK(BM_gettile)->Arg(1)->Arg(2000);
BENCHMARK(BM_gettile_twoinputs)->Arg(1)->Arg(2000);

void BM_readblob_sequential(benchmark::State& state) {
  TestMap& t = maps[0];
  Blob tile;
  Fault fault;
  size_t i = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    bytes += t.set.readat(t.tiles[i].offs, t.tiles[i].len, tile, fault);
    if (++i == t.tiles.size()) i = 0;
  }
  if (fault) state.SkipWithError(fault.message.c_str());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_readblob_sequential);

void BM_readblobview_sequential(benchmark::State& state) {
  TestMap& t = maps[0];
  std::span<const uint8_t> view;
  Fault fault;
  size_t i = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    bytes += t.set.viewat(t.tiles[i].offs, t.tiles[i].len, view, fault);
    benchmark::DoNotOptimize(view.data());
    if (++i == t.tiles.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_readblobview_sequential);

void BM_readblob_random(benchmark::State& state) {
  TestMap& t = maps[0];
  std::vector<TileIndexEntry> order = t.tiles;
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  Blob tile;
  Fault fault;
  size_t i = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    bytes += t.set.readat(order[i].offs, order[i].len, tile, fault);
    if (++i == order.size()) i = 0;
  }
  if (fault) state.SkipWithError(fault.message.c_str());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_readblob_random);

// The level of the range builder benchmarks, made once.
struct Level {
  MapHeader hdr;
  std::vector<uint8_t> cells;  // GRID_PRESENT / GRID_EMPTY, x-major
  uint32_t side = 1000;
};

const Level& level() {
  static const Level l = [] {
    Level v;
    std::mt19937_64 rng(42);
    std::vector<uint8_t> present = bench::clustertiles(v.side, 0.10, 8, 0.9, rng);
    v.hdr = bench::levelheader(v.side, present);
    v.cells.resize(present.size());
    for (size_t k = 0; k < present.size(); k++)
      v.cells[k] = present[k] != 0 ? GRID_PRESENT : GRID_EMPTY;
    return v;
  }();
  return l;
}

void BM_largestempty(benchmark::State& state) {
  const Level& l = level();
  const GridRect all{0, 0, l.side, l.side};
  EmptyScratch scratch;
  if (!allocemptyscratch(scratch, l.side)) {
    state.SkipWithError("no memory");
    return;
  }
  GridRect out{};
  uint64_t area = 0;
  for (auto _ : state) {
    area = state.range(0) == 0 ? largestempty(all, l.cells.data(), l.side, &out, scratch)
                               : bruteforce::largestempty(all, l.cells.data(), l.side, &out);
    benchmark::DoNotOptimize(area);
  }
  state.counters["area"] = static_cast<double>(area);
  state.SetItemsProcessed(state.iterations() * int64_t{l.side} * l.side);
}
BENCHMARK(BM_largestempty)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_makeranges(benchmark::State& state) {
  const Level& l = level();
  uint32_t ranges = 0;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      ranges = makeranges(run.log, l.hdr, 5, 8).nranges();
    } else {
      ranges = bruteforce::makeranges(run.log, l.hdr, 5, 8).nranges();
    }
    benchmark::DoNotOptimize(ranges);
  }
  state.counters["ranges"] = ranges;
  state.SetItemsProcessed(state.iterations() * int64_t{l.side} * l.side);
}
BENCHMARK(BM_makeranges)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!setup()) {
    std::fprintf(stderr, "cannot make the maps in %s\n", folder.c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(folder);
  return 0;
}
