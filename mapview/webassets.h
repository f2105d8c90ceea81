// The files of the viewer page (the page, its script and style, and Leaflet with its images), built
// into the program so that the page works with no network and no file is looked up from a URL.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace gemftools {

struct WebAsset {
  std::string_view path;  // the URL path it is served at, e.g. "/leaflet/leaflet.js"
  std::string_view type;  // its content type (text types are served as UTF-8)
  std::span<const uint8_t> bytes;
};

// The table made at build time from mapview/page and Debian's Leaflet.
std::span<const WebAsset> builtinassets();

}  // namespace gemftools
