// What part of a tile set goes in: zoom levels, a box in degrees, a region (GeoJSON polygons).
//
// A tile goes in when its zoom level is selected and its area meets the box and the region (the
// interiors overlap: a tile that only touches the edge stays out). Tile areas are those of the web
// map tile scheme: column x of level z spans longitudes 360 * x / 2^z - 180 to the next column's,
// and row y the latitudes whose Web Mercator y lies between y / 2^z and (y + 1) / 2^z from the
// north. A box whose west lies east of its east crosses the antimeridian; a region's longitudes may
// run past 180 (a ring from 170 to 190) or be split at it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "containers/tileset.h"

namespace gemftools {

// Zoom levels 0..63 as bits.
class ZoomSet {
 public:
  ZoomSet() = default;
  void add(uint32_t zoom) { bits_ |= zoom < 64 ? uint64_t{1} << zoom : 0; }
  bool has(uint32_t zoom) const { return zoom < 64 && ((bits_ >> zoom) & 1) != 0; }
  bool empty() const { return bits_ == 0; }

 private:
  uint64_t bits_ = 0;
};

struct GeoBox {
  double west = -180, south = -85.0511287798066, east = 180, north = 85.0511287798066;
  // "WEST,SOUTH,EAST,NORTH" in degrees.
  static TileSetResult<GeoBox> parse(const std::string& text);
};

// Polygons with holes: each polygon a list of rings (the first the outline), each ring a list of
// (longitude, latitude) points.
struct GeoRegion {
  using Ring = std::vector<std::pair<double, double>>;
  std::vector<std::vector<Ring>> polygons;
  // A GeoJSON Polygon or MultiPolygon, bare, as a Feature, or the polygons of a FeatureCollection.
  static TileSetResult<GeoRegion> parse(const std::string& json, const std::string& name);
  static TileSetResult<GeoRegion> load(const std::string& file);
};

// A tile goes in when its level is kept and it meets every box and every region.
struct Selection {
  std::optional<ZoomSet> zooms;  // every level when none
  std::vector<GeoBox> boxes;
  std::vector<GeoRegion> regions;

  bool selectsall() const { return !zooms && !cuts(); }
  bool cuts() const { return !boxes.empty() || !regions.empty(); }
  bool haszoom(uint32_t zoom) const { return !zooms || zooms->has(zoom); }
  // Whether the tile goes in (a SelectionTest made for the one tile: to test many, keep one).
  bool holds(const TileId& tile) const;
};

// Tests tile after tile against a selection (which must outlive it), on one thread. What depends
// only on a level or on a row of tiles is worked out once and kept: the columns and rows each box
// keeps on a level (an interval of each), and for each row of a level and each polygon the edges
// that reach into the row's band of latitudes, so a tile costs a few comparisons and binary
// searches whatever the size of the polygons.
class SelectionTest {
 public:
  explicit SelectionTest(const Selection& selection);
  ~SelectionTest();
  SelectionTest(const SelectionTest&) = delete;
  SelectionTest& operator=(const SelectionTest&) = delete;

  bool holds(const TileId& tile);

 private:
  struct Cells;
  struct PolygonIndex;
  const Cells& cells(uint32_t zoom);

  const Selection& selection_;
  std::vector<std::unique_ptr<Cells>> levels_;  // by zoom, made on first use
  // Each region's polygons, in the order of the selection's regions.
  std::vector<std::vector<std::unique_ptr<PolygonIndex>>> regions_;
};

// What both select: the levels both keep, the boxes and regions of both.
Selection intersect(const Selection& a, const Selection& b);

}  // namespace gemftools
