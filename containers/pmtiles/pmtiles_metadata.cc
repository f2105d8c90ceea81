/*
 * Reads the name, attribution and description out of JSON bytes into a TileSetMetadata, and writes
 * them back as a compact JSON object with the tile format added.
 */
#include "containers/pmtiles/pmtiles_metadata.h"

#include <nlohmann/json.hpp>

namespace gemftools {

std::optional<TileSetMetadata> parsepmtilesmetadata(std::span<const uint8_t> json) {
  // The last argument turns exceptions off: a syntax error gives a discarded value, which the next
  // line tests.
  auto doc = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  TileSetMetadata m;
  auto text = [&](const char* key, std::string& to) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_string()) to = it->get<std::string>();
  };
  text("name", m.name);
  text("attribution", m.attribution);
  text("description", m.description);
  return m;
}

std::string pmtilesmetadatajson(const TileSetMetadata& metadata, const std::string& format) {
  nlohmann::json doc = nlohmann::json::object();
  // Written even when empty, unlike the texts below, so the object has at least this key.
  doc["name"] = metadata.name;
  if (!metadata.attribution.empty()) doc["attribution"] = metadata.attribution;
  if (!metadata.description.empty()) doc["description"] = metadata.description;
  if (!format.empty()) doc["format"] = format;
  // Texts that are not valid UTF-8 are written with replacement characters, not refused.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace gemftools
