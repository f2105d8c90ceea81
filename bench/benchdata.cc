/*
 * Generates map files and SQLite tile databases for benchmarks, along with in-memory headers,
 * presence marks and images, and holds the helpers that time, measure and run things. A function
 * that makes a file returns at once if its target exists; otherwise it writes under a temporary
 * name and renames at the end, so a changed generator takes effect only after the old file is
 * deleted. GEMF maps go from a GemfSpec through a callback that hashes each position. Databases go
 * from a tile walk, with bytes drawn from one seeded sequence, into a prepared insert, so adding
 * or moving a draw changes the tiles after it.
 */
#include "bench/benchdata.h"

#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/files/blobset.h"
#include "core/files/map_writer.h"
#include "core/files/names.h"
#include "core/format/codec.h"
#include "core/format/gemf_layout.h"
#include "core/run/console.h"
#include "core/run/log.h"

using namespace gemftools;

namespace bench {

namespace fs = std::filesystem;

namespace {

// Unsigned products wrap at 2^32, and the shifts fold high bits into low ones, which matters
// because makegemf takes remainders and single bits of the result. Changing a constant moves the
// holes and changes the formats and lengths of generated maps.
uint32_t mix(uint32_t a, uint32_t b, uint32_t c) {
  uint32_t h = a * 2654435761u ^ (b + 0x9e3779b9u) * 40503u ^ c * 2246822519u;
  h ^= h >> 15;
  h *= 2654435761u;
  return h ^ (h >> 13);
}

// The bytes every tile is cut from: a PNG or a JFIF signature, then noise.
std::vector<uint8_t> tilepool(bool png, uint32_t size) {
  // At least 16 bytes, so that the 11-byte JFIF signature copied below fits even when a smaller
  // size is asked for.
  std::vector<uint8_t> b(std::max<uint32_t>(size, 16));
  // Different seeds keep the noise of the two pools from being the same.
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

bool check(int rc, sqlite3* db, const char* what) {
  // A step reports ROW or DONE where exec, open and prepare report OK, so accepting all three lets
  // one helper serve every call.
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
  std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
  return false;
}

// A xorshift generator: next() changes s and returns it. The seed must not be zero, because shifts
// and xors of zero give zero for ever.
struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

}  // namespace

GemfSpec largemap() {
  // Bounds are inclusive, so {10, 500, 529, 300, 329} is 30 x 30 = 900 positions. Provider, tile
  // sizes and one hole in ten come from GemfSpec's defaults.
  GemfSpec s;
  // Several zoom levels, some with more than one range; about 111,000 positions in all.
  s.ranges = {
      {10, 500, 529, 300, 329},       {11, 1000, 1059, 600, 659},
      {12, 2000, 2079, 1200, 1279},   {13, 4000, 4119, 2400, 2499},
      {14, 8000, 8149, 4800, 4949},   {14, 8300, 8399, 5000, 5099},
      {15, 16000, 16199, 9600, 9799}, {16, 32000, 32119, 19200, 19329},
  };
  return s;
}

bool makegemf(const std::string& dir, const std::string& base, const GemfSpec& shape) {
  // Only the first file's name is tested, and the shape is not compared: a changed spec under an
  // old base name still yields the old map.
  if (fileexists(splitfilename(dir + "/" + base, 0))) return true;
  std::printf("making %s/%s.gemf (once) ...\n", dir.c_str(), base.c_str());
  std::fflush(stdout);
  uint64_t ntiles = 0;
  for (const Rect& r : shape.ranges) {
    // The product is taken in 64 bits, so a large range cannot wrap before the limit of 32 bits is
    // tested below.
    ntiles += uint64_t{r.max_x - r.min_x + 1} * (r.max_y - r.min_y + 1);
  }
  HeaderImage img;
  if (ntiles > UINT32_MAX ||
      !allocheaderimage(img, shape.provider.c_str(), static_cast<uint32_t>(shape.ranges.size()),
                        static_cast<uint32_t>(ntiles), 0)) {
    return false;
  }
  std::vector<TileRange> ranges;
  // Index entries of the ranges lie one after another in the order of shape.ranges. In largemap
  // the first range has 900 positions, so the second range's entries begin 900 * ENTRY_SIZE
  // further on.
  uint64_t entry = img.indexpos;
  for (size_t i = 0; i < shape.ranges.size(); i++) {
    const Rect& q = shape.ranges[i];
    // The same range is kept twice: as a record in the header image and as a TileRange for
    // copytiles. Both must carry the same entry offset.
    TileRange r{q.zoom, q.min_x, q.max_x, q.min_y, q.max_y, 0, entry};
    putimagerange(img, static_cast<uint32_t>(i),
                  filerecord(q.zoom, q.min_x, q.max_x, q.min_y, q.max_y, entry));
    entry += ENTRY_SIZE * rangepositions(r);
    ranges.push_back(r);
  }
  std::string tmp = dir + "/" + base + "-part";
  // The writer's traces are not wanted: a quiet log.
  Console console;
  Log log(console);
  log.quiet();
  SplitWriter out;
  if (!out.create(tmp + ".gemf", log)) return false;
  // Space for the header goes out before any tile; finishmap gets the same image once copytiles
  // has been through the ranges.
  if (writeplaceholder(out, img)) return false;
  // Both pools are maxtile long, so any length up to maxtile can be handed out from their start
  // without a copy. They must outlive copytiles, which receives bare pointers into them.
  std::vector<uint8_t> png = tilepool(true, shape.maxtile), jpg = tilepool(false, shape.maxtile);
  // The +1 makes maxtile itself reachable: 5120 to 20480 gives 15361 lengths. mintile must not
  // exceed maxtile, or the subtraction wraps.
  const uint32_t spread = shape.maxtile - shape.mintile + 1;
  uint64_t running = img.size;
  Fault fault;
  copytiles(console, out, ranges, img, running, fault,
            [&](const TileRange& r, uint32_t x, uint32_t y, FetchedBytes& data) -> uint32_t {
              uint32_t h = mix(r.zoom, x, y);
              // The salt gives maps that cover the same positions different holes and tiles. A
              // salt of 0 leaves the plain position hash.
              if (shape.salt != 0) h = mix(h, shape.salt, r.zoom);
              // A length of 0 tells the copier that the position has no tile. The test for
              // holeevery being 0 also keeps the remainder from dividing by zero.
              if (shape.holeevery != 0 && h % shape.holeevery == 0) return 0;
              if (shape.absent && shape.absent(r.zoom, x, y)) return 0;
              if (!shape.pool.empty()) {
                // Dropping the low 8 bits keeps the choice of tile, and of the length below, apart
                // from bit 4, which picks PNG or JFIF.
                const std::vector<uint8_t>& tile = shape.pool[(h >> 8) % shape.pool.size()];
                data = tile.data();
                return static_cast<uint32_t>(tile.size());
              }
              data = (h & 16) != 0 ? png.data() : jpg.data();
              return shape.mintile + (h >> 8) % spread;
            });
  if (fault || finishmap(out, img)) return false;
  // The set is renamed file by file until the first number that does not exist, since the number
  // of split files is not known beforehand.
  for (int n = 0;; n++) {
    std::string from = splitfilename(tmp, n), to = splitfilename(dir + "/" + base, n);
    if (!fileexists(from)) break;
    if (std::rename(from.c_str(), to.c_str()) != 0) return false;
  }
  return true;
}

namespace {

// Where a benchmark database's tiles lie: level 16 is width x height tiles from (x0, y0), each
// lower level a quarter of the one above; the right half of each level's top quarter is an empty
// block, and one position in fifty is a hole. seed picks the tiles' bytes and the holes.
struct TileArea {
  uint32_t width = 420, height = 420;
  uint32_t x0 = 1000, y0 = 3000;
  uint64_t seed = 0x9E3779B97F4A7C15ull;
};

// The tiles of a benchmark database, in their insertion order: tiles of 5 to 20 KB on GEMF levels
// 10 to 16 over the area. tile(level, x, y, bytes, len) is called for each; false from it ends the
// walk. Returns false then, else true, with the count and bytes.
template <class Tile>
bool eachbenchtile(const TileArea& area, uint64_t& count, uint64_t& bytes, Tile&& tile) {
  constexpr int FIRST_LEVEL = 10;
  constexpr int LAST_LEVEL = 16;
  constexpr uint32_t MIN_TILE = 5 * 1024;
  constexpr uint32_t MAX_TILE = 20 * 1024;
  Rng rng{area.seed};
  std::vector<uint8_t> buf(MAX_TILE);
  // The counts are reset here, so a caller's earlier values do not matter.
  count = bytes = 0;
  for (int level = LAST_LEVEL; level >= FIRST_LEVEL; level--) {
    auto shift = static_cast<uint32_t>(LAST_LEVEL - level);
    // Halving per level: a width of 420 gives 210 at level 15 and 6 at level 10. The lower bound
    // of 1 keeps a small area from vanishing at the low levels.
    uint32_t w = std::max(1u, area.width >> shift), h = std::max(1u, area.height >> shift);
    uint32_t x0 = area.x0 >> shift, y0 = area.y0 >> shift;
    for (uint32_t y = y0; y < y0 + h; y++) {
      for (uint32_t x = x0; x < x0 + w; x++) {
        // At level 16 with the default area this blanks columns 211 to 419 of rows 0 to 104. The
        // offsets are relative to x0 and y0, so the block moves with the area.
        bool block = x - x0 > w / 2 && y - y0 < h / 4;
        // A position in the block draws no random number, while a hole draws one. The order of the
        // two tests is therefore part of what fixes the bytes of later tiles.
        if (block || rng.next() % 50 == 0) continue;
        uint32_t len = MIN_TILE + static_cast<uint32_t>(rng.next() % (MAX_TILE - MIN_TILE + 1));
        // Noise is copied 8 bytes at a time and the last copy is cut short: with len 5121 the
        // final step writes 1 byte. Without the cut a tile of MAX_TILE - 1 bytes would run past
        // the buffer.
        for (uint32_t i = 0; i < len; i += 8) {
          uint64_t v = rng.next();
          std::memcpy(buf.data() + i, &v, std::min<uint32_t>(8, len - i));
        }
        // The buffer is refilled for the next tile, so the callback must be done with the bytes
        // when it returns.
        if (!tile(level, x, y, buf.data(), len)) return false;
        count++;
        bytes += len;
      }
    }
  }
  return true;
}

// Makes a database at path (through path.part, renamed when complete) with the schema, inserting
// every benchmark tile with the statement, whose parameters bind(statement, level, x, y, bytes,
// len) sets.
template <class Bind>
bool makebenchdb(const std::string& path, const char* schema, const char* insert, Bind&& bind,
                 const TileArea& area = {}) {
  if (fs::exists(path)) return true;
  std::string part = path + ".part";
  // Clears what an interrupted or failed run left behind; otherwise the schema's create table
  // would meet an existing table.
  fs::remove(part);
  std::printf("making %s (once, a minute or two) ...\n", path.c_str());
  std::fflush(stdout);
  double t0 = now();
  sqlite3* db = nullptr;
  if (!check(sqlite3_open(part.c_str(), &db), db, "open")) return false;
  // The schema text must end with "begin;", because the commit below needs an open transaction,
  // and one transaction for all inserts avoids a commit per tile.
  if (!check(sqlite3_exec(db, schema, nullptr, nullptr, nullptr), db, "schema")) return false;
  sqlite3_stmt* ins = nullptr;
  if (!check(sqlite3_prepare_v2(db, insert, -1, &ins, nullptr), db, "prepare")) return false;
  uint64_t count = 0, bytes = 0;
  bool ok =
      eachbenchtile(area, count, bytes,
                    [&](int level, uint32_t x, uint32_t y, const uint8_t* data, uint32_t len) {
                      bind(ins, level, x, y, data, len);
                      // The result is checked before the reset, while the connection's error
                      // message still belongs to this step. The reset then readies the statement
                      // for the next binding.
                      bool stepped = check(sqlite3_step(ins), db, "insert");
                      sqlite3_reset(ins);
                      return stepped;
                    });
  sqlite3_finalize(ins);
  if (!ok) return false;
  if (!check(sqlite3_exec(db, "commit", nullptr, nullptr, nullptr), db, "commit")) return false;
  sqlite3_close(db);
  // The rename comes after commit and close, so the final name appears only on a database whose
  // inserts all succeeded.
  fs::rename(part, path);
  std::printf("made %llu tiles, %.2f GB of images, in %.0f s\n",
              static_cast<unsigned long long>(count), static_cast<double>(bytes) / 1e9, now() - t0);
  return true;
}

}  // namespace

namespace {

// A Locus database of the area's tiles.
bool makelocusdatabase(const std::string& path, const TileArea& area) {
  const char* schema =
      "pragma journal_mode=off; pragma synchronous=off;"
      "create table tiles (x int, y int, z int, s int, image blob, primary key (x, y, z, s));"
      "create table info (minzoom, maxzoom, a, b, c, provider);"
      "insert into info values (10, 16, 0, 0, 0, 'BenchProvider');"
      "begin;";
  return makebenchdb(
      path, schema, "insert into tiles values (?1, ?2, ?3, 0, ?4)",
      [](sqlite3_stmt* ins, int level, uint32_t x, uint32_t y, const uint8_t* data, uint32_t len) {
        sqlite3_bind_int(ins, 1, static_cast<int>(x));
        sqlite3_bind_int(ins, 2, static_cast<int>(y));
        // The z column counts down as the level goes up: level 16 is stored as 1 and level 10 as
        // 7.
        sqlite3_bind_int(ins, 3, 17 - level);
        // SQLITE_STATIC makes SQLite use the walk's buffer without copying it. This holds because
        // the statement is stepped before the buffer is refilled.
        sqlite3_bind_blob(ins, 4, data, static_cast<int>(len), SQLITE_STATIC);
      },
      area);
}

}  // namespace

bool makedatabase(const std::string& path) { return makelocusdatabase(path, TileArea{}); }

bool makepairdatabase(const std::string& path, bool second) {
  // Level 16 is 180 x 180 tiles (about 43,000 tiles in all, 0.55 GB); the second lies 90 columns
  // to the east of the first, so that the two share half their area, with other bytes.
  TileArea area;
  area.width = area.height = 180;
  // At level 16 the columns are 1000 to 1179 and 1090 to 1269, sharing 1090 to 1179. Rounding
  // shifts this lower down: at level 10 they are 15 to 16 and 17 to 18, side by side.
  area.x0 = second ? 1090 : 1000;
  area.seed = second ? 0xD1B54A32D192ED03ull : 0x8CB92BA72F3D8DD7ull;
  return makelocusdatabase(path, area);
}

GemfSpec manybase() {
  GemfSpec s;
  s.provider = "BenchBase";
  s.salt = 300;
  s.mintile = 200;
  s.maxtile = 2000;
  // Zoom 8 to 13; zoom 13 is 160 x 160 tiles from (4000, 2400), each level below a quarter.
  for (uint32_t z = 8; z <= 13; z++) {
    // 160, 4000 and 2400 all divide by 32, so the shifts lose nothing and each level covers the
    // same ground. Zoom 8 is 5 x 5 tiles, x 125 to 129 and y 75 to 79.
    const uint32_t shift = 13 - z, side = 160u >> shift;
    s.ranges.push_back({z, 4000u >> shift, (4000u >> shift) + side - 1, 2400u >> shift,
                        (2400u >> shift) + side - 1});
  }
  return s;
}

GemfSpec manydetail(uint32_t k) {
  GemfSpec s;
  s.provider = "BenchDetail" + std::to_string(k);
  // A salt of its own for each k gives overlapping detail maps different tiles at a shared
  // position.
  s.salt = 1000 + k;
  s.mintile = 200;
  s.maxtile = 2000;
  // 13 columns by 23 rows of cities, 6 tiles apart at zoom 13 and 8 across: each overlaps its
  // neighbours by two columns or rows, and the base map at zoom 13.
  const uint32_t x = 4000 + 6 * (k % 13), y = 2400 + 6 * (k / 13);
  s.ranges = {{13, x, x + 7, y, y + 7}, {14, 2 * x, 2 * x + 15, 2 * y, 2 * y + 15}};
  return s;
}

bool makembtilesdatabase(const std::string& path, bool indexed) {
  // The layout GDAL's MBTiles driver writes: a tiles table with a unique index on the position.
  std::string schema =
      "pragma journal_mode=off; pragma synchronous=off;"
      "create table metadata (name text, value text);"
      "insert into metadata values ('name', 'BenchMbtiles'), ('format', 'png'),"
      " ('minzoom', '10'), ('maxzoom', '16');"
      "create table tiles (zoom_level integer not null, tile_column integer not null, tile_row "
      "integer not null, tile_data blob not null";
  // Both endings close the column list and open the transaction that makebenchdb commits.
  schema += indexed ? ", unique (zoom_level, tile_column, tile_row));begin;" : ");begin;";
  return makebenchdb(
      path, schema.c_str(), "insert into tiles values (?1, ?2, ?3, ?4)",
      [](sqlite3_stmt* ins, int level, uint32_t x, uint32_t y, const uint8_t* data, uint32_t len) {
        sqlite3_bind_int(ins, 1, level);
        sqlite3_bind_int(ins, 2, static_cast<int>(x));
        // MBTiles counts rows from the south, so the row is mirrored within the level's 2^level
        // rows: y = 46 at level 10 becomes 1023 - 46 = 977.
        sqlite3_bind_int64(ins, 3, (int64_t{1} << level) - 1 - y);
        sqlite3_bind_blob(ins, 4, data, static_cast<int>(len), SQLITE_STATIC);
      });
}

namespace {

// The tiles of a spread, level by level: visit(level, x, y) for each.
template <class Visit>
void spreadtiles(Spread spread, Visit&& visit) {
  if (spread == Spread::CORNERS17 || spread == Spread::CORNERS19) {
    const int level = spread == Spread::CORNERS17 ? 17 : 19;
    // The highest tile number of the level: 131071 at level 17, 524287 at level 19.
    const uint32_t last = (1u << level) - 1;
    visit(level, 0u, 0u);
    visit(level, last, 0u);
    visit(level, last, last);
    return;
  }
  // Level 17 clusters are 61 tiles across, each level below half as wide (at least 2).
  constexpr int CLUSTERS = 200;
  constexpr uint32_t CONTINENT = 32768;  // level 17 tiles across
  constexpr uint32_t ORIGIN = 40000;
  Rng rng{0xC1A55E7ull};
  std::vector<std::pair<uint32_t, uint32_t>> centres;
  for (int k = 0; k < CLUSTERS; k++) {
    centres.emplace_back(ORIGIN + static_cast<uint32_t>(rng.next() % CONTINENT),
                         ORIGIN + static_cast<uint32_t>(rng.next() % CONTINENT));
  }
  for (int level = 17; level >= 12; level--) {
    const auto shift = static_cast<uint32_t>(17 - level);
    // The sides are 61, 30, 15, 7, 3 and 2 from level 17 down to 12, which makes 200 * 4908 =
    // 981,600 tiles in all.
    const uint32_t side = std::max(2u, 61u >> shift);
    if (spread == Spread::CLUSTERS) {
      for (const auto& [cx, cy] : centres) {
        // Centres start at 40000, which is 1250 at level 12, so taking off half a side cannot fall
        // below zero.
        const uint32_t x0 = (cx >> shift) - side / 2, y0 = (cy >> shift) - side / 2;
        for (uint32_t x = x0; x < x0 + side; x++)
          for (uint32_t y = y0; y < y0 + side; y++) visit(level, x, y);
      }
    } else {
      // One square with the same number of tiles as the level's clusters.
      auto across = static_cast<uint32_t>(std::sqrt(double(CLUSTERS) * side * side) + 0.5);
      const uint32_t x0 = ORIGIN >> shift, y0 = ORIGIN >> shift;
      for (uint32_t x = x0; x < x0 + across; x++)
        for (uint32_t y = y0; y < y0 + across; y++) visit(level, x, y);
    }
  }
}

}  // namespace

bool makespreaddatabase(const std::string& path, Spread spread) {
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
      "begin;";
  if (!check(sqlite3_exec(db, schema, nullptr, nullptr, nullptr), db, "schema")) return false;
  sqlite3_stmt* ins = nullptr;
  if (!check(
          sqlite3_prepare_v2(db, "insert into tiles values (?1, ?2, ?3, 0, ?4)", -1, &ins, nullptr),
          db, "prepare")) {
    return false;
  }
  Rng rng{0x5EED5ull};
  std::vector<uint8_t> buf(800);
  uint64_t count = 0;
  bool ok = true;
  spreadtiles(spread, [&](int level, uint32_t x, uint32_t y) {
    // The walk has no way to stop early, so after a failed insert the remaining visits do nothing.
    if (!ok) return;
    // 200 plus 0 to 600 gives at most 800 bytes, the size of buf; the two numbers must change
    // together.
    const auto len = 200 + static_cast<uint32_t>(rng.next() % 601);
    for (uint32_t i = 0; i < len; i += 8) {
      uint64_t v = rng.next();
      std::memcpy(buf.data() + i, &v, std::min<uint32_t>(8, len - i));
    }
    sqlite3_bind_int(ins, 1, static_cast<int>(x));
    sqlite3_bind_int(ins, 2, static_cast<int>(y));
    // Level 17 is stored as 0, and level 19 of CORNERS19 as -2, so z can be negative here.
    sqlite3_bind_int(ins, 3, 17 - level);
    sqlite3_bind_blob(ins, 4, buf.data(), static_cast<int>(len), SQLITE_STATIC);
    ok = check(sqlite3_step(ins), db, "insert");
    sqlite3_reset(ins);
    count++;
  });
  sqlite3_finalize(ins);
  if (!ok || !check(sqlite3_exec(db, "commit", nullptr, nullptr, nullptr), db, "commit"))
    return false;
  sqlite3_close(db);
  fs::rename(part, path);
  std::printf("made %llu tiles in %.0f s\n", static_cast<unsigned long long>(count), now() - t0);
  return true;
}

// The default column 4 is the image in a Locus row (x, y, z, s, image). With MBTILES_BLOB_SCAN,
// which selects one column, the caller must pass 0.
double blobscan(const std::string& path, uint64_t& total, const char* sql, int column) {
  double t0 = now();
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  // Asks for a map of up to 2^40 bytes; SQLite lowers this to its own built-in limit.
  sqlite3_exec(db, "pragma mmap_size=1099511627776", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
  total = 0;
  while (sqlite3_step(s) == SQLITE_ROW) {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s, column));
    int n = sqlite3_column_bytes(s, column);
    // Adding the last byte makes the scan touch the end of each blob: 800 bytes ending in 16 add
    // 816. Null and empty blobs are passed over, as p[n - 1] needs at least one byte.
    if (p != nullptr && n > 0) total += static_cast<uint64_t>(n) + p[n - 1];
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return now() - t0;
}

double syncfiles(const std::vector<std::string>& files) {
  double t0 = now();
  for (const auto& f : files) {
    int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    // On Linux fsync works through a read-only descriptor and flushes the file's dirty pages,
    // whichever process wrote them.
    fsync(fd);
    close(fd);
  }
  return now() - t0;
}

std::vector<std::string> mapfiles(const std::string& base) {
  std::vector<std::string> files;
  for (int n = 0; fileexists(splitfilename(base, n)); n++) {
    files.push_back(splitfilename(base, n));
  }
  return files;
}

uint64_t filesbytes(const std::vector<std::string>& files) {
  uint64_t bytes = 0;
  for (const auto& f : files) {
    struct stat st {};
    if (stat(f.c_str(), &st) == 0) bytes += static_cast<uint64_t>(st.st_size);
  }
  return bytes;
}

void removemap(const std::string& base) {
  // Goes through all MAX_SPLIT_FILES names even across gaps, so it also deletes files after a
  // missing number, which mapfiles would not list. Past that limit it continues while files exist.
  for (int n = 0; n < MAX_SPLIT_FILES || fileexists(splitfilename(base, n)); n++)
    std::remove(splitfilename(base, n).c_str());
}

double now() {
  // The steady clock is not moved by changes of the system time. Its zero point is arbitrary, so
  // only differences between two calls mean anything.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Takes a copy, so the caller's order survives the sort. An even count gives the upper of the two
// middle values: {1, 2, 3, 4} gives 3.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string besideself(const std::string& rel) {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return rel;
  // readlink writes no terminating zero, so the length it returned bounds the string. On failure
  // above, rel is returned as it is and counts from the current directory.
  std::string self(buf, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/') + 1) + rel;
}

namespace {

// The resident sizes of a running process in KB, zero where /proc cannot be read: VmRSS (what top
// shows as RES: anonymous memory and every file page mapped and touched, a database's memory map
// included) and RssAnon (what the process allocated).
struct Resident {
  uint64_t total_kb = 0, anon_kb = 0;
};

// The name must include the colon; strtoull then skips the blanks and stops at the unit, so
// "VmRSS:   5120 kB" gives 5120. A missing field gives 0.
uint64_t statusfield(const char* text, const char* name) {
  const char* at = std::strstr(text, name);
  return at != nullptr ? std::strtoull(at + std::strlen(name), nullptr, 10) : 0;
}

Resident residentkb(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char text[4096];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return {};
  // strstr and strtoull need a terminated string, which is why the read leaves one byte of the
  // buffer free.
  text[n] = '\0';
  return {statusfield(text, "VmRSS:"), statusfield(text, "RssAnon:")};
}

}  // namespace

// args must hold at least the program's name. The child's stderr is not redirected, so its
// messages appear with the benchmark's own. A failed pipe or fork returns a run whose ok is still
// false.
ChildRun runchild(const std::vector<std::string>& args, bool capture) {
  ChildRun run;
  int pipefd[2] = {-1, -1};
  if (capture && pipe2(pipefd, O_CLOEXEC) != 0) return run;
  std::fflush(stdout);
  double start = now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    // dup2 clears close-on-exec on the copy, so only descriptor 1 of the pipe survives the exec.
    dup2(capture ? pipefd[1] : null, 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only if execvp fails. _exit leaves without flushing the stdio buffers inherited from
    // the parent, and status 127 makes ok false.
    _exit(127);
  }
  // The parent must give up its write end, or the final read loop would never see the end of the
  // output.
  if (capture) close(pipefd[1]);
  if (pid < 0) {
    if (capture) close(pipefd[0]);
    return run;
  }
  // The sampler watches the child until it has exited (it is reaped only after the sampler has
  // stopped, so its pid cannot have been given to another process) and drains its output.
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done.load()) {
      Resident r = residentkb(pid);
      // Once the child has exited, its status file has no memory fields and the sample is zero,
      // which leaves the peaks as they are.
      run.anon_kb = std::max(run.anon_kb, r.anon_kb);
      run.top_kb = std::max(run.top_kb, r.total_kb);
      if (capture) {
        pollfd p{pipefd[0], POLLIN, 0};
        // The wait of up to 1 ms paces the sampling. Reading while the child runs is also
        // necessary: a child that fills the pipe would block and never exit.
        if (poll(&p, 1, 1) > 0) {
          char buf[4096];
          ssize_t n = read(pipefd[0], buf, sizeof buf);
          if (n > 0) run.out.append(buf, static_cast<size_t>(n));
        }
      } else {
        usleep(1000);
      }
    }
  });
  siginfo_t info{};
  // WNOWAIT leaves the exited child unreaped, so its pid stays taken and wait4 below can still
  // collect its status and usage. An interrupted wait is repeated.
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  // Taken before the join, so the sampler's last round is not counted in the child's time.
  run.seconds = now() - start;
  done.store(true);
  // The sampler writes run's peaks and output without a lock; the join is what makes them fit to
  // use from here on.
  sampler.join();
  if (capture) {
    // Collects what was still in the pipe when the sampler stopped, up to the end of the output.
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) run.out.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
  }
  struct rusage ru {};
  int st = 0;
  wait4(pid, &st, 0, &ru);
  run.status = st;
  run.maxrss_kb = static_cast<uint64_t>(ru.ru_maxrss);
  auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  run.cpu_seconds = secs(ru.ru_utime) + secs(ru.ru_stime);
  run.ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  return run;
}

