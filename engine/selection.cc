#include "engine/selection.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numbers>
#include <sstream>

#include "containers/tile_extent.h"

namespace gemftools {

namespace {

TileSetError badvalue(const std::string& what) {
  return TileSetError{TileSetFailure::input_damaged, what};
}

bool readdouble(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text.c_str(), &end);
  return errno == 0 && end == text.c_str() + text.size() && std::isfinite(out);
}

struct Rect {
  double west, south, east, north;
};

// The tile's area in degrees. Rows and columns past the level's grid are clamped to it.
Rect tilerect(const TileId& t) {
  uint64_t side = uint64_t{1} << std::min<uint32_t>(t.zoom, 62);
  auto x = static_cast<uint32_t>(std::min<uint64_t>(t.x, side - 1));
  auto y = static_cast<uint32_t>(std::min<uint64_t>(t.y, side - 1));
  return Rect{tilelongitude(t.zoom, x), tilelatitude(t.zoom, uint64_t{y} + 1),
              tilelongitude(t.zoom, uint64_t{x} + 1), tilelatitude(t.zoom, y)};
}

bool overlaps(double a0, double a1, double b0, double b1) { return a0 < b1 && b0 < a1; }

bool boxmeets(const GeoBox& b, const Rect& r) {
  if (!overlaps(r.south, r.north, b.south, b.north)) return false;
  if (b.west <= b.east) return overlaps(r.west, r.east, b.west, b.east);
  // Across the antimeridian: from west to 180 and from -180 to east.
  return overlaps(r.west, r.east, b.west, 180.0) || overlaps(r.west, r.east, -180.0, b.east);
}

// Even-odd rule over every ring of the polygon: inside the outline and outside every hole.
bool pointin(const std::vector<GeoRegion::Ring>& polygon, double px, double py) {
  bool inside = false;
  for (const auto& ring : polygon) {
    for (size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
      auto [xi, yi] = ring[i];
      auto [xj, yj] = ring[j];
      if ((yi > py) != (yj > py) && px < (xj - xi) * (py - yi) / (yj - yi) + xi) inside = !inside;
    }
  }
  return inside;
}

// Whether segments p1-p2 and q1-q2 cross (properly or at a point).
bool segmentscross(double p1x, double p1y, double p2x, double p2y, double q1x, double q1y,
                   double q2x, double q2y) {
  auto orient = [](double ax, double ay, double bx, double by, double cx, double cy) {
    double v = (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
    return (v > 0) - (v < 0);
  };
  int o1 = orient(p1x, p1y, p2x, p2y, q1x, q1y), o2 = orient(p1x, p1y, p2x, p2y, q2x, q2y);
  int o3 = orient(q1x, q1y, q2x, q2y, p1x, p1y), o4 = orient(q1x, q1y, q2x, q2y, p2x, p2y);
  return o1 * o2 < 0 && o3 * o4 < 0;
}

// Whether the polygon's area and the rectangle's interior overlap.
bool polygonmeets(const std::vector<GeoRegion::Ring>& polygon, const Rect& r) {
  // The rectangle's centre or a corner inside the polygon.
  const double cx = (r.west + r.east) / 2, cy = (r.south + r.north) / 2;
  if (pointin(polygon, cx, cy)) return true;
  // A vertex of the polygon strictly inside the rectangle.
  for (const auto& ring : polygon)
    for (auto [x, y] : ring)
      if (r.west < x && x < r.east && r.south < y && y < r.north) return true;
  // An edge of the polygon crossing an edge of the rectangle.
  const double rx[4] = {r.west, r.east, r.east, r.west},
               ry[4] = {r.south, r.south, r.north, r.north};
  for (const auto& ring : polygon) {
    for (size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
      for (int k = 0; k < 4; k++) {
        int l = (k + 1) % 4;
        if (segmentscross(ring[j].first, ring[j].second, ring[i].first, ring[i].second, rx[k],
                          ry[k], rx[l], ry[l]))
          return true;
      }
    }
  }
  return false;
}

bool regionmeets(const GeoRegion& g, const Rect& r) {
  for (const auto& polygon : g.polygons) {
    for (double shift : {0.0, 360.0, -360.0}) {
      Rect s{r.west + shift, r.south, r.east + shift, r.north};
      if (polygonmeets(polygon, s)) return true;
    }
  }
  return false;
}

TileSetStatus addpolygon(GeoRegion& g, const nlohmann::json& coords, const std::string& name) {
  if (!coords.is_array() || coords.empty())
    return badvalue(name + ": a polygon needs at least its outline ring");
  std::vector<GeoRegion::Ring> polygon;
  for (const auto& ring : coords) {
    if (!ring.is_array() || ring.size() < 4)
      return badvalue(name + ": a ring needs at least four positions");
    GeoRegion::Ring pts;
    for (const auto& p : ring) {
      if (!p.is_array() || p.size() < 2 || !p[0].is_number() || !p[1].is_number())
        return badvalue(name + ": a position is not [longitude, latitude]");
      double lon = p[0].get<double>(), lat = p[1].get<double>();
      if (!std::isfinite(lon) || !std::isfinite(lat) || lat < -90 || lat > 90 || lon < -540 ||
          lon > 540)
        return badvalue(name + ": a position lies outside the globe");
      pts.emplace_back(lon, lat);
    }
    polygon.push_back(std::move(pts));
  }
  g.polygons.push_back(std::move(polygon));
  return {};
}

TileSetStatus addgeometry(GeoRegion& g, const nlohmann::json& geo, const std::string& name,
                          int depth) {
  if (!geo.is_object() || !geo.contains("type") || !geo["type"].is_string())
    return badvalue(name + ": not a GeoJSON object with a type");
  if (depth > 4) return badvalue(name + ": nested too deep");
  std::string type = geo["type"].get<std::string>();
  if (type == "Feature") {
    if (!geo.contains("geometry")) return badvalue(name + ": a Feature without a geometry");
    return addgeometry(g, geo["geometry"], name, depth + 1);
  }
  if (type == "FeatureCollection") {
    if (!geo.contains("features") || !geo["features"].is_array())
      return badvalue(name + ": a FeatureCollection without features");
    for (const auto& f : geo["features"])
      if (TileSetStatus s = addgeometry(g, f, name, depth + 1); !s) return s;
    return {};
  }
  if (!geo.contains("coordinates")) return badvalue(name + ": " + type + " without coordinates");
  const auto& c = geo["coordinates"];
  if (type == "Polygon") return addpolygon(g, c, name);
  if (type == "MultiPolygon") {
    if (!c.is_array()) return badvalue(name + ": MultiPolygon coordinates are not a list");
    for (const auto& p : c)
      if (TileSetStatus s = addpolygon(g, p, name); !s) return s;
    return {};
  }
  return badvalue(name + ": a " + type + " is no area (a Polygon or MultiPolygon is needed)");
}

}  // namespace

TileSetResult<GeoBox> GeoBox::parse(const std::string& text) {
  std::vector<double> v;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    double d = 0;
    if (!readdouble(part, d)) break;
    v.push_back(d);
  }
  if (v.size() != 4 || text.empty() || text.back() == ',')
    return badvalue("'" + text + "' is no box WEST,SOUTH,EAST,NORTH in degrees");
  GeoBox b{v[0], v[1], v[2], v[3]};
  if (b.west < -180 || b.west > 180 || b.east < -180 || b.east > 180 || b.south < -90 ||
      b.north > 90 || b.south >= b.north)
    return badvalue("'" + text +
                    "': longitudes must lie in -180..180, latitudes in -90..90, south below north");
  return b;
}

