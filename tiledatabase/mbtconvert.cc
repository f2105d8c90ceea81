/*
 * Converts an MBTiles database in two stages: a scan records in a grid which cells hold a tile,
 * then the copy fetches those images one at a time while the map is written. The grid yields the
 * ranges, and the ranges set the order in which copymbtiles is asked for tiles. One connection and
 * one rowid name serve both stages, because the keys stored by the scan are what the copy looks
 * up.
 */
#include "tiledatabase/mbtconvert.h"

#include <array>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/files/map_writer.h"
#include "core/files/names.h"
#include "core/files/table_image.h"
#include "core/format/codec.h"
#include "core/ranges/rangebuilder.h"
#include "core/run/console.h"
#include "core/run/options.h"
#include "tiledatabase/conversion.h"
#include "tiledatabase/mbtiles_reader.h"
#include "tiledatabase/tile_grid.h"

namespace gemftools {

namespace {

// The levels of the grid that are kept: every level, less those left out by -z (which names levels
// 0..ZOOM_LEVELS-1).
LevelPlan levelplan(const ToolOptions& options) {
  LevelPlan plan{};
  // The bound is tested first, so levels without a switch are kept and zoomoff is not indexed past
  // ZOOM_LEVELS - 1.
  for (uint32_t g = 0; g < MBTILES_LEVELS; g++)
    plan[g] = g >= ZOOM_LEVELS || options.zoomoff[g] == 0;
  return plan;
}

// Copies the tiles of the new ranges in index order, looking up only the cells that the grid
// marks present. False when a lookup failed (its message is on the log); a failed write sets
// fault instead.
bool copymbtiles(Log& log, SplitWriter& out, TileDatabase& db, const std::string& rowid,
                 const TileGrid& grid, std::span<const TileRange> ranges, HeaderImage& img,
                 uint64_t& running, Fault& fault) {
  Blob tile;
  TileCursor cells(grid);
  bool failed = false;
  const TileRange* current = nullptr;
  copytiles(log.console(), out, ranges, img, running, fault,
            [&](const TileRange& r, uint32_t x, uint32_t y, FetchedBytes& data) -> uint32_t {
              // Compares addresses, not zooms, so the cursor is set again for a second range on
              // the same zoom.
              if (&r != current) {
                current = &r;
                cells.range(r.zoom);
                if (log.dumplevel() != 0) {
                  log.printf("Zoom %d, ri %d, zi %d\n", static_cast<int>(r.zoom),
                             static_cast<int>(&r - ranges.data()), static_cast<int>(r.zoom));
                }
              }
              int64_t key = 0;
              // The callback can only return a length, so after a failed lookup it answers 0 for
              // the remaining cells without querying the database again.
              if (failed || !cells.find(x, y, &key)) return 0;
              TileFetch got = mbttile(db, r.zoom, x, y, tile, rowid, key);
              if (got.fault) failed = true;
              if (got.len == 0) return 0;
              // Borrowed from tile, which the next fetch overwrites: the bytes must be used before
              // the callback runs again.
              data = tile.data.get();
              return got.len;
            });
  // Still true when only a write failed, so the caller must check fault too.
  return !failed;
}

}  // namespace

ConvertOutcome mbtconvert(const ToolOptions& options, Log& log, const std::string& dbname,
                          const ConvertHooks& hooks, SplitReader* written) {
  SplitWriter out;
  ConversionStart start = beginconversion(log, dbname, hooks, out);
  if (start.result != ConvertResult::done) return start.result;

  TileDatabase db;
  if (!tiledbopen(db, dbname.c_str(), log)) return ConvertResult::database_unopened;
  std::string source = mbtsource(db, start.mapname, options.apptext);
  // Must precede the grid scan, which stores a key per tile only when this name is not empty.
  std::string rowid = mbtrowid(db);
  TileGrid grid = buildmbtilesgrid(options, log.console(), db, levelplan(options), rowid);
  if (!grid) return ConvertResult::unreadable;
  const LevelRecords levels = tilerecords(grid);
  ZoomRangeTable table = makeranges(log, levels.span(), 0, options.rounds, options.density);
  if (!table) return ConvertResult::no_ranges;

  return writeconvertedmap(
      log, out, std::move(table), "MBTiles", source.c_str(),
      [&](std::span<const TileRange> ranges, HeaderImage& img, uint64_t& running, Fault& fault) {
        return copymbtiles(log, out, db, rowid, grid, ranges, img, running, fault);
      },
      start.outname, written);
}

}  // namespace gemftools
