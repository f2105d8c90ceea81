/*
 * Copies tiles into a new SQLite database, gathering their extent and kinds on the way, then
 * derives metadata rows from what was gathered. The order matters: tables, tiles, indexes,
 * metadata, finish(). Metadata cannot be written earlier because format, bounds and zoom levels
 * are known only after the last tile. A step that fails returns its status at once, before
 * finish() is reached.
 */
#include "containers/mbtiles_writer.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "containers/sqlite_output.h"
#include "containers/tile_copy.h"
#include "containers/tile_extent.h"
#include "containers/tile_kinds.h"

namespace gemftools {

namespace {

std::string degrees(double v) {
  // %.9f never switches to exponent form, and a degree value such as -180.000000000 takes 14
  // characters, well inside the buffer.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.9f", v);
  return buf;
}

// The metadata rows, from the source's metadata and what the tiles showed.
std::vector<std::pair<std::string, std::string>> metadatarows(const TileSetMetadata& meta,
                                                              const TileExtent& extent,
                                                              const TileKindCount& kinds) {
  std::vector<std::pair<std::string, std::string>> rows;
  rows.emplace_back("name", meta.name);
  if (auto kind = kinds.mostcommon())
    rows.emplace_back("format", std::string(tileextension(*kind)));
  rows.emplace_back("type", "baselayer");
  rows.emplace_back("version", "1");
  if (!meta.attribution.empty()) rows.emplace_back("attribution", meta.attribution);
  if (!meta.description.empty()) rows.emplace_back("description", meta.description);
  // Without tiles there are no bounds and no zoom range, so these four rows are left out
  // altogether.
  if (!extent.empty()) {
    DegreeBounds b = extent.bounds();
    rows.emplace_back("bounds", degrees(b.west) + "," + degrees(b.south) + "," + degrees(b.east) +
                                    "," + degrees(b.north));
    // The midpoint of the bounds, then the lowest zoom: west 10, east 20, south 40, north 50 and
    // minzoom 3 give "15.000000000,45.000000000,3".
    rows.emplace_back("center", degrees((b.west + b.east) / 2) + "," +
                                    degrees((b.south + b.north) / 2) + "," +
                                    std::to_string(extent.minzoom()));
    rows.emplace_back("minzoom", std::to_string(extent.minzoom()));
    rows.emplace_back("maxzoom", std::to_string(extent.maxzoom()));
  }
  return rows;
}

}  // namespace

TileSetStatus writembtiles(TileSource& source, const std::string& path,
                           const MbtilesWriteOptions& options) {
  auto out = SqliteOutput::create(path, options.replace);
  if (!out) return out.error();
  SqliteOutput& db = out.value();
  if (TileSetStatus s =
          db.exec("pragma application_id = 1297105496;"  // "MPBX", the MBTiles magic
                  "create table metadata (name text, value text);"
                  "create table tiles (zoom_level integer, tile_column integer, tile_row integer,"
                  " tile_data blob)");
      !s) {
    return s;
  }
  UniqueStatement insert;
  if (TileSetStatus s = db.prepare("insert into tiles values (?1, ?2, ?3, ?4)", insert); !s)
    return s;
  TileExtent extent;
  TileKindCount kinds;
  TileSetStatus copied = copytiles(source, [&](const TileId& id, std::span<const uint8_t> bytes) {
    extent.add(id);
    kinds.add(bytes);
    sqlite3_bind_int64(insert.get(), 1, id.zoom);
    sqlite3_bind_int64(insert.get(), 2, id.x);
    // Rows are stored from the south: at zoom 3, y = 2 becomes 7 - 2 = 5.
    sqlite3_bind_int64(insert.get(), 3, ((int64_t{1} << id.zoom) - 1) - id.y);
    // SQLITE_STATIC makes SQLite keep the pointer rather than copy the bytes, so they must stay
    // valid until step() has run.
    sqlite3_bind_blob64(insert.get(), 4, bytes.data(), bytes.size(), SQLITE_STATIC);
    return db.step(insert.get());
  });
  if (!copied) return copied;
  // The index once the rows are in: one sort instead of an index grown row by row.
  if (TileSetStatus s =
          db.exec("create unique index tile_index on tiles (zoom_level, tile_column, tile_row);"
                  "create unique index name on metadata (name)");
      !s) {
    // Two tiles at one position surface here, as the unique index cannot be built over them.
    return s;
  }
  UniqueStatement meta;
  if (TileSetStatus s = db.prepare("insert into metadata values (?1, ?2)", meta); !s) return s;
  for (const auto& [name, value] : metadatarows(source.metadata(), extent, kinds)) {
    sqlite3_bind_text(meta.get(), 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    sqlite3_bind_text64(meta.get(), 2, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
    if (TileSetStatus s = db.step(meta.get()); !s) return s;
  }
  // SQLite's plain close refuses a connection that still has open statements, so both are released
  // before finish().
  insert.reset();
  meta.reset();
  return db.finish();
}

}  // namespace gemftools