MapHeader levelheader(uint32_t side, const std::vector<uint8_t>& present) {
  const uint64_t ntiles = uint64_t{side} * side;
  // 16 bytes of head and one 32-byte range record come before the index, whose entries take 12
  // bytes each. A side of 100 gives 48 + 120,000 = 120,048 bytes.
  const uint64_t indexofs = 16 + 32;
  MapHeader h;
  h.size = indexofs + 12 * ntiles;
  h.block.reset(new uint8_t[h.size]());
  puthead(h.block.get(),
          HeadFields{100, static_cast<uint32_t>(indexofs), static_cast<uint32_t>(ntiles), 1});
  putrange(h.block.get(), 0,
           TileRange{12, 1000, 1000 + side - 1, 2000, 2000 + side - 1,
                     static_cast<uint32_t>(ntiles), indexofs});
  // present needs side * side marks, with slot k at x * side + y as clustertiles lays them out. A
  // length of 0 marks an empty slot, which still gets its own offset.
  for (uint64_t k = 0; k < ntiles; k++) {
    storeentry(h.block.get() + indexofs + 12 * k,
               TileIndexEntry{5000 + k, present[k] != 0 ? 300u : 0u});
  }
  return h;
}

std::vector<uint8_t> randomtiles(uint32_t side, double fraction, std::mt19937_64& rng) {
  std::vector<uint8_t> p(size_t{side} * side);
  // The chance must lie between 0 and 1. The number of marks varies around side * side * fraction:
  // about 3,000 for side 100 and 0.3.
  std::bernoulli_distribution coin(fraction);
  for (auto& c : p) c = coin(rng) ? 1 : 0;
  return p;
}