TileSetResult<GeoRegion> GeoRegion::parse(const std::string& json, const std::string& name) {
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded()) return badvalue(name + ": not JSON");
  GeoRegion g;
  if (TileSetStatus s = addgeometry(g, doc, name, 0); !s) return s.error();
  if (g.polygons.empty()) return badvalue(name + ": holds no polygon");
  return g;
}

TileSetResult<GeoRegion> GeoRegion::load(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    int err = errno;
    return TileSetError{
        err == ENOENT ? TileSetFailure::input_missing : TileSetFailure::input_unreadable,
        file + ": cannot be read"};
  }
  std::stringstream text;
  text << in.rdbuf();
  return parse(text.str(), file);
}

bool Selection::holds(const TileId& tile) const {
  if (!haszoom(tile.zoom)) return false;
  if (!cuts()) return true;
  Rect r = tilerect(tile);
  for (const GeoBox& b : boxes)
    if (!boxmeets(b, r)) return false;
  for (const GeoRegion& g : regions)
    if (!regionmeets(g, r)) return false;
  return true;
}

Selection intersect(const Selection& a, const Selection& b) {
  Selection s = a;
  if (b.zooms) {
    if (!s.zooms) {
      s.zooms = b.zooms;
    } else {
      ZoomSet both;
      for (uint32_t z = 0; z < 64; z++)
        if (a.zooms->has(z) && b.zooms->has(z)) both.add(z);
      s.zooms = both;
    }
  }
  s.boxes.insert(s.boxes.end(), b.boxes.begin(), b.boxes.end());
  s.regions.insert(s.regions.end(), b.regions.begin(), b.regions.end());
  return s;
}

}  // namespace gemftools
