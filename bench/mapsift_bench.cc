// How close Mapsift comes to the speed of reading its map's files.
//
// Usage: mapsift_bench [folder [path-to-Mapsift [runs]]]
//
// Makes, once, a GEMF map of about 1.25 GB in the folder (default /work/main/scratch): about
// 100,000 tiles of 5 to 20 KB over zoom levels 10 to 16, one position in ten left empty. A map
// already there is reused. Then times `Mapsift map -p -l-` and `cat` of the same files to
// /dev/null, both with a warm cache (each is run once before it is timed), and prints the median
// times and their ratio. The map is written by the core writer, the way the combiner writes its
// output.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/blobset.h"
#include "core/codec.h"
#include "core/gemf_layout.h"
#include "core/map_writer.h"
#include "core/names.h"

namespace {

constexpr uint32_t MIN_TILE = 5 * 1024;
constexpr uint32_t MAX_TILE = 20 * 1024;

struct Rect {
  uint32_t zoom, min_x, max_x, min_y, max_y;
};

// Several zoom levels, some with more than one range; about 111,000 positions in all.
const std::vector<Rect> RANGES = {
    {10, 500, 529, 300, 329},       {11, 1000, 1059, 600, 659},       {12, 2000, 2079, 1200, 1279},
    {13, 4000, 4119, 2400, 2499},   {14, 8000, 8149, 4800, 4949},     {14, 8300, 8399, 5000, 5099},
    {15, 16000, 16199, 9600, 9799}, {16, 32000, 32119, 19200, 19329},
};

uint32_t mix(uint32_t a, uint32_t b, uint32_t c) {
  uint32_t h = a * 2654435761u ^ (b + 0x9e3779b9u) * 40503u ^ c * 2246822519u;
  h ^= h >> 15;
  h *= 2654435761u;
  return h ^ (h >> 13);
}

// The bytes every tile is cut from: a PNG or a JFIF signature, then noise.
std::vector<uint8_t> tilepool(bool png) {
  std::vector<uint8_t> b(MAX_TILE);
  uint32_t s = png ? 1 : 2;
  for (auto& v : b) {
    s = s * 1103515245u + 12345;
    v = static_cast<uint8_t>(s >> 16);
  }
  const uint8_t pngsig[] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  const uint8_t jfif[] = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00};
  if (png) {
    std::memcpy(b.data(), pngsig, sizeof pngsig);
  } else {
    std::memcpy(b.data(), jfif, sizeof jfif);
  }
  return b;
}

bool makemap(const std::string& dir, const std::string& base) {
  uint64_t ntiles = 0;
  for (const Rect& r : RANGES) ntiles += uint64_t{r.max_x - r.min_x + 1} * (r.max_y - r.min_y + 1);
  HeaderImage img;
  if (!allocheaderimage(img, "BenchProvider", static_cast<uint32_t>(RANGES.size()),
                        static_cast<uint32_t>(ntiles), 0)) {
    return false;
  }
  std::vector<TileRange> ranges;
  uint64_t entry = img.indexpos;
  for (size_t i = 0; i < RANGES.size(); i++) {
    const Rect& q = RANGES[i];
    TileRange r{q.zoom, q.min_x, q.max_x, q.min_y, q.max_y, 0, entry};
    uint8_t rec[RANGE_SIZE];
    storerange(rec, r);
    packrec(RANGE_FORMAT, img.bytes.get() + img.rangepos + RANGE_SIZE * i, rec);
    entry += ENTRY_SIZE * rangepositions(r);
    ranges.push_back(r);
  }
  std::string tmp = dir + "/" + base + "-part";
  BlobSet out;
  if (initwrblob(out, (tmp + ".gemf").c_str()) == 0) return false;
  writeplaceholder(out, img);
  std::vector<uint8_t> png = tilepool(true), jpg = tilepool(false);
  uint64_t running = img.size;
  copytiles(out, ranges, img, running,
            [&](const TileRange& r, uint32_t x, uint32_t y, const uint8_t*& data) -> uint32_t {
              uint32_t h = mix(r.zoom, x, y);
              if (h % 10 == 0) return 0;
              data = (h & 16) != 0 ? png.data() : jpg.data();
              return MIN_TILE + (h >> 8) % (MAX_TILE - MIN_TILE + 1);
            });
  finishmap(out, img);
  for (int n = 0; n < MAX_SPLIT_FILES; n++) {
    std::string from = splitfilename(tmp, n), to = splitfilename(dir + "/" + base, n);
    if (!fileexists(from)) break;
    if (std::rename(from.c_str(), to.c_str()) != 0) return false;
  }
  return true;
}

std::vector<std::string> mapfiles(const std::string& base) {
  std::vector<std::string> files;
  for (int n = 0; n < MAX_SPLIT_FILES && fileexists(splitfilename(base, n)); n++) {
    files.push_back(splitfilename(base, n));
  }
  return files;
}

// Runs the program with stdin and stdout on /dev/null; returns the wall time in seconds, or -1.
double timed(const std::vector<std::string>& args) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", args[0].c_str(), st);
    return -1;
  }
  return secs;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string besideself(const char* rel) {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return rel;
  std::string self(buf, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/') + 1) + rel;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "/work/main/scratch";
  std::string mapsift = argc > 2 ? argv[2] : besideself("../inspector/Mapsift");
  int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  if (runs < 1) runs = 1;
  mkdir(dir.c_str(), 0755);
  std::string base = dir + "/mapsift_bench";
  if (!fileexists(splitfilename(base, 0))) {
    std::printf("writing %s ...\n", splitfilename(base, 0).c_str());
    std::fflush(stdout);
    if (!makemap(dir, "mapsift_bench")) {
      std::fprintf(stderr, "cannot write the map in %s\n", dir.c_str());
      return 1;
    }
  }
  std::vector<std::string> files = mapfiles(base);
  uint64_t bytes = 0;
  for (const auto& f : files) {
    struct stat st {};
    if (stat(f.c_str(), &st) == 0) bytes += static_cast<uint64_t>(st.st_size);
  }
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
  double ms = median(ts), mc = median(tc);
  std::printf("map: %s, %zu file(s), %.3f GB\n", base.c_str(), files.size(),
              static_cast<double>(bytes) / 1e9);
  std::printf("Mapsift -p -l-: median %.3f s (%.0f MB/s) over %d runs\n", ms,
              static_cast<double>(bytes) / 1e6 / ms, runs);
  std::printf("cat > /dev/null: median %.3f s (%.0f MB/s) over %d runs\n", mc,
              static_cast<double>(bytes) / 1e6 / mc, runs);
  std::printf("ratio Mapsift / cat: %.2f\n", ms / mc);
  return 0;
}
