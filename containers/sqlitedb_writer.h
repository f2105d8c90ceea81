// Writing a tile set as a "sqlitedb" tile database, in one of two forms:
//
// - the Locus/RMaps layout (the default), as Locus, RMaps and Mapmeld read it: a table
//   `tiles(x, y, z, s, image)` with the primary key (x, y, z, s), z = 17 - zoom (BigPlanet
//   numbering) and s 0, and a table `info(minzoom, maxzoom, tilenumbering, ellipsoid, inverted_y,
//   provider)` whose zooms are in the same numbering (minzoom the smallest z, that of the highest
//   level), tilenumbering "BigPlanet", ellipsoid and inverted_y 0 (spherical mercator, rows from
//   the north) and provider the tile set's name (Mapmeld takes it from the sixth column);
// - OsmAnd's form (osmand): the same tiles table with z the zoom level itself, and an `info` table
//   of OsmAnd's columns: tilenumbering "" (plain zooms), minzoom and maxzoom as zoom levels,
//   ellipsoid 0, inverted_y 0, timecolumn "no", and url and rule empty (an offline map).
//
// Only zoom levels 0 to 19 are written, the levels that readers of these databases take: a tile
// set with a higher level is refused (unsupported) and nothing is left. Zooms and the info row come
// from the tiles written. Tiles are copied as stored. The file is
// written atomically (containers/staged_output).
#pragma once

#include <string>

#include "containers/tileset.h"

namespace gemftools {

struct SqlitedbWriteOptions {
  bool replace = false;  // replace an output already at the path
  bool osmand = false;   // OsmAnd's form instead of the Locus/RMaps layout
};

TileSetStatus writesqlitedb(TileSource& source, const std::string& path,
                            const SqlitedbWriteOptions& options);

}  // namespace gemftools
