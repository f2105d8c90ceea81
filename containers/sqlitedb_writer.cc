/*
 * Copies a tile source into a SQLite database with a tiles table and a one-row info table, in one
 * of two layouts chosen by options.osmand. The layouts differ in how zoom levels are numbered and
 * in the columns of info. Tiles are inserted as they are copied while their zoom range is
 * gathered, so the info row can only be written after the last tile. An error on the way returns
 * before finish(), and the file never gets its name.
 */
#include "containers/sqlitedb_writer.h"

#include <cstdint>

#include "containers/sqlite_output.h"
#include "containers/tile_copy.h"
#include "containers/tile_extent.h"

namespace gemftools {

namespace {

// The zoom levels a sqlitedb database can hold for its readers: 0..SQLITEDB_LEVELS-1.
constexpr uint32_t SQLITEDB_LEVELS = 20;
// The BigPlanet numbering of the Locus/RMaps layout: z = 17 - zoom.
constexpr int64_t BIGPLANET_BASE = 17;

// Without osmand the numbering runs backwards and may go below zero: zoom 0 is stored as 17, zoom
// 17 as 0 and zoom 19 as -2.
int64_t storedzoom(uint32_t zoom, bool osmand) {
  return osmand ? int64_t{zoom} : BIGPLANET_BASE - int64_t{zoom};
}

}  // namespace

TileSetStatus writesqlitedb(TileSource& source, const std::string& path,
                            const SqlitedbWriteOptions& options) {
  auto out = SqliteOutput::create(path, options.replace);
  if (!out) return out.error();
  SqliteOutput& db = out.value();
  // The inserts below name no columns, so their values must follow the column order given here.
  const char* schema =
      options.osmand
          ? "create table tiles (x int, y int, z int, s int, image blob, primary key (x, y, z, s));"
            "create table info (tilenumbering text, minzoom int, maxzoom int, ellipsoid int,"
            " inverted_y int, timecolumn text, url text, rule text)"
          : "create table tiles (x int, y int, z int, s int, image blob, primary key (x, y, z, s));"
            "create table info (minzoom int, maxzoom int, tilenumbering text, ellipsoid int,"
            " inverted_y int, provider text)";
  if (TileSetStatus s = db.exec(schema); !s) return s;
  // Declared after out, so that an early return finalizes the statement before the connection
  // closes.
  UniqueStatement insert;
  if (TileSetStatus s = db.prepare("insert into tiles values (?1, ?2, ?3, 0, ?4)", insert); !s) {
    return s;
  }
  TileExtent extent;
  TileSetStatus copied = copytiles(source, [&](const TileId& id, std::span<const uint8_t> bytes) {
    // Readers of these databases (Mapmeld, Locus, this program) take levels 0 to 19 only: a tile
    // above would be written and never read again.
    if (id.zoom >= SQLITEDB_LEVELS)
      return TileSetStatus(TileSetError{
          TileSetFailure::unsupported,
          path + ": a sqlitedb database holds zoom levels 0 to " +
              std::to_string(SQLITEDB_LEVELS - 1) + " only; the tile set has zoom " +
              std::to_string(id.zoom) + " (choose another container, or leave the level out)"});
    extent.add(id);
    sqlite3_bind_int64(insert.get(), 1, id.x);
    sqlite3_bind_int64(insert.get(), 2, id.y);
    sqlite3_bind_int64(insert.get(), 3, storedzoom(id.zoom, options.osmand));
    // Bound without a copy: bytes need only last until step() has run the insert and cleared the
    // bindings.
    sqlite3_bind_blob64(insert.get(), 4, bytes.data(), bytes.size(), SQLITE_STATIC);
    return db.step(insert.get());
  });
  if (!copied) return copied;
  UniqueStatement info;
  if (TileSetStatus s =
          db.prepare(options.osmand ? "insert into info values ('', ?1, ?2, 0, 0, 'no', '', '')"
                                    : "insert into info values (?1, ?2, 'BigPlanet', 0, 0, ?3)",
                     info);
      !s) {
    return s;
  }
  // With no tiles both levels stay unbound and are stored as null. For zooms 3 to 10, osmand
  // stores 3 and 10; otherwise low is 17 - 10 = 7 and high is 17 - 3 = 14.
  if (!extent.empty()) {
    // Both columns in the table's own numbering: the BigPlanet one runs the other way.
    int64_t low = storedzoom(options.osmand ? extent.minzoom() : extent.maxzoom(), options.osmand);
    int64_t high = storedzoom(options.osmand ? extent.maxzoom() : extent.minzoom(), options.osmand);
    sqlite3_bind_int64(info.get(), 1, low);
    sqlite3_bind_int64(info.get(), 2, high);
  }
  const std::string& name = source.metadata().name;
  // Only the layout without osmand has a third parameter, its provider column.
  if (!options.osmand) {
    sqlite3_bind_text64(info.get(), 3, name.data(), name.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  if (TileSetStatus s = db.step(info.get()); !s) return s;
  // SQLite refuses to close a connection that still has statements, so both go before finish().
  insert.reset();
  info.reset();
  return db.finish();
}

}  // namespace gemftools
