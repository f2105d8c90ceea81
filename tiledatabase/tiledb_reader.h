// Reading sqlitedb tile databases (the Locus kind) through SQLite.
//
// A database holds a table "tiles" whose rows, by position, are x, y, z (database zoom), one
// column not read, and the image blob; and an optional table "info" whose sixth column
// "provider" names the map's provider. The GEMF level of a row is 17 - z; only levels
// 0..TILEDB_LEVELS-1 are used, and the grid's levels above them are left out.
//
// Databases are only ever opened read-only: nothing here creates or changes a file. A conversion
// owns its connection (a TileDatabase) and its source name and hands them to the functions here.
// It opens the connection with tiledbopen(), which also starts one read transaction for all of the
// conversion's reads, and closes it with tiledbclose() on every path; buildsqlitedbgrid() closes it
// itself when its scan cannot be compiled.
//
// Callers may rely on:
//   sqlinfo()  never ends the program; it leaves the source name in the caller's buffer.
//   buildsqlitedbgrid()  returns the tile grid (tile_grid.h) or an empty one after its message.
//   sqltile()  returns a tile's length with its bytes copied into the caller's buffer, or 0 for
//              a tile the database lacks; 0 with the fault set when the lookup cannot be compiled
//              (after its log line, and with the connection closed) or the tile's bytes find no
//              memory. Nothing here ends the process.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <string>

#include "core/blobset.h"
#include "core/fault.h"
#include "core/gemf_layout.h"
#include "core/limits.h"
#include "core/log.h"
#include "tiledatabase/convert_hooks.h"
#include "tiledatabase/tile_grid.h"

namespace gemftools {

// The GEMF levels that a sqlitedb database's rows are taken on: 0..TILEDB_LEVELS-1.
inline constexpr uint32_t TILEDB_LEVELS = ZOOM_LEVELS;
static_assert(TILEDB_LEVELS <= GRID_LEVELS);

// The database's zoom numbering runs the other way: GEMF level g is z = 17 - g.
inline constexpr int32_t DB_ZOOM_BASE = 17;

// A connection to a tile database. The lookup statement is compiled on the first sqltile() of a
// connection and kept until it is closed; the destructor closes the connection.
struct TileDatabase {
  sqlite3* db = nullptr;
  sqlite3_stmt* lookup = nullptr;
  bool reading = false;  // inside the connection's read transaction
  // Set when a read failed part way (a damaged page or index): how far the database was read and
  // SQLite's reason. A conversion that meets it is not finished; empty while every read succeeds.
  std::string damage;
  // The run's log, given when the connection is opened: its failures are reported there. A
  // connection never opened that way (a probe) has none and reports nothing.
  Log* log = nullptr;

  TileDatabase() = default;
  TileDatabase(const TileDatabase&) = delete;
  TileDatabase& operator=(const TileDatabase&) = delete;
  ~TileDatabase();

  // Writes on the log when the connection has one.
  void logprintf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
};

// Opens path read-only as t, maps the file for reading and begins a read transaction. False after
// "FH:Can't open database: %s\n" on the log.
bool tiledbopen(TileDatabase& t, const char* path, Log& log);

// Opens path read-only as t without any message, mapping and transaction: for looking at a file's
// schema. False (t closed) when it cannot be opened.
bool tiledbprobe(TileDatabase& t, const char* path);

// Ends the read transaction, releases the lookup statement and closes t; harmless when it is not
// open.
void tiledbclose(TileDatabase& t);

// Builds the source name of the database at path in source: "<Locus;provider>" from the provider
// of its info table (default "-------"), then the application text and the map name when they
// fit. The database is read on t, which is closed again. When it cannot be opened, source is left
// as it was.
void sqlinfo(TileDatabase& t, const char* path, const char* apptext, const char* mapname,
             std::span<char, NAME_SIZE> source, Log& log);

// Scans the tiles table of t twice and builds the tile grid on the plan's levels (the levels from
// TILEDB_LEVELS up are never kept): the first pass counts the rows of each level, the second hands
// them to the grid (tile_grid.h). hooks.narrowscan allows the second pass the narrow scan
// (tilescan.h).
TileGrid buildsqlitedbgrid(Console& console, TileDatabase& t, const LevelPlan& plan,
                           const ConvertHooks& hooks);

// A tile fetched from a tile database: its length with its bytes in the caller's Blob (valid until
// the Blob's next use), 0 where there is no tile or an empty image; or why it could not be fetched.
struct TileFetch {
  uint32_t len = 0;
  Fault fault;
};

// Fetches tile (x, y) of GEMF level zoom. A failure (Failure::lookup_failed after its log line, or
// tile_no_memory) ends the run.
TileFetch sqltile(TileDatabase& t, int32_t zoom, uint32_t x, uint32_t y, Blob& data);

}  // namespace gemftools
