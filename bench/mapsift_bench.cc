// How close Mapsift comes to the speed of reading its map's files.
//
// Usage: mapsift_bench [folder [path-to-Mapsift [runs]]]
//
// Makes, once, a GEMF map of about 1.25 GB in the folder (default scratch/ beside the sources):
// about 100,000 tiles of 5 to 20 KB over zoom levels 10 to 16, one position in ten left empty. A
// map already there is reused. Then times `Mapsift map -p -l-` and `cat` of the same files to
// /dev/null, both with a warm cache (each is run once before it is timed), and prints the median
// times and their ratio. The map is written by the core writer, the way the combiner writes its
// output.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/benchdata.h"
#include "core/files/names.h"

using namespace gemftools;

namespace {

// Runs the program; returns the wall time in seconds, or -1.
double timed(const std::vector<std::string>& args) {
  bench::ChildRun run = bench::runchild(args);
  if (!run.ok) {
    std::fprintf(stderr, "%s failed (status %d)\n", args[0].c_str(), run.status);
    return -1;
  }
  return run.seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : BENCH_SCRATCH;
  std::string mapsift = argc > 2 ? argv[2] : bench::besideself("../inspector/Mapsift");
  int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  if (runs < 1) runs = 1;
  mkdir(dir.c_str(), 0755);
  std::string base = dir + "/mapsift_bench";
  if (!bench::makegemf(dir, "mapsift_bench", bench::largemap())) {
    std::fprintf(stderr, "cannot write the map in %s\n", dir.c_str());
    return 1;
  }
  std::vector<std::string> files = bench::mapfiles(base);
  uint64_t bytes = bench::filesbytes(files);
  std::vector<std::string> sift = {mapsift, splitfilename(base, 0), "-p", "-l-"};
  std::vector<std::string> cat = {"cat"};
  cat.insert(cat.end(), files.begin(), files.end());

  std::vector<double> ts, tc;
  if (timed(sift) < 0 || timed(cat) < 0) return 1;
  for (int i = 0; i < runs; i++) {
    double a = timed(sift), b = timed(cat);
    if (a < 0 || b < 0) return 1;
    ts.push_back(a);
    tc.push_back(b);
  }
  double ms = bench::median(ts), mc = bench::median(tc);
  std::printf("map: %s, %zu file(s), %.3f GB\n", base.c_str(), files.size(),
              static_cast<double>(bytes) / 1e9);
  std::printf("Mapsift -p -l-: median %.3f s (%.0f MB/s) over %d runs\n", ms,
              static_cast<double>(bytes) / 1e6 / ms, runs);
  std::printf("cat > /dev/null: median %.3f s (%.0f MB/s) over %d runs\n", mc,
              static_cast<double>(bytes) / 1e6 / mc, runs);
  std::printf("ratio Mapsift / cat: %.2f\n", ms / mc);
  return 0;
}
