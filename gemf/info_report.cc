/*
 * Turns one tile set summary into output in two independent ways: aligned lines for a person, or a
 * JSON object for scripts. Both work only from the summary passed in and return the finished
 * string, so printing is left to the caller. The GEMF part of the summary is optional, and each
 * use of it is guarded by a test, since other containers carry no ranges, positions or file list.
 * The text groups large counts by thousands and rounds degrees, while the JSON keeps plain
 * numbers.
 */
#include "gemf/info_report.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "gemf/number_text.h"

namespace gemftools {

namespace {

// Six decimals for each number; "-180.000000" takes 11 characters, so four such values with their
// commas need 47 of the 128 bytes. snprintf would cut a longer text rather than overrun the
// buffer.
std::string degrees(const DegreeBounds& b) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.6f,%.6f,%.6f,%.6f", b.west, b.south, b.east, b.north);
  return buf;
}

// Without bounds the result is JSON null, so the key stays present for scripts.
nlohmann::json boundsjson(const std::optional<DegreeBounds>& b) {
  if (!b) return nullptr;
  return nlohmann::json::array({b->west, b->south, b->east, b->north});
}

std::string spantext(const TileSpan& s) {
  return "columns " + std::to_string(s.min_x) + "-" + std::to_string(s.max_x) + ", rows " +
         std::to_string(s.min_y) + "-" + std::to_string(s.max_y);
}

}  // namespace

std::string infotext(const TileSetSummary& s) {
  std::string out;
  out += s.path + ": " + std::string(containername(s.container)) + "\n";
  out += "name:    " + s.name + "\n";
  if (s.gemf) {
    out += "sources: " + std::to_string(s.gemf->sources) + "\n";
    out += "files:   ";
    for (size_t i = 0; i < s.gemf->files.size(); i++) {
      // The parentheses keep the choice of separator apart from the name, which is appended in
      // either case.
      out += (i != 0 ? ", " : "") + s.gemf->files[i];
    }
    out += " (" + grouped(s.gemf->filebytes) + " bytes)\n";
  }
  out += "tiles:   " + grouped(s.tiles) + " (" + grouped(s.bytes) + " bytes)";
  if (s.gemf) {
    out += " in " + grouped(s.gemf->positions) + " positions, " + grouped(s.gemf->empty) + " empty";
  }
  out += "\n";
  out += "bounds:  " + (s.bounds ? degrees(*s.bounds) + " (west,south,east,north)" : "none") + "\n";
  out += "kinds:   PNG " + grouped(s.kinds.png) + ", JPEG " + grouped(s.kinds.jpeg) + ", WebP " +
         grouped(s.kinds.webp) + ", other " + grouped(s.kinds.other) + "\n";
  for (const LevelSummary& l : s.levels) {
    out += "zoom " + std::to_string(l.zoom) + ": " + grouped(l.tiles) + " tiles, " +
           grouped(l.bytes) + " bytes";
    // A level without tiles has no meaningful span, so its columns and rows are left out here and
    // are null in the JSON.
    if (l.tiles != 0) out += ", " + spantext(l.span);
    if (s.gemf) {
      out += "; " + std::to_string(l.ranges) + (l.ranges == 1 ? " range, " : " ranges, ") +
             grouped(l.positions) + " positions, " + grouped(l.empty) + " empty";
    }
    out += "\n";
    if (!s.gemf) continue;
    // Ranges lie in one list for all zoom levels, so each level scans the whole list and prints
    // its own. A range whose zoom has no level in the summary appears only in the JSON.
    for (const RangeSummary& r : s.gemf->ranges) {
      if (r.zoom != l.zoom) continue;
      out += "  range " + spantext(r.span) + ": " + grouped(r.positions) + " positions, " +
             grouped(r.tiles) + " tiles, " + grouped(r.bytes) + " bytes\n";
    }
  }
  return out;
}

std::string infojson(const TileSetSummary& s, bool pretty) {
  using nlohmann::json;
  // This json type keeps its keys sorted by name, so the order of the assignments does not set the
  // order in the output.
  json j;
  j["path"] = s.path;
  j["container"] = std::string(containername(s.container));
  j["name"] = s.name;
  j["tiles"] = s.tiles;
  j["bytes"] = s.bytes;
  j["bounds"] = boundsjson(s.bounds);
  j["kinds"] = {{"png", s.kinds.png},
                {"jpeg", s.kinds.jpeg},
                {"webp", s.kinds.webp},
                {"other", s.kinds.other}};
  // Made an array from the start, so that a summary without levels gives [] and not null.
  json zooms = json::array();
  for (const LevelSummary& l : s.levels) {
    json z = {{"zoom", l.zoom}, {"tiles", l.tiles}, {"bytes", l.bytes}};
    if (l.tiles != 0) {
      z["columns"] = {l.span.min_x, l.span.max_x};
      z["rows"] = {l.span.min_y, l.span.max_y};
      // These are the bounds of this level's own span, apart from the bounds of the whole set
      // above.
      z["bounds"] = boundsjson(tilebounds(l.zoom, l.span));
    } else {
      z["columns"] = nullptr;
      z["rows"] = nullptr;
      z["bounds"] = nullptr;
    }
    if (s.gemf) {
      z["ranges"] = l.ranges;
      z["positions"] = l.positions;
      z["empty"] = l.empty;
    }
    zooms.push_back(std::move(z));
  }
  j["zooms"] = std::move(zooms);
  if (s.gemf) {
    json ranges = json::array();
    for (const RangeSummary& r : s.gemf->ranges) {
      // A braced list whose items are all pairs starting with a string becomes an object; the
      // inner pairs of numbers become arrays, such as "rows": [4, 9].
      ranges.push_back({{"zoom", r.zoom},
                        {"columns", {r.span.min_x, r.span.max_x}},
                        {"rows", {r.span.min_y, r.span.max_y}},
                        {"positions", r.positions},
                        {"tiles", r.tiles},
                        {"bytes", r.bytes}});
    }
    j["gemf"] = {{"sources", s.gemf->sources},     {"positions", s.gemf->positions},
                 {"empty", s.gemf->empty},         {"files", s.gemf->files},
                 {"filebytes", s.gemf->filebytes}, {"ranges", std::move(ranges)}};
  }
  // Names are bytes as the container holds them: bytes that are no UTF-8 are replaced.
  return j.dump(pretty ? 2 : -1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace gemftools
