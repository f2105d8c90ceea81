/*
 * Sums up a tile set by feeding its tiles to a builder that keeps running counts per zoom level
 * and turns them into totals and bounds at the end. The container is detected first: a GEMF map is
 * walked through its header's index, reading just the start of each tile, while other containers
 * are listed and their tiles read through a reader. Ranges exist for GEMF alone and reach the
 * builder separately from the tiles. A tile that cannot be read ends the work with an error
 * instead of a partial summary.
 */
#include "engine/tileset_summary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>

#include "containers/tile_extent.h"
#include "core/files/blobset.h"
#include "core/files/names.h"
#include "core/files/split_reader.h"
#include "core/format/codec.h"
#include "core/format/header_reader.h"
#include "core/format/limits.h"
#include "core/format/tilekind.h"
#include "engine/convert.h"
#include "engine/gemf_source.h"

namespace gemftools {

namespace {

TileSetError failure(TileSetFailure kind, const std::string& path, const std::string& why) {
  return TileSetError{kind, path + ": " + why};
}

// The first bytes of a file (fewer when it is shorter).
std::vector<uint8_t> firstbytes(const std::string& path, size_t n) {
  std::vector<uint8_t> out(n);
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  ssize_t got = ::pread(fd, out.data(), n, 0);
  ::close(fd);
  // A failed read (-1) leaves the result empty, just as a failed open does.
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

// The source count of a GEMF map, through the core's reader of the header's start.
uint32_t gemfsources(const std::string& path, uint64_t filesize) {
  uint64_t want = std::min<uint64_t>(filesize, 1000);
  for (;;) {
    std::vector<uint8_t> start = firstbytes(path, static_cast<size_t>(want));
    SourcesHead head;
    uint64_t need = 0;
    bool cut = false;
    char provider[NAME_SIZE] = {};
    if (readsources(head, provider, start, &need, &cut) != 0) return head.nsources;
    // Another round helps only if more bytes are asked for than were given and the file has them;
    // otherwise the count is given up as 0. With 1000 bytes read and 1800 needed of a 5000-byte
    // file, the next round reads 1800. As want grows each time and stays within the file size, the
    // loop ends.
    if (need <= want || need > filesize || need > LIMIT32) return 0;
    want = need;
  }
}

TileSetResult<TileSetSummary> summarizegemf(const std::string& path) {
  TileSetResult<std::unique_ptr<GemfSource>> opened = GemfSource::open(path);
  if (!opened) return opened.error();
  const GemfSource& src = *opened.value();
  const SplitReader& set = src.set();
  const MapHeader& hdr = src.header();
  TileSetSummary summary;
  summary.path = path;
  summary.container = ContainerKind::gemf;
  summary.name = src.metadata().name;
  GemfDetails details;
  details.sources = gemfsources(path, set.filesize(0));
  for (int i = 0; i < set.files(); i++) {
    // A map under a name other than .gemf is that one file, under its own name.
    details.files.push_back(isgemfname(path) ? set.filename(i) : path);
    details.filebytes += set.filesize(i);
  }
  SummaryBuilder builder;
  for (uint32_t i = 0; i < hdr.nranges(); i++) {
    TileRange r = hdr.range(i);
    RangeSummary range;
    range.zoom = r.zoom;
    range.span = TileSpan{r.min_x, r.max_x, r.min_y, r.max_y};
    range.positions = r.tiles;
    // Computed in 64 bits: rows 0 to 4294967295 would wrap to a height of 0 in 32 bits, and the
    // divisions by it below would fail.
    uint64_t height = uint64_t{r.max_y} - r.min_y + 1;
    for (uint64_t k = 0; k < r.tiles; k++) {
      TileIndexEntry e = hdr.entry(r, k);
      if (e.len == 0) continue;
      range.tiles++;
      range.bytes += e.len;
      uint8_t bytes[KIND_PREFIX];
      uint32_t want = std::min<uint32_t>(e.len, KIND_PREFIX);
      SplitPosition at = set.locate(e.offs, e.len);
      std::span<const uint8_t> prefix(bytes, want);
      // This read fills the buffer that prefix already points to. A tile shorter than KIND_PREFIX
      // is read whole.
      if (!at || set.pread(at, {bytes, want}) != want) {
        return failure(TileSetFailure::input_damaged, path,
                       "the tile at set offset " + std::to_string(e.offs) + " of range " +
                           std::to_string(i + 1) + " lies past the end of the map's files");
      }
      // Entries run down a column before moving to the next. With min_x 10 and rows 20 to 22 the
      // height is 3, so k = 4 is column 11, row 21.
      TileId id{r.zoom, static_cast<uint32_t>(r.min_x + k / height),
                static_cast<uint32_t>(r.min_y + k % height)};
      builder.addtile(id, e.len, prefix);
    }
    details.positions += range.positions;
    details.empty += range.positions - range.tiles;
    // Has to follow the loop over the entries: addrange derives the empty positions from the
    // finished tile count.
    builder.addrange(range);
    details.ranges.push_back(range);
  }
  // Asked after the last tile read, so that the check covers the whole walk.
  if (!src.checkunchanged()) {
    return failure(TileSetFailure::input_damaged, path, "the map changed while it was read");
  }
  builder.finish(summary);
  summary.gemf = std::move(details);
  return summary;
}

}  // namespace

DegreeBounds tilebounds(uint32_t zoom, const TileSpan& span) {
  // South and east are the far edges of the last row and column, hence the + 1: columns 2 to 3
  // reach from edge 2 to edge 4. The 64-bit sum keeps the highest index from wrapping to 0.
  return DegreeBounds{tilelongitude(zoom, span.min_x), tilelatitude(zoom, uint64_t{span.max_y} + 1),
                      tilelongitude(zoom, uint64_t{span.max_x} + 1),
                      tilelatitude(zoom, span.min_y)};
}

// Growing may move the levels, so a returned reference holds only until the next call. A first
// tile at zoom 5 creates levels 0 to 5; finish leaves out those that stay unused.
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
  // The first tile sets the span outright. Taking the minimum with the default zeros would pin
  // every span to column and row 0.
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
    // A level whose ranges are all empty is still listed.
    if (l.tiles == 0 && l.ranges == 0) continue;
    summary.levels.push_back(l);
    summary.tiles += l.tiles;
    summary.bytes += l.bytes;
    // Without tiles the span is just its default zeros, which would wrongly stretch the bounds to
    // tile 0, 0.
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
    // The visitor cannot stop the listing, so after the first failed read the remaining tiles are
    // passed over and that error is kept.
    if (readfailure) return;
    if (TileSetStatus got = reader.value()->read(tile, bytes); !got) {
      readfailure = got.error();
      return;
    }
    builder.addtile(tile.id, tile.length, bytes);
  });
  // An error of the listing itself takes precedence over a failed read.
  if (!listed) return listed.error();
  if (readfailure) return *readfailure;
  builder.finish(summary);
  return summary;
}

TileSetResult<TileSetSummary> summarizetileset(const std::string& path) {
  TileSetResult<ContainerKind> kind = detectcontainer(path);
  if (!kind) return kind.error();
  if (kind.value() == ContainerKind::gemf) return summarizegemf(path);
  TileSetResult<std::unique_ptr<TileSource>> source = opentileset(path);
  if (!source) return source.error();
  return summarizesource(*source.value(), kind.value());
}

}  // namespace gemftools
