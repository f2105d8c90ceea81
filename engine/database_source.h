// A tile database (sqlitedb or MBTiles) as a tile source: its tiles scanned once into the tile
// grid that the conversions build, and read from the database itself.
//
// Positions and levels are those the conversion of the database gives (tiledatabase/): a sqlitedb
// database's rows on levels 17 - z, an MBTiles database's rows counted from the north. The listing
// goes level by level, then column by column. Addresses are the rows' keys where the database is
// read by rowid (MBTiles tables); otherwise tiles are read by their position.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "containers/container_kind.h"
#include "containers/tileset.h"
#include "tiledatabase/tile_grid.h"

namespace gemftools {

class DatabaseSource final : public TileSource {
 public:
  // kind is sqlitedb or mbtiles. Levels listed in excluded are not read. A sqlitedb database's
  // scan reads on up to threads connections at once where that gives the same rows.
  static TileSetResult<std::unique_ptr<DatabaseSource>> open(const std::string& path,
                                                             ContainerKind kind,
                                                             const std::vector<uint32_t>& excluded,
                                                             uint32_t threads = 1);

  const std::string& name() const override { return path_; }
  const TileSetMetadata& metadata() const override { return metadata_; }
  TileSetStatus list(const std::function<void(const ListedTile&)>& visit) override;
  TileSetResult<std::unique_ptr<TileReader>> reader() override;

  ContainerKind kind() const { return kind_; }
  // The grid of the scan: the levels, their boxes and their tiles, as the range builder takes them.
  const TileGrid& grid() const { return grid_; }
  // The source name that Mapmeld's conversion gives the database's map.
  const std::string& convertedsource() const { return convertedsource_; }

 private:
  DatabaseSource() = default;
  std::string path_;
  ContainerKind kind_ = ContainerKind::sqlitedb;
  TileSetMetadata metadata_;
  std::string convertedsource_;
  std::string rowid_;  // MBTiles: the name its rows' keys are read by, or "" (by position)
  TileGrid grid_;
};

}  // namespace gemftools
