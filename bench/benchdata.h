// The benchmarks' large inputs and the plumbing they share.
//
// Inputs are made once into a scratch folder and reused by later runs: each is written under a
// temporary name and renamed when complete, so an interrupted run is never taken for a finished
// one. Generation is deterministic: the same call makes the same bytes.
//
// Child processes are run with stdin and stdout on /dev/null (or stdout captured) and timed with
// the wall clock; their peak resident size and their user and system time come from the kernel's
// accounting (wait4); the peaks of their resident size as top shows it (VmRSS) and of their
// anonymous memory (what they allocated, as against file pages they mapped) are sampled from /proc
// while they run.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/format/gemf_layout.h"
#include "imaging/image.h"

using namespace gemftools;

namespace bench {

struct Rect {
  uint32_t zoom, min_x, max_x, min_y, max_y;
};

// A GEMF map of generated tiles. Each position gets a hash of (zoom, x, y, salt); one position in
// `holeevery` is left empty (0: none), and so is every position for which `absent` says so. A tile
// is a PNG or JFIF signature followed by noise, of mintile..maxtile bytes, or one of `pool`.
struct GemfSpec {
  std::string provider = "BenchProvider";
  std::vector<Rect> ranges;
  uint32_t mintile = 5 * 1024;
  uint32_t maxtile = 20 * 1024;
  uint32_t salt = 0;
  uint32_t holeevery = 10;
  std::function<bool(uint32_t zoom, uint32_t x, uint32_t y)> absent;
  // When not empty, every tile is one of these (picked by the hash) instead of noise.
  std::vector<std::vector<uint8_t>> pool;
};

// The map of about 1.25 GB: about 100,000 tiles of 5 to 20 KB over zoom levels 10 to 16.
GemfSpec largemap();

// Writes the map dir/base.gemf (and split files) unless it is there already. False on failure.
bool makegemf(const std::string& dir, const std::string& base, const GemfSpec& shape);

// A Locus tile database of about 200,000 tiles of 5 to 20 KB (about 2.7 GB) on GEMF levels 10 to
// 16, with an empty block in every level, made unless the file is there already.
bool makedatabase(const std::string& path);

// The same tiles as an MBTiles database (rows counted from the south, a unique index on the
// position as GDAL writes it, or no index at all), about 2.5 GB, made unless the file is there
// already.
bool makembtilesdatabase(const std::string& path, bool indexed);

// One scan reading every image blob (column `column` of sql) with the database file mapped: the
// least a conversion must read. Returns the seconds; total receives a checksum of the bytes.
inline constexpr const char* LOCUS_BLOB_SCAN = "select * from tiles";
inline constexpr const char* MBTILES_BLOB_SCAN = "select tile_data from tiles";
double blobscan(const std::string& path, uint64_t& total, const char* sql = LOCUS_BLOB_SCAN,
                int column = 4);

// Two overlapping Locus databases of about 43,000 tiles of 5 to 20 KB each (0.55 GB), on GEMF
// levels 10 to 16: the second (second = true) covers the east half of the first and as much again
// beyond it, with other bytes. Made unless the file is there already.
bool makepairdatabase(const std::string& path, bool second);

// Many small inputs over one base map: the base (zoom 8-13, about 34,000 tiles of 200-2,000
// bytes) and detail map k (0..298) of a city (8 x 8 tiles at zoom 13 and 16 x 16 at zoom 14), the
// cities on a lattice where each overlaps its neighbours and the base.
GemfSpec manybase();
GemfSpec manydetail(uint32_t k);
inline constexpr uint32_t MANY_DETAILS = 299;

// Tile databases of a given spread (made once, like makedatabase), with small images of 200-800
// bytes:
//   CORNERS17, CORNERS19  three tiles at opposite corners of GEMF level 17 or 19
//   CLUSTERS              about 1,000,000 tiles in 200 square clusters, full, spread over a
//                         continent (32,768 x 32,768 tiles of level 17) at levels 12-17
//   BLOCK                 as many tiles on the same levels in one full square per level
enum class Spread { CORNERS17, CORNERS19, CLUSTERS, BLOCK };
bool makespreaddatabase(const std::string& path, Spread spread);

// The files of a map's set: base.gemf, base.gemf-1, ... up to the first that is missing.
std::vector<std::string> mapfiles(const std::string& base);
uint64_t filesbytes(const std::vector<std::string>& files);
void removemap(const std::string& base);

// Writes the files' pages to the disk (fsync of each; a file that is not there is passed over), so
// that a timing that ends after it ends with its output on the disk. Returns the seconds.
double syncfiles(const std::vector<std::string>& files);

double now();
double median(std::vector<double> v);

// A path relative to the folder of the running program.
std::string besideself(const std::string& rel);

struct ChildRun {
  bool ok = false;         // exited with status 0
  int status = 0;          // the wait status
  double seconds = 0;      // wall time from fork to exit
  uint64_t maxrss_kb = 0;  // peak resident set, from the kernel
  uint64_t anon_kb = 0;    // peak anonymous resident memory, sampled (0 when never sampled)
  uint64_t top_kb = 0;  // peak resident size as top shows it (VmRSS, file pages included), sampled
  double cpu_seconds = 0;  // user + system time of the child and the children it waited for
  std::string out;         // standard output, when captured
};

// Runs args[0] (searched in PATH) with stdin on /dev/null; stdout is captured when capture is
// set, else sent to /dev/null.
ChildRun runchild(const std::vector<std::string>& args, bool capture = false);

// One zoom level as a one-record header of side x side slots (zoom 12, x from 1000, y from 2000);
// present[k] != 0 gives slot k (x-major) a tile.
MapHeader levelheader(uint32_t side, const std::vector<uint8_t>& present);

// Present marks for side x side slots: each slot at random with the given chance, or in
// `clusters` discs at random places, each filled at `fill`, so that about `fraction` of the
// level holds a tile.
std::vector<uint8_t> randomtiles(uint32_t side, double fraction, std::mt19937_64& rng);
std::vector<uint8_t> clustertiles(uint32_t side, double fraction, uint32_t clusters, double fill,
                                  std::mt19937_64& rng);

// Map-like 256 x 256 images: fill paints a rectangle (clipped to the tile) in one colour;
// basetile is an opaque base tile (land, blocks of parks and buildings, roads with darker edges, a
// little noise over the land; 20 to 40 KB as PNG), the same for the same seed; overlaytile a
// mostly transparent overlay (translucent areas, opaque routes with soft edges).
void fill(Image& img, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, const uint8_t c[4]);
Image basetile(uint32_t seed);
Image overlaytile(uint32_t seed);

}  // namespace bench
