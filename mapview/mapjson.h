// The JSON descriptions that the page and scripts read: a map (provider, split files, ranges with
// their bounds in degrees, counts and sizes per zoom level) and one tile position.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/tilekind.h"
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

struct TileInfo {
  uint32_t zoom = 0, x = 0, y = 0;
  TileKind kind = TileKind::Empty;
  uint32_t length = 0;
  int32_t range = -1;  // the range record that holds the position, -1 for none
};
std::string describetile(size_t index, const TileInfo& info);

}  // namespace gemftools
