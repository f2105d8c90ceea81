// Times makeranges on one large zoom level against the brute-force reference in
// tests/core/rangebuilder_bruteforce.h, and against one pass over the grid as the floor.
//
// Usage: makeranges_bench [seconds [label]]
//   seconds: the time budget of the reference per level (default 20); label: run only the levels
//   whose label contains it.
// Prints one line per level: the floor, the range builder (best of several runs), the reference
// (or the time after which it was given up) and the ratio.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/benchdata.h"
#include "core/format/gemf_layout.h"
#include "core/ranges/rangebuilder.h"
#include "core/run/options.h"
#include "tests/core/rangebuilder_bruteforce.h"
#include "tests/support/settings.h"

using namespace gemftools;

namespace {

// The settings and the log of the runs in this file, as a program owns them.
TestRun run;

using Clock = std::chrono::steady_clock;

volatile uint64_t sink;      // keeps the floor pass from being optimised away
const char* only = nullptr;  // runs only the levels whose label contains this text

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The floor: one pass over the index that turns every entry into a grid byte, as makeranges
// does first. (A sparse sample of the grid is read back so that the pass cannot be left out.)
double floorpass(const MapHeader& h, uint64_t* sample) {
  const uint64_t n = h.ntiles();
  std::vector<uint8_t> grid(n);
  auto t0 = Clock::now();
  const uint8_t* e = h.at(h.head().indexofs);
  for (uint64_t k = 0; k < n; k++) grid[k] = loadentrylen(e + 12 * k) != 0 ? 0x31 : 0x2E;
  uint64_t count = 0;
  for (uint64_t k = 0; k < n; k += 4093) count += grid[k] == 0x31;
  auto t1 = Clock::now();
  *sample = count;
  return seconds(t0, t1);
}

void runlevel(const char* name, uint32_t side, const std::vector<uint8_t>& tiles, double budget) {
  if (only != nullptr && std::strstr(name, only) == nullptr) return;
  MapHeader h = bench::levelheader(side, tiles);
  uint64_t sample = 0;
  double floor = 1e9;
  for (int i = 0; i < 3; i++) floor = std::min(floor, floorpass(h, &sample));
  sink = sink + sample;
  uint64_t present = 0;
  for (uint8_t t : tiles) present += t;

  double fast = 1e9;
  ZoomRangeTable table;
  for (int i = 0; i < 3; i++) {
    auto t0 = Clock::now();
    table = makeranges(run.log, h, 5, 8);
    fast = std::min(fast, seconds(t0, Clock::now()));
  }

  const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(budget));
  bruteforce::bruteforcedeadline = &deadline;
  bruteforce::bruteforceexpired = false;
  auto t0 = Clock::now();
  MapHeader ref = bruteforce::makeranges(run.log, h, 5, 8);
  double slow = seconds(t0, Clock::now());
  bruteforce::bruteforcedeadline = nullptr;

  std::printf("%-28s %5ux%-5u %8.1f%% present  ranges %4u  slots %9u\n", name, side, side,
              100.0 * static_cast<double>(present) / (double(side) * side), table.nranges(),
              table.ntiles());
  std::printf("    floor (one grid pass) %9.2f ms   makeranges %9.2f ms (%.1fx floor)\n",
              floor * 1e3, fast * 1e3, fast / floor);
  if (bruteforce::bruteforceexpired) {
    std::printf("    reference ran out of its %.0f s budget: more than %.0fx slower\n", budget,
                slow / fast);
  } else {
    bool same = ref.size == table.size && std::memcmp(ref.block.get(), table.block.get(),
                                                      16 + 32 * size_t{ref.nranges()}) == 0;
    std::printf("    reference %12.2f ms   speed-up %.0fx   tables %s\n", slow * 1e3, slow / fast,
                same ? "equal" : "DIFFER");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  double budget = argc > 1 ? std::atof(argv[1]) : 20.0;
  if (argc > 2) only = argv[2];
  run.log.quiet();  // the zoom lines are not part of the measurement
  run.log.setdumplevel(0);
  std::mt19937_64 rng(42);
  for (double fraction : {0.01, 0.10, 0.50}) {
    std::string label = "random " + std::to_string(static_cast<int>(fraction * 100)) + " %";
    runlevel(label.c_str(), 2000, bench::randomtiles(2000, fraction, rng), budget);
    label = "8 clusters " + std::to_string(static_cast<int>(fraction * 100)) + " %";
    runlevel(label.c_str(), 2000, bench::clustertiles(2000, fraction, 8, 0.9, rng), budget);
  }
  runlevel("12 dense clusters", 3000, bench::clustertiles(3000, 0.05, 12, 0.97, rng), budget);
  runlevel("20 dense clusters, large", 10000, bench::clustertiles(10000, 0.03, 20, 0.97, rng),
           budget);
  return 0;
}