std::vector<uint8_t> clustertiles(uint32_t side, double fraction, uint32_t clusters, double fill,
                                  std::mt19937_64& rng) {
  std::vector<uint8_t> p(size_t{side} * side, 0);
  // Slots per disc, enlarged to make up for fill: side 1000, fraction 0.1, 10 clusters and fill
  // 0.5 give 20,000 slots and a radius of about 79.8. Overlapping discs lower the share reached.
  // clusters and fill must not be zero.
  const double area = fraction * side * side / (clusters * fill);
  const double radius = std::sqrt(area / 3.14159265);
  // Keeps whole discs inside the level, which needs a diameter no larger than side.
  std::uniform_real_distribution<double> pos(radius, side - radius);
  std::bernoulli_distribution coin(fill);
  for (uint32_t c = 0; c < clusters; c++) {
    double cx = pos(rng), cy = pos(rng);
    auto x0 = static_cast<int64_t>(cx - radius), x1 = static_cast<int64_t>(cx + radius);
    auto y0 = static_cast<int64_t>(cy - radius), y1 = static_cast<int64_t>(cy + radius);
    for (int64_t x = x0 < 0 ? 0 : x0; x <= x1 && x < side; x++)
      for (int64_t y = y0 < 0 ? 0 : y0; y <= y1 && y < side; y++) {
        double dx = static_cast<double>(x) - cx, dy = static_cast<double>(y) - cy;
        // The coin is tossed only inside the disc, so slots in the corners of its bounding square
        // use up no random numbers.
        if (dx * dx + dy * dy <= radius * radius && coin(rng)) p[size_t(x) * side + size_t(y)] = 1;
      }
  }
  return p;
}

