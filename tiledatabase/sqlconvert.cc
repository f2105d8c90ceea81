#include "tiledatabase/sqlconvert.h"

#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/files/names.h"
#include "core/files/table_image.h"
#include "core/format/codec.h"
#include "core/ranges/rangebuilder.h"
#include "core/run/console.h"
#include "core/run/options.h"
#include "tiledatabase/conversion.h"
#include "tiledatabase/tiledb_reader.h"

namespace gemftools {

namespace {

// The levels of the grid that are kept: every level a database can fill, less those left out by -z.
LevelPlan levelplan(const ToolOptions& options) {
  LevelPlan plan{};
  for (uint32_t g = 0; g < TILEDB_LEVELS; g++) plan[g] = options.zoomoff[g] == 0;
  return plan;
}

// A database that could not be read whole is left out, with how far it was read.
void reportdamage(Console& console, const std::string& dbname, const TileDatabase& t) {
  console.printf("s1:database %s is damaged (%s), not converted\n", dbname.c_str(),
                 t.damage.c_str());
}

}  // namespace

void sqlcopytiles(Log& log, SplitWriter& out, TileDatabase& t, const TileGrid& grid,
                  std::span<const TileRange> ranges, HeaderImage& img, uint64_t& running,
                  Fault& fault) {
  Blob tile;
  const TileRange* current = nullptr;
  TileCursor cells(grid);
  copytiles(log.console(), out, ranges, img, running, fault,
            [&](const TileRange& r, uint32_t x, uint32_t y, FetchedBytes& data) -> uint32_t {
              if (&r != current) {
                current = &r;
                cells.range(r.zoom);
                if (log.dumplevel() != 0) {
                  log.printf("Zoom %d, ri %d, zi %d\n", static_cast<int>(r.zoom),
                             static_cast<int>(&r - ranges.data()), static_cast<int>(r.zoom));
                }
              }
              if (!cells.find(x, y)) return 0;
              TileFetch got = sqltile(t, static_cast<int32_t>(r.zoom), x, y, tile);
              if (got.fault) fault = got.fault;
              if (got.len == 0) return 0;
              data = tile.data.get();
              return got.len;
            });
}

ConvertOutcome sqlconvert(const ToolOptions& options, Log& log, const std::string& dbname,
                          const ConvertHooks& hooks, SplitReader* written) {
  SplitWriter out;
  ConversionStart start = beginconversion(log, dbname, hooks, out);
  if (start.result != ConvertResult::done) return start.result;
  // The conversion's connection, closed on every way out; and the map's source name.
  TileDatabase db;
  std::array<char, NAME_SIZE> source{};
  sqlinfo(db, dbname.c_str(), options.apptext, start.mapname.c_str(), source, log);

  if (!sqlitedbopen(db, dbname.c_str(), log)) return ConvertResult::database_unopened;
  TileGrid grid = buildsqlitedbgrid(log.console(), db, levelplan(options), hooks);
  if (!grid) {
    if (!db.damage.empty()) reportdamage(log.console(), dbname, db);
    return ConvertResult::unreadable;
  }
  const LevelRecords levels = tilerecords(grid);
  ZoomRangeTable table = makeranges(log, levels.span(), 0, options.rounds, options.density);
  if (!table) return ConvertResult::no_ranges;

  return writeconvertedmap(
      log, out, std::move(table), "SQLite", source.data(),
      [&](std::span<const TileRange> ranges, HeaderImage& img, uint64_t& running, Fault& fault) {
        sqlcopytiles(log, out, db, grid, ranges, img, running, fault);
        // A tile that could not be read would be missing from the map without a word: not
        // converted.
        if (fault || db.damage.empty()) return true;
        reportdamage(log.console(), dbname, db);
        return false;
      },
      start.outname, written);
}

}  // namespace gemftools
