// Reading MBTiles tile databases through SQLite.
//
// An MBTiles database is a SQLite database with a `tiles` table or view whose columns include
// zoom_level, tile_column, tile_row and tile_data (as written by GDAL, QGIS and tile servers; the
// deduplicated layout, a `tiles` view over `map` and `images` tables, is one of them), and a
// `metadata` table of name/value rows. It is told apart from a sqlitedb database by those
// columns alone, whatever the file is called.
//
// Positions: the GEMF level is the zoom_level, the column is the tile_column, and the row counts
// from the north while tile_row counts from the south (TMS): row = 2^zoom - 1 - tile_row. Levels
// 0..MBTILES_TOP_ZOOM (0..32, every level the combiner keeps) are kept, unless -z leaves one of
// 0..ZOOM_LEVELS-1 out; tiles of other levels, and tiles whose column or row lies outside
// 0..2^zoom - 1, are left out and counted. An empty or NULL tile_data is no tile. The bytes of a
// tile are taken as stored, whatever their format.
//
// Databases are only read (tiledbopen, tiledbprobe: see tiledb_reader.h); nothing here creates or
// changes a database. Every function reports SQLite errors on the log and returns; none ends the
// process.
#pragma once

#include <cstdint>
#include <string>

#include "core/files/blobset.h"
#include "core/format/gemf_layout.h"
#include "core/format/limits.h"
#include "core/run/log.h"
#include "core/run/options.h"
#include "tiledatabase/tiledb_reader.h"

namespace gemftools {

// The highest zoom level taken from an MBTiles database: every level the combiner keeps.
inline constexpr uint32_t MBTILES_TOP_ZOOM = GEMF_ZOOM_LEVELS - 1;
inline constexpr uint32_t MBTILES_LEVELS = MBTILES_TOP_ZOOM + 1;
// Columns are 32-bit in a GEMF map, which holds every column of zoom levels up to 32.
static_assert(MBTILES_TOP_ZOOM <= 32);
// The tile grid holds a record for each of them.
static_assert(MBTILES_LEVELS == GRID_LEVELS);

// True when path names a regular file that is a SQLite database with the tiles columns of
// MBTiles. Prints nothing; a file that cannot be opened or read is not MBTiles.
bool ismbtiles(const char* path);

// The source name of the converted map: the metadata `name` (else fallback, the file's base
// name), with apptext behind it when both fit in NAME_SIZE - 1 characters ("Appdata+filename too
// long\n" on the log when not). A database without a metadata table of name and value rows is
// said so on the log.
std::string mbtsource(TileDatabase& t, const std::string& fallback, const char* apptext);

// The source name that a conversion with no application text gives the database at path, found
// without any message: the metadata `name`, else fallback, cut to NAME_SIZE - 1 characters.
std::string mbtconvertedsource(const char* path, const std::string& fallback);

// How the tiles of an open database are fetched: by the rowid of their row where `tiles` is an
// ordinary table with rowids read in one transaction (the name under which the rowid is read:
// "rowid", "_rowid_" or "oid", whichever no column hides), else "" and by their position (a view,
// a table without rowid). A rowid fetch costs the same whether or not the writer indexed the
// positions, and gives the very row that decided the tile's cell in the grid.
std::string mbtrowid(TileDatabase& t);

// Scans the tiles of t twice into the tile grid on the plan's levels; with a rowid name, each tile
// keeps the rowid of the row that decided it as its key. Levels that options leave out (-z) are
// passed over without a count. Logs one line per zoom level with tiles left out.
// Returns an empty grid after its message when the scan fails: a statement that cannot be
// compiled, or a database that cannot be read to its end (damaged).
TileGrid buildmbtilesgrid(const ToolOptions& options, Console& console, TileDatabase& t,
                          const LevelPlan& plan, const std::string& rowid);

// Looks up the tile at GEMF level zoom, column x, row y, which the grid marks present: by the
// row's key when a rowid name is given, else by the position. Gives its length with its bytes in
// data (valid until data's next use), 0 for an empty image, or, after a message on the log, the
// fault tile_unreadable when the lookup fails (SQLite error, no row or a row of another position:
// a damaged database; or no memory for the tile): the database is then not converted. A connection
// keeps the statement of the first kind of lookup it makes.
TileFetch mbttile(TileDatabase& t, uint32_t zoom, uint32_t x, uint32_t y, Blob& data,
                  const std::string& rowid = "", int64_t key = 0);

}  // namespace gemftools