// ---- Map-like images ---------------------------------------------------------------------

namespace {
constexpr uint32_t SIDE = 256;
}

// Copies all four channels over what is there, alpha included, with no blending, so the order of
// calls decides what shows. The image must already be SIDE x SIDE.
void fill(Image& img, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, const uint8_t c[4]) {
  for (uint32_t y = y0; y < std::min(SIDE, y0 + h); y++)
    for (uint32_t x = x0; x < std::min(SIDE, x0 + w); x++) std::memcpy(img.pixel(x, y), c, 4);
}

// An opaque base tile: land, blocks of parks and buildings, roads with darker edges, a little
// noise over the land.
Image basetile(uint32_t seed) {
  std::mt19937 engine(seed);
  auto rng = [&engine] { return static_cast<uint32_t>(engine()); };
  Image img;
  img.width = img.height = SIDE;
  img.rgba.resize(size_t{SIDE} * SIDE * 4);
  const uint8_t land[4] = {242, 239, 233, 255};
  fill(img, 0, 0, SIDE, SIDE, land);
  const uint8_t areas[3][4] = {{200, 230, 190, 255}, {217, 208, 201, 255}, {170, 211, 223, 255}};
  for (int i = 0; i < 40; i++)
    fill(img, rng() % SIDE, rng() % SIDE, 8 + rng() % 60, 8 + rng() % 60, areas[rng() % 3]);
  // Lowers the red channel of about one pixel in 16 by 0 to 7. The lowest red painted so far is
  // 170, so it cannot wrap. Roads come later and stay flat.
  for (size_t i = 0; i < img.rgba.size(); i += 4)
    if (rng() % 16 == 0) img.rgba[i] = static_cast<uint8_t>(img.rgba[i] - rng() % 8);
  const uint8_t edge[4] = {190, 180, 170, 255}, road[4] = {255, 255, 255, 255},
                major[4] = {252, 214, 164, 255};
  for (int i = 0; i < 6; i++) {
    uint32_t at = rng() % SIDE, width = 3 + rng() % 6;
    const uint8_t* c = i % 3 == 0 ? major : road;
    bool across = rng() % 2 == 0;
    if (across) {
      // The edge strip is two pixels wider than the road and the road starts one further in: at =
      // 100 and width 5 give edge rows 100 and 106 around road rows 101 to 105.
      fill(img, 0, at, SIDE, width + 2, edge);
      fill(img, 0, at + 1, SIDE, width, c);
    } else {
      fill(img, at, 0, width + 2, SIDE, edge);
      fill(img, at + 1, 0, width, SIDE, c);
    }
  }
  return img;
}

