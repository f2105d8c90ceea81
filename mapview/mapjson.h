// The JSON descriptions that the page and scripts read: a map (provider, container, files, ranges
// with their bounds in degrees, counts and sizes per zoom level; a GEMF map's ranges are its range
// records, any other container's the bounding boxes of its levels), a map that cannot be read now,
// one tile position, and a map as a TileJSON tile source for other map programs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/format/tilekind.h"
#include "mapview/mapsnapshot.h"

namespace gemftools {

// A JSON string literal, quotes included. Bytes that are not valid UTF-8 become U+FFFD, control
// characters and the characters that could end a script element are escaped.
std::string jsonstring(std::string_view text);

// The bounds of tile column x (its west edge) and row y (its north edge) at a zoom level, in
// degrees of Web Mercator; column/row 2^zoom is the east/south edge of the world.
double tilelongitude(uint64_t x, uint32_t zoom);
double tilelatitude(uint64_t y, uint32_t zoom);

std::string describemap(size_t index, const std::string& name, const MapSnapshot& map);

// A map that cannot be read now, as an entry of the list of maps: its index and name, the status
// its requests get and why.
std::string describeunavailable(size_t index, const std::string& name, unsigned status,
                                std::string_view why);

// The deepest zoom level a viewer shows; ranges of deeper levels (whose bounds no double holds
// apart) are left out of the TileJSON and the page.
inline constexpr uint32_t MAX_VIEW_ZOOM = 30;

// TileJSON 3.0.0: the tile URL template (tileurl, e.g. "http://127.0.0.1:8090/maps/0/{z}/{x}/{y}"),
// the map's name and provider, the lowest and highest zoom levels and the bounds of every range
// (west, south, east, north) with their centre at the lowest level.
std::string describetilejson(const std::string& name, const MapSnapshot& map,
                             std::string_view tileurl);

struct TileInfo {
  uint32_t zoom = 0, x = 0, y = 0;
  TileKind kind = TileKind::Empty;
  uint32_t length = 0;
  int32_t range = -1;  // the range record that holds the position, -1 for none
};
std::string describetile(size_t index, const TileInfo& info);

}  // namespace gemftools
