#include "tiledatabase/mbtconvert.h"

#include <array>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/codec.h"
#include "core/console.h"
#include "core/map_writer.h"
#include "core/names.h"
#include "core/options.h"
#include "core/rangebuilder.h"
#include "core/table_image.h"
#include "tiledatabase/mbtiles_reader.h"
#include "tiledatabase/sqlconvert.h"
#include "tiledatabase/tile_grid.h"

namespace gemftools {

namespace {

// The template of the grid: a zeroed head and a record per kept level, each marked as a level
// left out by -z (which names levels 0..ZOOM_LEVELS-1) or as one without tiles (until the scan
// finds one).
MapHeader maketemplate() {
  constexpr uint64_t size = GRID_INDEXOFS;
  MapHeader t;
  t.block.reset(new (std::nothrow) uint8_t[size]);
  if (!t) return t;
  t.size = size;
  std::memset(t.block.get(), 0, size);
  for (uint32_t g = 0; g < MBTILES_LEVELS; g++) {
    TileRange r{};
    r.zoom = g < ZOOM_LEVELS && options.zoomoff[g] != 0 ? LEVEL_LEFT_OUT : LEVEL_NO_TILES;
    putrange(t.block.get(), g, r);
  }
  return t;
}

// True when a file of the converted map's set would be the database itself.
bool replacesdatabase(const std::string& base, const std::string& dbname) {
  for (int n = 0; n < MAX_SPLIT_FILES; n++) {
    if (samefile(splitfilename(base, n), dbname)) return true;
  }
  return false;
}

// Copies the tiles of the new ranges in index order, looking up only the cells that the grid
// marks present. False when a lookup failed (its message is on the log); a failed write sets
// fault instead.
bool copymbtiles(BlobSet& out, TileDatabase& db, const std::string& rowid, const TileGrid& grid,
                 std::span<const TileRange> ranges, HeaderImage& img, uint64_t& running,
                 Fault& fault) {
  Blob tile;
  TileCursor cells(grid);
  bool failed = false;
  const TileRange* current = nullptr;
  copytiles(out, ranges, img, running, fault,
            [&](const TileRange& r, uint32_t x, uint32_t y, const uint8_t*& data) -> uint32_t {
              if (&r != current) {
                current = &r;
                cells.range(r.zoom);
                if (options.dumplevel != 0) {
                  logprintf("Zoom %d, ri %d, zi %d\n", static_cast<int>(r.zoom),
                            static_cast<int>(&r - ranges.data()), static_cast<int>(r.zoom));
                }
              }
              int64_t key = 0;
              if (failed || !cells.find(x, y, &key)) return 0;
              int64_t n = mbttile(db, r.zoom, x, y, tile, rowid, key);
              if (n < 0) failed = true;
              if (n <= 0) return 0;
              data = tile.data.get();
              return static_cast<uint32_t>(n);
            });
  return !failed;
}

}  // namespace

ConvertResult mbtconvert(char* namebuf, const ConvertHooks& hooks, Fault& fault) {
  MapHeader templ = maketemplate();
  if (!templ) {
    conprintf("L2G: malloc failed!\n");
    return ConvertResult::refused;
  }
  size_t namelen = strnlen(namebuf, NAME_SIZE);
  if (namelen == NAME_SIZE) {
    conprintf("Map name too long: %.60s...\n", namebuf);
    return ConvertResult::refused;
  }
  std::string dbname(namebuf, namelen);
  if (!fileexists(dbname)) {
    conprintf("Map %s does not exist\n", namebuf);
    return ConvertResult::refused;
  }
  std::string base = stripextension(dbname);
  std::string outname = splitfilename(base, 0);
  if (outname.size() >= NAME_SIZE) {
    conprintf("Map name too long for its converted map %s\n", outname.c_str());
    return ConvertResult::refused;
  }
  if (replacesdatabase(base, dbname)) {
    conprintf("s1:the converted map of %s would replace the database itself\n", namebuf);
    return ConvertResult::refused;
  }
  BlobSet out;
  if (initwrblob(out, dbname.c_str()) == 0) {
    conprintf("s1:cannot init wr blob files: %s\n", out.name);
    return ConvertResult::refused;
  }
  out.splitlimit = hooks.splitlimit;
  std::string mapname = filepart(out.name);
  logprintf("Making %s\n", out.name);

  TileDatabase db;
  if (!tiledbopen(db, dbname.c_str())) return ConvertResult::database_unopened;
  std::string source = mbtsource(db, mapname, options.apptext);
  std::string rowid = mbtrowid(db);
  TileGrid grid = mbtfillgrid(db, std::move(templ), rowid);
  if (!grid) return ConvertResult::unreadable;
  const std::array<TileRecord, GRID_LEVELS> levels = tilerecords(grid);
  ZoomRangeTable table = makeranges(levels, 0, options.rounds, options.density);
  if (!table) return ConvertResult::no_ranges;

  HeaderImage img;
  std::vector<TileRange> ranges;
  ConvertResult made = tableimage(img, ranges, "MBTiles", source.c_str(), table, out.splitlimit);
  if (made != ConvertResult::done) return made;
  uint32_t nranges = table.nranges();
  uint32_t ntiles = table.ntiles();
  table = ZoomRangeTable{};

  fault = writeplaceholder(out, img);
  if (fault) return ConvertResult::failed;
  uint64_t running = img.size;
  progressbegin(out.name, ntiles);
  bool copied = copymbtiles(out, db, rowid, grid, ranges, img, running, fault);
  progressend();
  if (fault) return ConvertResult::failed;
  // A map that lacks a tile is never named: its unnamed files go with out, and an earlier map
  // under the name keeps its bytes.
  if (!copied) return ConvertResult::unreadable;
  packimageranges(img, nranges);
  fault = finishmap(out, img);
  if (fault) return ConvertResult::failed;
  tiledbclose(db);

  logprintf("Done map %s: %d ranges, %d tiles, file size %llu\n", out.name,
            static_cast<int>(nranges), static_cast<int>(ntiles),
            static_cast<unsigned long long>(running));
  std::memcpy(namebuf, outname.c_str(), outname.size() + 1);
  return ConvertResult::done;
}

}  // namespace gemftools