Image overlaytile(uint32_t seed) {
  std::mt19937 engine(seed);
  auto rng = [&engine] { return static_cast<uint32_t>(engine()); };
  Image img;
  img.width = img.height = SIDE;
  // Zero in every channel is fully transparent, so whatever is not painted below lets the base
  // show through.
  img.rgba.assign(size_t{SIDE} * SIDE * 4, 0);
  const uint8_t shade[4] = {200, 40, 40, 96};
  for (int i = 0; i < 5; i++)
    fill(img, rng() % SIDE, rng() % SIDE, 20 + rng() % 60, 20 + rng() % 60, shade);
  for (int i = 0; i < 4; i++) {
    uint32_t at = rng() % (SIDE - 6);
    for (uint32_t t = 0; t < SIDE; t++) {
      const uint8_t soft[4] = {30, 60, 220, 110}, line[4] = {30, 60, 220, 255};
      // The route drops one row every three columns and starts again at the top past row 249. It
      // is five rows high, so its lowest row is 253 and it is not clipped.
      uint32_t y = (at + t / 3) % (SIDE - 6);
      fill(img, t, y, 1, 1, soft);
      fill(img, t, y + 1, 1, 3, line);
      fill(img, t, y + 4, 1, 1, soft);
    }
  }
  return img;
}

}  // namespace bench
