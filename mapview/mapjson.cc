/*
 * Writes maps and tiles as JSON by appending to one string, in the order the keys appear, without
 * building a tree first. Numbers and fixed keys go through a small printf helper, while names,
 * messages and other free text go through the string escaper, which adds the quotes itself. Edges
 * in degrees are worked out from tile numbers as they are written. Each describing function
 * returns a complete object and leaves the snapshot it reads unchanged.
 */
#include "mapview/mapjson.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <numbers>

#include "core/files/names.h"

namespace gemftools {

namespace {

// The attribute has the compiler check the arguments against the format, which is parameter 2,
// with its values from parameter 3 on.
void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* fmt, ...) {
  // One call adds at most 127 bytes and the rest is cut, so text of unknown length must be
  // appended by other means.
  char buf[128];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // The return value is the length the full text would have had, so it can exceed the buffer; a
  // negative one means an error, and nothing is added.
  if (n > 0)
    out.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// A number, or null where there is none to give (a zoom level too deep for a double).
void appenddegrees(std::string& out, double v) {
  // JSON has no literal for infinity or NaN, which printf would write as bare words.
  if (std::isfinite(v)) {
    appendf(out, "%.7f", v);
  } else {
    out += "null";
  }
}

// Length of the UTF-8 sequence at s[i], or 0 when it is not a valid one.
size_t utf8length(std::string_view s, size_t i) {
  // Reads s[i] before any length check, so the caller must pass an i inside the string.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The top bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. A continuation
  // byte in this place matches none and gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) >> 6) != 2) return 0;
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b(i + k) & 0x3Fu);
  }
  static constexpr uint32_t smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, surrogates and values past the Unicode range. C0 AF, for one, decodes
  // to 0x2F, below the 0x80 that two bytes must reach.
  if (cp < smallest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string jsonstring(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t n = utf8length(text, i);
    if (n == 0) {
      out += "\\ufffd";
      // Only one byte is skipped, so a valid character right after a bad byte is still found; a
      // cut-off E2 82 gives two replacement characters.
      i++;
    } else if (n > 1) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x7F) {
        appendf(out, "\\u%04x", c);
      } else {
        out += static_cast<char>(c);
      }
      i++;
    }
  }
  out += '"';
  return out;
}

double tilelongitude(uint64_t x, uint32_t zoom) {
  // The column is divided by 2^zoom: column 3 at zoom 2 is 0.75 of the way round, 90 degrees. The
  // cap keeps the exponent within an int; at that depth the fraction is already 0.
  return std::ldexp(static_cast<double>(x), -static_cast<int>(std::min<uint32_t>(zoom, 2000))) *
             360.0 -
         180.0;
}

double tilelatitude(uint64_t y, uint32_t zoom) {
  double t = std::ldexp(static_cast<double>(y), -static_cast<int>(std::min<uint32_t>(zoom, 2000)));
  // Inverse Mercator, with rows counted from the north: t = 0 gives about 85.0511, 0.5 the equator
  // and 1 about -85.0511.
  return std::atan(std::sinh(std::numbers::pi * (1.0 - 2.0 * t))) * 180.0 / std::numbers::pi;
}

std::string describemap(size_t index, const std::string& name, const MapSnapshot& map) {
  std::string out;
  uint64_t tiles = 0, bytes = 0, positions = 0;
  // The totals are summed first because they are written ahead of the list of levels.
  for (const ZoomSummary& z : map.zooms) {
    tiles += z.tiles;
    bytes += z.bytes;
    positions += z.positions;
  }
  appendf(out, "{\"index\":%zu,\"name\":", index);
  out += jsonstring(filepart(name));
  out += ",\"provider\":" + jsonstring(map.provider);
  out += ",\"container\":" + jsonstring(containername(map.kind));
  // A GEMF map's ranges are its range records; any other container's are the bounding boxes of
  // the tiles of each level, one per level.
  out += map.kind == ContainerKind::gemf ? ",\"ranges_are\":\"records\""
                                         : ",\"ranges_are\":\"level_boxes\"";
  appendf(out,
          ",\"size\":%" PRIu64 ",\"positions\":%" PRIu64 ",\"tiles\":%" PRIu64 ",\"bytes\":%" PRIu64
          ",\"files\":[",
          map.totalsize, positions, tiles, bytes);
  for (size_t i = 0; i < map.files.size(); i++) {
    if (i > 0) out += ',';
    out += "{\"name\":" + jsonstring(filepart(map.files[i].name));
    appendf(out, ",\"size\":%" PRIu64 "}", map.files[i].id.size);
  }
  out += "],\"zooms\":[";
  for (size_t i = 0; i < map.zooms.size(); i++) {
    const ZoomSummary& z = map.zooms[i];
    appendf(out,
            "%s{\"zoom\":%u,\"ranges\":%u,\"positions\":%" PRIu64 ",\"tiles\":%" PRIu64
            ",\"bytes\":%" PRIu64 "}",
            i > 0 ? "," : "", z.zoom, z.ranges, z.positions, z.tiles, z.bytes);
  }
  out += "],\"ranges\":[";
  for (size_t i = 0; i < map.ranges.size(); i++) {
    const ServedRange& r = map.ranges[i];
    // The object stays open here and is closed after the four edges.
    appendf(out, "%s{\"zoom\":%u,\"min_x\":%u,\"max_x\":%u,\"min_y\":%u,\"max_y\":%u",
            i > 0 ? "," : "", r.zoom, r.min_x, r.max_x, r.min_y, r.max_y);
    appendf(out, ",\"positions\":%" PRIu64 ",\"tiles\":%" PRIu64 ",\"bytes\":%" PRIu64, r.positions,
            r.tiles, r.bytes);
    out += ",\"west\":";
    appenddegrees(out, tilelongitude(r.min_x, r.zoom));
    out += ",\"east\":";
    // max_x is inclusive, so the east edge is the west edge of the next column. Widening before
    // adding 1 keeps a max_x of 4294967295 from wrapping to 0.
    appenddegrees(out, tilelongitude(uint64_t{r.max_x} + 1, r.zoom));
    out += ",\"north\":";
    appenddegrees(out, tilelatitude(r.min_y, r.zoom));
    out += ",\"south\":";
    appenddegrees(out, tilelatitude(uint64_t{r.max_y} + 1, r.zoom));
    out += '}';
  }
  out += "]}";
  return out;
}

