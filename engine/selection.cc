#include "engine/selection.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <numbers>
#include <sstream>
#include <unordered_map>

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

// The least v in [lo, hi) for which pred (false up to some v, then true) holds, or hi.
template <class Pred>
uint64_t firsttrue(uint64_t lo, uint64_t hi, Pred&& pred) {
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    if (pred(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

// Columns or rows [begin, end).
struct Span {
  uint64_t begin = 0, end = 0;
  bool has(uint64_t v) const { return begin <= v && v < end; }
};

// The columns of a level (n of them) whose longitudes meet west..east: an interval, as tile edges
// grow with the column.
Span columnsmeeting(uint32_t zoom, uint64_t n, double west, double east) {
  return Span{firsttrue(0, n, [&](uint64_t x) { return west < tilelongitude(zoom, x + 1); }),
              firsttrue(0, n, [&](uint64_t x) { return !(tilelongitude(zoom, x) < east); })};
}

}  // namespace

// What the boxes keep of one level.
struct SelectionTest::Cells {
  uint64_t side = 0;  // columns and rows of the level's grid; positions past it count as its last
  struct Box {
    Span columns[2];  // two across the antimeridian
    Span rows;
  };
  std::vector<Box> boxes;
};

// One polygon (every ring, holes too) prepared for the tests of a tile against it: its edges
// sorted by their least latitude with the greatest latitude below each node of a tree over them,
// and for each row of tiles met so far, the edges that reach into its band.
//
// A tile's area meets the polygon when its centre lies inside (the even-odd rule over every ring),
// a vertex lies strictly inside the tile, or an edge crosses an edge of the tile. Edges and
// vertices that do not reach into the row's band (closed) take part in none of these, so only the
// row's are tested: the edges that cross the horizontal through the row's centre, kept as the
// longitudes of their crossing, sorted (the centre is inside when an odd number lie east of it);
// the vertices strictly inside the band, by longitude; and the edges meeting the band, by least
// longitude.
struct SelectionTest::PolygonIndex {
  struct Edge {
    double x1, y1, x2, y2;  // from the previous vertex of its ring to this one
    double minx, maxx, miny, maxy;
  };
  struct Row {
    double south = 0, north = 0;
    std::vector<double> crossings;  // longitudes where edges cross the centre's latitude, sorted
    std::vector<double> inside;     // longitudes of the vertices strictly inside the band, sorted
    std::vector<uint32_t> edges;    // edges meeting the band, by their least longitude
    std::vector<double> reach;      // the greatest longitude of edges[0..i]
  };
  std::vector<Edge> edges;   // by least latitude
  std::vector<double> tree;  // greatest maxy below each node; leaves from leaf0
  size_t leaf0 = 1;
  double minx = 0, maxx = 0, miny = 0, maxy = 0;
  std::unordered_map<uint64_t, Row> rows;  // by zoom << 32 | row

  explicit PolygonIndex(const std::vector<GeoRegion::Ring>& polygon) {
    for (const auto& ring : polygon)
      for (size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
        auto [x1, y1] = ring[j];
        auto [x2, y2] = ring[i];
        edges.push_back(Edge{x1, y1, x2, y2, std::min(x1, x2), std::max(x1, x2), std::min(y1, y2),
                             std::max(y1, y2)});
      }
    std::sort(edges.begin(), edges.end(),
              [](const Edge& a, const Edge& b) { return a.miny < b.miny; });
    minx = miny = std::numeric_limits<double>::infinity();
    maxx = maxy = -std::numeric_limits<double>::infinity();
    for (const Edge& e : edges) {
      minx = std::min(minx, e.minx);
      maxx = std::max(maxx, e.maxx);
      miny = std::min(miny, e.miny);
      maxy = std::max(maxy, e.maxy);
    }
    while (leaf0 < edges.size()) leaf0 *= 2;
    tree.assign(2 * leaf0, -std::numeric_limits<double>::infinity());
    for (size_t i = 0; i < edges.size(); i++) tree[leaf0 + i] = edges[i].maxy;
    for (size_t k = leaf0; k-- > 1;) tree[k] = std::max(tree[2 * k], tree[2 * k + 1]);
  }

  // Adds to out the edges among the first `count` (those whose least latitude is at most the
  // band's north) whose greatest latitude reaches south.
  void collect(size_t node, size_t lo, size_t width, size_t count, double south,
               std::vector<uint32_t>& out) const {
    if (lo >= count || tree[node] < south) return;
    if (node >= leaf0) {
      out.push_back(static_cast<uint32_t>(lo));
      return;
    }
    collect(2 * node, lo, width / 2, count, south, out);
    collect(2 * node + 1, lo + width / 2, width / 2, count, south, out);
  }

  const Row& row(uint32_t zoom, uint64_t y) {
    auto [it, fresh] = rows.try_emplace((uint64_t{zoom} << 32) | y);
    Row& r = it->second;
    if (!fresh) return r;
    r.south = tilelatitude(zoom, y + 1);
    r.north = tilelatitude(zoom, y);
    const double cy = (r.south + r.north) / 2;
    const auto count =
        static_cast<size_t>(std::upper_bound(edges.begin(), edges.end(), r.north,
                                             [](double v, const Edge& e) { return v < e.miny; }) -
                            edges.begin());
    collect(1, 0, leaf0, count, r.south, r.edges);
    for (uint32_t k : r.edges) {
      const Edge& e = edges[k];
      if ((e.y2 > cy) != (e.y1 > cy))
        r.crossings.push_back((e.x1 - e.x2) * (cy - e.y2) / (e.y1 - e.y2) + e.x2);
      if (r.south < e.y2 && e.y2 < r.north) r.inside.push_back(e.x2);
    }
    std::sort(r.crossings.begin(), r.crossings.end());
    std::sort(r.inside.begin(), r.inside.end());
    std::sort(r.edges.begin(), r.edges.end(),
              [&](uint32_t a, uint32_t b) { return edges[a].minx < edges[b].minx; });
    double most = -std::numeric_limits<double>::infinity();
    for (uint32_t k : r.edges) r.reach.push_back(most = std::max(most, edges[k].maxx));
    return r;
  }

  // Whether the polygon meets the area west..east of row y of the level.
  bool meets(uint32_t zoom, uint64_t y, double west, double east) {
    if (east < minx || west > maxx) return false;
    const Row& r = row(zoom, y);
    if (r.north < miny || r.south > maxy) return false;
    const double cx = (west + east) / 2;
    const auto east_of_centre =
        r.crossings.end() - std::upper_bound(r.crossings.begin(), r.crossings.end(), cx);
    if (east_of_centre % 2 == 1) return true;
    auto vertex = std::upper_bound(r.inside.begin(), r.inside.end(), west);
    if (vertex != r.inside.end() && *vertex < east) return true;
    const double rx[4] = {west, east, east, west}, ry[4] = {r.south, r.south, r.north, r.north};
    auto hi = std::upper_bound(r.edges.begin(), r.edges.end(), east,
                               [&](double v, uint32_t k) { return v < edges[k].minx; });
    for (auto i = static_cast<size_t>(hi - r.edges.begin()); i-- > 0 && r.reach[i] >= west;) {
      const Edge& e = edges[r.edges[i]];
      if (e.maxx < west) continue;
      for (int k = 0; k < 4; k++) {
        int l = (k + 1) % 4;
        if (segmentscross(e.x1, e.y1, e.x2, e.y2, rx[k], ry[k], rx[l], ry[l])) return true;
      }
    }
    return false;
  }
};

namespace {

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

SelectionTest::SelectionTest(const Selection& selection) : selection_(selection) {
  for (const GeoRegion& g : selection.regions) {
    std::vector<std::unique_ptr<PolygonIndex>> polygons;
    for (const auto& polygon : g.polygons)
      polygons.push_back(std::make_unique<PolygonIndex>(polygon));
    regions_.push_back(std::move(polygons));
  }
}

SelectionTest::~SelectionTest() = default;

const SelectionTest::Cells& SelectionTest::cells(uint32_t zoom) {
  if (levels_.size() <= zoom) levels_.resize(zoom + 1);
  std::unique_ptr<Cells>& c = levels_[zoom];
  if (c) return *c;
  c = std::make_unique<Cells>();
  c->side = uint64_t{1} << std::min<uint32_t>(zoom, 62);
  // Tile columns and rows are 32-bit: no search beyond them.
  const uint64_t n = std::min<uint64_t>(c->side, uint64_t{1} << 32);
  for (const GeoBox& b : selection_.boxes) {
    Cells::Box cb;
    if (b.west <= b.east) {
      cb.columns[0] = columnsmeeting(zoom, n, b.west, b.east);
    } else {
      // Across the antimeridian: from west to 180 and from -180 to east.
      cb.columns[0] = columnsmeeting(zoom, n, b.west, 180.0);
      cb.columns[1] = columnsmeeting(zoom, n, -180.0, b.east);
    }
    // Latitudes fall as rows grow.
    cb.rows = Span{firsttrue(0, n, [&](uint64_t y) { return tilelatitude(zoom, y + 1) < b.north; }),
                   firsttrue(0, n, [&](uint64_t y) { return !(b.south < tilelatitude(zoom, y)); })};
    c->boxes.push_back(cb);
  }
  return *c;
}

bool SelectionTest::holds(const TileId& tile) {
  if (!selection_.haszoom(tile.zoom)) return false;
  if (!selection_.cuts()) return true;
  const Cells& c = cells(tile.zoom);
  const uint64_t x = std::min<uint64_t>(tile.x, c.side - 1),
                 y = std::min<uint64_t>(tile.y, c.side - 1);
  for (const Cells::Box& b : c.boxes)
    if (!b.rows.has(y) || !(b.columns[0].has(x) || b.columns[1].has(x))) return false;
  if (regions_.empty()) return true;
  const double west = tilelongitude(tile.zoom, x), east = tilelongitude(tile.zoom, x + 1);
  for (auto& polygons : regions_) {
    bool met = false;
    for (auto& p : polygons) {
      // Longitudes may run past 180 either way: the tile is tried a turn east and west too.
      for (double shift : {0.0, 360.0, -360.0})
        if (!met && p->meets(tile.zoom, y, west + shift, east + shift)) met = true;
      if (met) break;
    }
    if (!met) return false;
  }
  return true;
}

bool Selection::holds(const TileId& tile) const {
  SelectionTest test(*this);
  return test.holds(tile);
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
