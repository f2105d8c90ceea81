#include "engine/tileset_summary.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>

#include "core/blobset.h"
#include "core/codec.h"
#include "core/console.h"
#include "core/header_reader.h"
#include "core/log.h"
#include "core/names.h"
#include "engine/convert.h"
#include "mapview/tilekind.h"
#include "tiledatabase/mbtiles_reader.h"
#include "tiledatabase/tiledb_reader.h"

namespace gemftools {

namespace {

double longitude(uint32_t zoom, uint64_t x) {
  return static_cast<double>(x) / std::ldexp(1.0, static_cast<int>(zoom)) * 360.0 - 180.0;
}

double latitude(uint32_t zoom, uint64_t y) {
  double n = std::numbers::pi *
             (1.0 - 2.0 * static_cast<double>(y) / std::ldexp(1.0, static_cast<int>(zoom)));
  return std::atan(std::sinh(n)) * 180.0 / std::numbers::pi;
}

TileSetError failure(TileSetFailure kind, const std::string& path, const std::string& why) {
  return TileSetError{kind, path + ": " + why};
}

}  // namespace

std::optional<TileSetError> inputproblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return failure(TileSetFailure::input_missing, path, "no such file");
    }
    return failure(TileSetFailure::input_unreadable, path, std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failure(TileSetFailure::input_unreadable, path, std::strerror(errno));
  ::close(fd);
  if (!S_ISREG(st.st_mode)) {
    return failure(TileSetFailure::input_unreadable, path, "not a regular file");
  }
  return std::nullopt;
}