std::string describeunavailable(size_t index, const std::string& name, unsigned status,
                                std::string_view why) {
  std::string out;
  appendf(out, "{\"index\":%zu,\"name\":", index);
  out += jsonstring(filepart(name));
  appendf(out, ",\"status\":%u,\"unavailable\":", status);
  out += jsonstring(why) + "}";
  return out;
}

std::string describetilejson(const std::string& name, const MapSnapshot& map,
                             std::string_view tileurl) {
  // The limits start inside out, so the first range that counts replaces them all.
  uint32_t minzoom = MAX_VIEW_ZOOM, maxzoom = 0;
  double west = 180, south = 90, east = -180, north = -90;
  bool any = false;
  for (const ServedRange& r : map.ranges) {
    if (r.zoom > MAX_VIEW_ZOOM) continue;
    any = true;
    minzoom = std::min(minzoom, r.zoom);
    maxzoom = std::max(maxzoom, r.zoom);
    west = std::min(west, tilelongitude(r.min_x, r.zoom));
    east = std::max(east, tilelongitude(uint64_t{r.max_x} + 1, r.zoom));
    north = std::max(north, tilelatitude(r.min_y, r.zoom));
    south = std::min(south, tilelatitude(uint64_t{r.max_y} + 1, r.zoom));
  }
  if (!any) {
    // No level a viewer shows: the whole world at zoom 0, where no tile will be found.
    minzoom = maxzoom = 0;
    west = tilelongitude(0, 0);
    east = tilelongitude(1, 0);
    north = tilelatitude(0, 0);
    south = tilelatitude(1, 0);
  }
  std::string out = "{\"tilejson\":\"3.0.0\",\"name\":" + jsonstring(filepart(name));
  out += ",\"description\":" + jsonstring(map.provider);
  out += ",\"scheme\":\"xyz\",\"tiles\":[" + jsonstring(tileurl) + "]";
  appendf(out, ",\"minzoom\":%u,\"maxzoom\":%u,\"bounds\":[", minzoom, maxzoom);
  // TileJSON fixes this order, which differs from the west, east, north, south of the map
  // description.
  const double bounds[4] = {west, south, east, north};
  for (size_t i = 0; i < 4; i++) {
    appenddegrees(out, bounds[i]);
    out += i < 3 ? ',' : ']';
  }
  out += ",\"center\":[";
  // The centre is the midpoint in degrees, not on the Mercator plane; its third value is the zoom
  // level to open at.
  appenddegrees(out, (west + east) / 2);
  out += ',';
  appenddegrees(out, (south + north) / 2);
  appendf(out, ",%u]}", minzoom);
  return out;
}

std::string describetile(size_t index, const TileInfo& info) {
  std::string out;
  appendf(out, "{\"map\":%zu,\"zoom\":%u,\"x\":%u,\"y\":%u,\"length\":%u,\"kind\":", index,
          info.zoom, info.x, info.y, info.length);
  out += jsonstring(kindname(info.kind));
  // Any negative range is written as null, so readers never meet -1 as an index.
  if (info.range < 0) {
    out += ",\"range\":null}";
  } else {
    appendf(out, ",\"range\":%d}", info.range);
  }
  return out;
}

}  // namespace gemftools
