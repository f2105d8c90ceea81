// The JSON metadata of a PMTiles archive: the texts that travel between containers, read from
// and written to the JSON object.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "containers/tileset.h"

namespace gemftools {

// name, attribution and description from the object (other keys, and values that are not
// strings, are left); nothing when the bytes are not a JSON object.
std::optional<TileSetMetadata> parsepmtilesmetadata(std::span<const uint8_t> json);

// The object written: name, attribution and description (where not empty) and the tiles' format
// ("png", "jpg", "webp"; none when not known).
std::string pmtilesmetadatajson(const TileSetMetadata& metadata, const std::string& format);

}  // namespace gemftools
