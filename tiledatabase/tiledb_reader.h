// Reading sqlitedb tile databases (the Locus kind) through SQLite.
//
// A database holds a table "tiles" whose columns x, y, z (database zoom) and image (the tile's
// bytes) are read by their names, whatever their order and whatever other columns it has (Locus
// writes x, y, z, s, image); and an optional table "info" whose sixth column "provider" names the
// map's provider. A tiles table without one of the four columns is not a tile database.
//
// Numbering: a Locus database counts zoom the other way, GEMF level g being z = 17 - g, and rows
// from the north. OsmAnd writes the same kind of database and says in its info table how it counts:
// `tilenumbering` "BigPlanet" is the Locus zoom, any other value z = g; `inverted_y` 1 counts rows
// from the south (GEMF row 2^g - 1 - y). Only levels 0..TILEDB_LEVELS-1 are used, and the grid's
// levels above them are left out. Rows whose x, y or z is not a whole number of 32 bits are no
// tile: they are left out and counted on the log per level. So are rows outside their level's grid
// (0..2^g - 1) when the info table states the numbering (or counts rows from the south, which needs
// the grid); a Locus database without those columns keeps them, as it always has.
//
// Databases are never changed: nothing here creates a database or writes to one. A conversion owns
// its connection (a TileDatabase) and its source name and hands them to the functions here. It
// opens the connection with sqlitedbopen() (an MBTiles conversion with tiledbopen()), which takes
// one read transaction for all of the conversion's reads: one consistent version of the database
// under SQLite's own locking, waiting a bounded time for a writer that holds it. It closes the
// connection with tiledbclose() on every path; buildsqlitedbgrid() closes it itself when its scan
// cannot be compiled.
//
// WAL databases: SQLite reads one under locking through its -wal and -shm files. Where they are
// missing (no writer has the database open) and the folder and file can be written, the connection
// is opened for writing, though it never writes (query_only), so that SQLite removes the two files
// again when it closes, as it does for every last connection, unless another program has written
// to the log meanwhile. Where they cannot be made (read-only media or file), no writer can come
// either, and the file is read as immutable.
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

#include "core/files/blobset.h"
#include "core/format/gemf_layout.h"
#include "core/format/limits.h"
#include "core/run/fault.h"
#include "core/run/log.h"
#include "tiledatabase/convert_hooks.h"
#include "tiledatabase/tile_grid.h"

namespace gemftools {

// The GEMF levels that a sqlitedb database's rows are taken on: 0..TILEDB_LEVELS-1.
inline constexpr uint32_t TILEDB_LEVELS = ZOOM_LEVELS;
static_assert(TILEDB_LEVELS <= GRID_LEVELS);

// The Locus zoom numbering runs the other way: GEMF level g is z = 17 - g.
inline constexpr int32_t DB_ZOOM_BASE = 17;

// How long a connection waits for a writer that holds the database before it gives up.
inline constexpr int WRITER_WAIT_MS = 5000;

// How a sqlitedb database numbers its tiles.
struct TileNumbering {
  bool lociszoom = true;   // z = 17 - GEMF level (Locus, OsmAnd's "BigPlanet"); else z is the level
  bool fromsouth = false;  // rows counted from the south (OsmAnd's inverted_y 1)
  bool stated = false;     // the info table says how zoom is counted (OsmAnd's tilenumbering)

  // The rows outside their level's grid are no tile.
  bool gridonly() const { return stated || fromsouth; }
  // The database's z of GEMF level g, and the level of z (outside 0..TILEDB_LEVELS-1: -1).
  int64_t dbzoom(int64_t g) const { return lociszoom ? DB_ZOOM_BASE - g : g; }
  int32_t level(int64_t z) const;
};

// A connection to a tile database. The lookup statement is compiled on the first sqltile() of a
// connection and kept until it is closed; the destructor closes the connection.
struct TileDatabase {
  sqlite3* db = nullptr;
  sqlite3_stmt* lookup = nullptr;
  int lookupimage = 0;   // the image's column in the lookup statement's rows
  bool reading = false;  // inside the connection's read transaction
  // How many bytes of the file reads may map (tiledbopen); the rest is read through the page
  // cache. Mapped pages show as the process's resident memory.
  uint64_t mapbytes = uint64_t{1} << 40;
  // A WAL database opened for writing (but never written) so that SQLite removes its -wal and -shm
  // files when it closes: their path, to leave them when another program wrote to the log.
  std::string ownwal;
  // How the tiles are numbered (sqlitedbopen() reads it; the Locus form until then).
  TileNumbering numbering;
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

// Opens path as t, maps the file for reading and takes a read transaction, waiting up to waitms
// for a writer. False after "FH:Can't open database: %s\n" on the log, or after "FH:database %s is
// locked by a writer ..." when the read cannot be had in that time.
bool tiledbopen(TileDatabase& t, const char* path, Log& log, int waitms = WRITER_WAIT_MS);

// tiledbopen() for a sqlitedb database, then reads how it numbers its tiles (info table). False
// (t closed) when it cannot be opened, or when its tiles table lacks one of the columns x, y, z
// and image: "FHt:%s is not a tile database: ..." on the log. A database whose tiles cannot be
// read at all (no such table, not a database) is left to the scan, which says so.
bool sqlitedbopen(TileDatabase& t, const char* path, Log& log, int waitms = WRITER_WAIT_MS);

// Opens path as t, as tiledbopen() does but without any message, mapping and transaction: for
// looking at a file's schema. False (t closed) when it cannot be opened.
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
// (tilescan.h); hooks.onepass builds the grid from the first, full-row pass alone. Logs one line
// per level and kind of row that is no tile, and one for the rows whose z is no whole number.
TileGrid buildsqlitedbgrid(Console& console, TileDatabase& t, const LevelPlan& plan,
                           const ConvertHooks& hooks);

// A tile fetched from a tile database: its length with its bytes in the caller's Blob (valid until
// the Blob's next use), 0 where there is no tile or an empty image; or why it could not be fetched.
struct TileFetch {
  uint32_t len = 0;
  Fault fault;
};

// Fetches tile (x, y) of GEMF level zoom, as t's numbering writes it. A failure
// (Failure::lookup_failed after its log line, or tile_no_memory) ends the run.
TileFetch sqltile(TileDatabase& t, int32_t zoom, uint32_t x, uint32_t y, Blob& data);

}  // namespace gemftools
