// How `gemf info` shows a tile set's summary: a text for a person, or one JSON object for scripts.
//
// The JSON object (every count a number, bounds in degrees as [west, south, east, north]):
//   {"path", "container": "gemf"|"mbtiles"|"sqlitedb"|"pmtiles"|"folder", "name",
//    "tiles", "bytes", "bounds": [..] or null,
//    "kinds": {"png", "jpeg", "webp", "other"},
//    "zooms": [{"zoom", "tiles", "bytes", "columns": [min, max], "rows": [min, max],
//               "bounds": [..] or null,  and for GEMF maps: "ranges", "positions", "empty"}],
//    GEMF maps only: "gemf": {"sources", "positions", "empty", "files": [names], "filebytes",
//                            "ranges": [{"zoom", "columns", "rows", "positions", "tiles",
//                                        "bytes"}]}}
#pragma once

#include <string>

#include "engine/tileset_summary.h"

namespace gemftools {

std::string infotext(const TileSetSummary& summary);

// The object on one line, or indented when pretty is set, ended by a line end.
std::string infojson(const TileSetSummary& summary, bool pretty);

}  // namespace gemftools
