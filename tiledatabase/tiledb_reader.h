// Reading sqlitedb tile databases (the Locus kind) through SQLite.
//
// A database holds a table "tiles" whose rows, by position, are x, y, z (database zoom), one
// column not read, and the image blob; and an optional table "info" whose sixth column
// "provider" names the map's provider. The GEMF level of a row is 17 - z; only levels
// 0..TILEDB_LEVELS-1 are used, and the grid's records above them stay marked as left out.
//
// Databases are only ever opened read-only: nothing here creates or changes a file. One
// connection, `tiledb`, is open at a time. The conversion opens it with tiledbopen(), which also
// starts one read transaction for all of the conversion's reads, and closes it with tiledbclose()
// on every path; fillhdr() closes it itself when its scan cannot be compiled.
//
// Callers may rely on:
//   sqlinfo()  never ends the program; it leaves the source name in `sqlsource`.
//   fillhdr()  returns the tile grid (tile_grid.h) or an empty one after its message; the
//              template is released on every path.
//   sqltile()  returns a tile's length with its bytes copied into the caller's buffer, or 0 for
//              a tile the database lacks; 0 with the fault set when the lookup cannot be compiled
//              (after its log line, and with the connection closed) or the tile's bytes find no
//              memory. Nothing here ends the process.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "core/blobset.h"
#include "core/fault.h"
#include "core/gemf_layout.h"
#include "core/limits.h"
#include "tiledatabase/tile_grid.h"

namespace gemftools {

// Layout of the template that the tile grid is built from: a head and one record per level.
inline constexpr uint32_t GRID_INDEXOFS = HEAD_SIZE + RANGE_SIZE * GRID_LEVELS;  // 1072

// The GEMF levels that a sqlitedb database's rows are taken on: 0..TILEDB_LEVELS-1.
inline constexpr uint32_t TILEDB_LEVELS = ZOOM_LEVELS;
static_assert(TILEDB_LEVELS <= GRID_LEVELS);

// The database's zoom numbering runs the other way: GEMF level g is z = 17 - g.
inline constexpr int32_t DB_ZOOM_BASE = 17;

// The one tile database connection of the process. The lookup statement is compiled on the first
// sqltile() of a connection and kept until it is closed.
struct TileDatabase {
  sqlite3* db = nullptr;
  sqlite3_stmt* lookup = nullptr;
  bool reading = false;  // inside the connection's read transaction
  // Set when a read failed part way (a damaged page or index): how far the database was read and
  // SQLite's reason. A conversion that meets it is not finished; empty while every read succeeds.
  std::string damage;

  TileDatabase() = default;
  TileDatabase(const TileDatabase&) = delete;
  TileDatabase& operator=(const TileDatabase&) = delete;
  ~TileDatabase();
};

extern TileDatabase tiledb;

// The source name of the database being converted: "<Locus;provider>", then the application text
// and the map name when they fit.
extern char sqlsource[NAME_SIZE];

// Opens path read-only as `tiledb`, maps the file for reading and begins a read transaction.
// False after "FH:Can't open database: %s\n" on the log.
bool tiledbopen(const char* path);
// The same on another connection (for the other kinds of tile database).
bool tiledbopen(TileDatabase& t, const char* path);

// Opens path read-only as t without any message, mapping and transaction: for looking at a file's
// schema. False (t closed) when it cannot be opened.
bool tiledbprobe(TileDatabase& t, const char* path);

// Ends the read transaction, releases the lookup statement and closes `tiledb`; harmless when it
// is not open.
void tiledbclose(TileDatabase& t);

// Builds `sqlsource` from the provider of the database's info table (default "-------").
void sqlinfo(const char* path, const char* apptext, const char* mapname);

// Scans the tiles table of `tiledb` twice and builds the tile grid from the template (a head and
// GRID_LEVELS records whose zoom is LEVEL_LEFT_OUT or LEVEL_NO_TILES; those of levels from
// TILEDB_LEVELS up are LEVEL_LEFT_OUT): the first pass counts the rows of
// each level, the second hands them to the grid (tile_grid.h).
TileGrid fillhdr(MapHeader templ);

// Fetches tile (x, y) of GEMF level zoom. The bytes stay valid in data until its next use. A
// failure sets fault (Failure::lookup_failed or read_no_memory) and gives 0.
int32_t sqltile(TileDatabase& t, int32_t zoom, uint32_t x, uint32_t y, Blob& data, Fault& fault);

}  // namespace gemftools