namespace {

// The first bytes of a file (fewer when it is shorter).
std::vector<uint8_t> firstbytes(const std::string& path, size_t n) {
  std::vector<uint8_t> out(n);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  ssize_t got = ::pread(fd, out.data(), n, 0);
  ::close(fd);
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

bool looksgemf(std::span<const uint8_t> start) {
  return start.size() >= 8 && getbe32(start.data()) == MAP_VERSION &&
         getbe32(start.data() + 4) == MAP_TILE_SIZE;
}

bool lookssqlite(std::span<const uint8_t> start) {
  static const char magic[] = "SQLite format 3";  // with its terminating zero: 16 bytes
  return start.size() >= sizeof magic && std::memcmp(start.data(), magic, sizeof magic) == 0;
}

TileSetResult<TileSetSummary> summarizegemf(const std::string& path) {
  Console console;
  Log log(console);
  log.quiet();
  BlobSet set;
  if (initrdblob(set, path.c_str(), log) <= 0) {
    return failure(TileSetFailure::input_unreadable, path, "cannot open the map's files");
  }
  Fault fault;
  char provider[NAME_SIZE] = {};
  MapHeader hdr = readhdr(console, set, provider, "", fault);
  if (!hdr) {
    if (fault.kind == Failure::read_no_memory) {
      return failure(TileSetFailure::no_memory, path, "no memory for the header");
    }
    return failure(TileSetFailure::input_damaged, path,
                   fault ? "the header cannot be read whole" : "the GEMF header is refused");
  }
  TileSetSummary summary;
  summary.path = path;
  summary.container = ContainerKind::gemf;
  summary.name = provider;
  GemfDetails details;
  std::vector<uint8_t> start = firstbytes(path, 12);
  if (start.size() >= 12) details.sources = getbe32(start.data() + 8);
  for (size_t i = 0; i < set.fsize.size(); i++) {
    details.files.push_back(blobfilename(set, static_cast<int>(i)));
    details.filebytes += set.fsize[i];
  }
  SummaryBuilder builder;
  for (uint32_t i = 0; i < hdr.nranges(); i++) {
    TileRange r = hdr.range(i);
    RangeSummary range;
    range.zoom = r.zoom;
    range.span = TileSpan{r.min_x, r.max_x, r.min_y, r.max_y};
    range.positions = r.tiles;
    uint64_t height = uint64_t{r.max_y} - r.min_y + 1;
    for (uint64_t k = 0; k < r.tiles; k++) {
      TileIndexEntry e = hdr.entry(r, k);
      if (e.len == 0) continue;
      range.tiles++;
      range.bytes += e.len;
      std::span<const uint8_t> prefix;
      uint32_t want = std::min<uint32_t>(e.len, KIND_PREFIX);
      if (readblobview(set, e.offs, want, prefix, fault) != want || fault) {
        return failure(TileSetFailure::input_damaged, path,
                       "the tile at set offset " + std::to_string(e.offs) + " of range " +
                           std::to_string(i + 1) + " lies past the end of the map's files");
      }
      TileId id{r.zoom, static_cast<uint32_t>(r.min_x + k / height),
                static_cast<uint32_t>(r.min_y + k % height)};
      builder.addtile(id, e.len, prefix);
    }
    details.positions += range.positions;
    details.empty += range.positions - range.tiles;
    builder.addrange(range);
    details.ranges.push_back(range);
  }
  builder.finish(summary);
  summary.gemf = std::move(details);
  return summary;
}

// A read-only connection, closed on every path.
struct SqliteReader {
  sqlite3* db = nullptr;
  ~SqliteReader() { sqlite3_close(db); }
};

struct SqliteStatement {
  sqlite3_stmt* stmt = nullptr;
  ~SqliteStatement() { sqlite3_finalize(stmt); }
};

bool hastable(sqlite3* db, const char* table) {
  SqliteStatement s;
  if (sqlite3_prepare_v2(db,
                         "select 1 from sqlite_master where type in ('table','view') and name=?",
                         -1, &s.stmt, nullptr) != SQLITE_OK) {
    return false;
  }
  sqlite3_bind_text(s.stmt, 1, table, -1, SQLITE_STATIC);
  return sqlite3_step(s.stmt) == SQLITE_ROW;
}

// The provider of a sqlitedb database's info table, or "" when it has none.
std::string sqlitedbprovider(sqlite3* db) {
  if (!hastable(db, "info")) return "";
  SqliteStatement s;
  if (sqlite3_prepare_v2(db, "select provider from info limit 1", -1, &s.stmt, nullptr) !=
      SQLITE_OK) {
    return "";
  }
  if (sqlite3_step(s.stmt) != SQLITE_ROW) return "";
  const unsigned char* text = sqlite3_column_text(s.stmt, 0);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// Whole numbers of a row: SQLite's integers, and reals without a fraction, as the readers take.
std::optional<int64_t> wholenumber(sqlite3_stmt* s, int col) {
  int type = sqlite3_column_type(s, col);
  if (type == SQLITE_INTEGER) return sqlite3_column_int64(s, col);
  if (type == SQLITE_FLOAT) {
    double v = sqlite3_column_double(s, col);
    if (std::floor(v) == v && std::fabs(v) < 9e15) return static_cast<int64_t>(v);
  }
  return std::nullopt;
}

TileSetResult<TileSetSummary> summarizedatabase(const std::string& path) {
  SqliteReader reader;
  if (sqlite3_open_v2(path.c_str(), &reader.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    return failure(TileSetFailure::input_unreadable, path, sqlite3_errmsg(reader.db));
  }
  TileSetSummary summary;
  summary.path = path;
  bool mbtiles = ismbtiles(path.c_str());
  if (!mbtiles && !hastable(reader.db, "tiles")) {
    return failure(TileSetFailure::input_damaged, path, "a SQLite database without a tiles table");
  }
  const char* sql;
  if (mbtiles) {
    summary.container = ContainerKind::mbtiles;
    summary.name = mbtconvertedsource(path.c_str(), std::filesystem::path(path).stem().string());
    sql =
        "select zoom_level, tile_column, tile_row, length(cast(tile_data as blob)), "
        "substr(cast(tile_data as blob), 1, 12) from tiles";
  } else {
    summary.container = ContainerKind::sqlitedb;
    summary.name = sqlitedbprovider(reader.db);
    sql =
        "select z, x, y, length(cast(image as blob)), substr(cast(image as blob), 1, 12) "
        "from tiles";
  }
  SqliteStatement s;
  if (sqlite3_prepare_v2(reader.db, sql, -1, &s.stmt, nullptr) != SQLITE_OK) {
    return failure(TileSetFailure::input_damaged, path, sqlite3_errmsg(reader.db));
  }
  SummaryBuilder builder;
  int rc;
  while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
    std::optional<int64_t> z = wholenumber(s.stmt, 0), x = wholenumber(s.stmt, 1),
                           y = wholenumber(s.stmt, 2);
    int64_t length = sqlite3_column_int64(s.stmt, 3);
    if (!z || !x || !y || length <= 0) continue;
    int64_t zoom = mbtiles ? *z : DB_ZOOM_BASE - *z;
    int64_t top = mbtiles ? MBTILES_TOP_ZOOM : int64_t{TILEDB_LEVELS} - 1;
    if (zoom < 0 || zoom > top) continue;
    int64_t size = int64_t{1} << zoom;
    if (*x < 0 || *x >= size || *y < 0 || *y >= size) continue;
    int64_t row = mbtiles ? size - 1 - *y : *y;
    auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(s.stmt, 4));
    auto prefixlen = static_cast<size_t>(sqlite3_column_bytes(s.stmt, 4));
    builder.addtile(
        TileId{static_cast<uint32_t>(zoom), static_cast<uint32_t>(*x), static_cast<uint32_t>(row)},
        static_cast<uint64_t>(length), {data, data != nullptr ? prefixlen : 0});
  }
  if (rc != SQLITE_DONE) {
    return failure(
        TileSetFailure::input_damaged, path,
        std::string("the tiles cannot be read to their end (") + sqlite3_errmsg(reader.db) + ")");
  }
  builder.finish(summary);
  return summary;
}

}  // namespace

DegreeBounds tilebounds(uint32_t zoom, const TileSpan& span) {
  return DegreeBounds{longitude(zoom, span.min_x), latitude(zoom, uint64_t{span.max_y} + 1),
                      longitude(zoom, uint64_t{span.max_x} + 1), latitude(zoom, span.min_y)};
}

LevelSummary& SummaryBuilder::level(uint32_t zoom) {
  if (zoom >= levels_.size()) {
    size_t from = levels_.size();
    levels_.resize(size_t{zoom} + 1);
    hastiles_.resize(size_t{zoom} + 1, false);
    for (size_t z = from; z < levels_.size(); z++) levels_[z].zoom = static_cast<uint32_t>(z);
  }
  return levels_[zoom];
}

void SummaryBuilder::addtile(const TileId& id, uint64_t length, std::span<const uint8_t> prefix) {
  LevelSummary& l = level(id.zoom);
  if (!hastiles_[id.zoom]) {
    hastiles_[id.zoom] = true;
    l.span = TileSpan{id.x, id.x, id.y, id.y};
  } else {
    l.span.min_x = std::min(l.span.min_x, id.x);
    l.span.max_x = std::max(l.span.max_x, id.x);
    l.span.min_y = std::min(l.span.min_y, id.y);
    l.span.max_y = std::max(l.span.max_y, id.y);
  }
  l.tiles++;
  l.bytes += length;
  switch (tilekind(prefix)) {
    case TileKind::Png:
      kinds_.png++;
      break;
    case TileKind::Jpeg:
      kinds_.jpeg++;
      break;
    case TileKind::Webp:
      kinds_.webp++;
      break;
    case TileKind::Unknown:
    case TileKind::Empty:
      kinds_.other++;
      break;
  }
}

void SummaryBuilder::addrange(const RangeSummary& range) {
  LevelSummary& l = level(range.zoom);
  l.ranges++;
  l.positions += range.positions;
  l.empty += range.positions - range.tiles;
}

void SummaryBuilder::finish(TileSetSummary& summary) const {
  summary.levels.clear();
  summary.tiles = 0;
  summary.bytes = 0;
  summary.bounds.reset();
  for (size_t z = 0; z < levels_.size(); z++) {
    const LevelSummary& l = levels_[z];
    if (l.tiles == 0 && l.ranges == 0) continue;
    summary.levels.push_back(l);
    summary.tiles += l.tiles;
    summary.bytes += l.bytes;
    if (!hastiles_[z]) continue;
    DegreeBounds b = tilebounds(l.zoom, l.span);
    if (!summary.bounds) {
      summary.bounds = b;
    } else {
      summary.bounds->west = std::min(summary.bounds->west, b.west);
      summary.bounds->south = std::min(summary.bounds->south, b.south);
      summary.bounds->east = std::max(summary.bounds->east, b.east);
      summary.bounds->north = std::max(summary.bounds->north, b.north);
    }
  }
  summary.kinds = kinds_;
}

TileSetResult<TileSetSummary> summarizesource(TileSource& source, ContainerKind container) {
  TileSetSummary summary;
  summary.path = source.name();
  summary.container = container;
  summary.name = source.metadata().name;
  TileSetResult<std::unique_ptr<TileReader>> reader = source.reader();
  if (!reader) return reader.error();
  SummaryBuilder builder;
  std::vector<uint8_t> bytes;
  std::optional<TileSetError> readfailure;
  TileSetStatus listed = source.list([&](const ListedTile& tile) {
    if (readfailure) return;
    if (TileSetStatus got = reader.value()->read(tile, bytes); !got) {
      readfailure = got.error();
      return;
    }
    builder.addtile(tile.id, tile.length, bytes);
  });
  if (!listed) return listed.error();
  if (readfailure) return *readfailure;
  builder.finish(summary);
  return summary;
}

TileSetResult<TileSetSummary> summarizetileset(const std::string& path) {
  if (std::optional<TileSetError> e = inputproblem(path)) return *e;
  std::vector<uint8_t> start = firstbytes(path, 16);
  if (looksgemf(start)) return summarizegemf(path);
  if (lookssqlite(start)) return summarizedatabase(path);
  TileSetResult<std::unique_ptr<TileSource>> source = opentileset(path);
  if (!source) return source.error();
  struct stat st {};
  bool folder = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return summarizesource(*source.value(), folder ? ContainerKind::folder : ContainerKind::pmtiles);
}

}  // namespace gemftools
