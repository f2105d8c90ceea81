// Cutting what goes in: zoom lists, boxes and regions, for the whole run and per input, on GEMF,
// MBTiles and sqlitedb inputs. The tiles kept are checked against a reference computed here from
// the tile coordinates with the Web Mercator formulas, and a cut map's ranges against those of a
// map made from the kept tiles alone.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "engine/combine.h"
#include "tests/support/mbtilesdb.h"
#include "tests/support/sqlitedb.h"
#include "tests/support/testsupport.h"

using namespace gemftools;

namespace {

double lon(double x, uint32_t z) { return x / std::pow(2.0, z) * 360.0 - 180.0; }
double lat(double y, uint32_t z) {
  double n = std::numbers::pi - 2.0 * std::numbers::pi * y / std::pow(2.0, z);
  return 180.0 / std::numbers::pi * std::atan(0.5 * (std::exp(n) - std::exp(-n)));
}

struct Box {
  double w, s, e, n;
};

// Whether tile (z, x, y) and the box share area; a box with w > e crosses the antimeridian.
bool meets(const TileKey& k, const Box& b) {
  auto [z, x, y] = k;
  double tw = lon(x, z), te = lon(x + 1, z), tn = lat(y, z), ts = lat(y + 1, z);
  if (!(ts < b.n && b.s < tn)) return false;
  if (b.w <= b.e) return tw < b.e && b.w < te;
  return (tw < 180 && b.w < te) || (tw < b.e && -180 < te);
}

std::map<TileKey, Bytes> sample(uint32_t tag) {
  std::map<TileKey, Bytes> t;
  for (uint32_t z : {2u, 4u, 6u}) {
    uint32_t side = 1u << z;
    for (uint32_t x = 0; x < side; x++)
      for (uint32_t y = 0; y < side; y++)
        if ((x * 7 + y * 3 + z) % 5 != 0)
          t[{z, x, y}] = pngtile(tag * 100000 + z * 4096 + x * 64 + y);
  }
  return t;
}

std::string writeinput(const TempDir& dir, const std::string& kind,
                       const std::map<TileKey, Bytes>& tiles) {
  std::string path = dir / ("in." + kind);
  if (kind == "gemf") {
    GemfBuild b;
    for (uint32_t z : {2u, 4u, 6u})
      b.ranges.push_back(BuildRange{z, 0, (1u << z) - 1, 0, (1u << z) - 1});
    b.tiles = tiles;
    writefile(path, buildgemf(b));
  } else if (kind == "sqlitedb") {
    makelocusdb(path, tiles);
  } else {
    std::vector<MbtRow> rows;
    for (const auto& [k, v] : tiles) rows.push_back(mbtrow(k, v));
    makembtiles(path, MbtBuild(rows));
  }
  return path;
}

ZoomSet zooms(std::initializer_list<uint32_t> levels) {
  ZoomSet z;
  for (uint32_t l : levels) z.add(l);
  return z;
}

// The base name of a map's path (parsegemf takes the name less ".gemf").
std::string stripgemf(const std::string& path) { return path.substr(0, path.size() - 5); }

std::map<TileKey, Bytes> combined(const CombineSettings& s) {
  NoProgress progress;
  TileSetResult<CombineReport> r = combinetilesets(s, progress);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return parsegemf(stripgemf(s.output)).firsttile;
}

// The positions where two tile sets differ (missing, extra or other bytes), at most a few.
std::string differences(const std::map<TileKey, Bytes>& got, const std::map<TileKey, Bytes>& want) {
  std::string out;
  int n = 0;
  auto name = [](const TileKey& k) {
    return std::to_string(std::get<0>(k)) + "/" + std::to_string(std::get<1>(k)) + "/" +
           std::to_string(std::get<2>(k));
  };
  for (const auto& [k, v] : want)
    if (got.count(k) == 0 ? true : got.at(k) != v)
      if (n++ < 8) out += (got.count(k) ? " other " : " missing ") + name(k);
  for (const auto& [k, v] : got)
    if (want.count(k) == 0 && n++ < 8) out += " extra " + name(k);
  return n == 0 ? "" : std::to_string(n) + " differences:" + out;
}

TEST(Selection, ParsesBoxes) {
  for (const char* bad : {"1,2,3", "1,2,3,4,5", "x,1,2,3", "-181,0,10,10", "0,10,10,5", "0,0,10,"})
    EXPECT_FALSE(GeoBox::parse(bad)) << bad;
  auto b = GeoBox::parse("170.5,-10,-170,20.25");
  ASSERT_TRUE(b);
  EXPECT_EQ(b.value().west, 170.5);
  EXPECT_EQ(b.value().north, 20.25);
}

// A box (also across the antimeridian) and a zoom list, for the run and for one input, on every
// kind of input.
TEST(Selection, BoxAndZoomCutsKeepExactlyTheTilesThatMeetThem) {
  const Box boxes[] = {{5.5, 40.2, 30.1, 60.7}, {150, -50, -160, 10}, {-10, -5, 10, 5}};
  for (const std::string kind : {"gemf", "mbtiles", "sqlitedb"}) {
    for (const Box& box : boxes) {
      for (bool perinput : {false, true}) {
        SCOPED_TRACE(kind + (perinput ? " per input" : " whole run") + " box " +
                     std::to_string(box.w) + "," + std::to_string(box.e));
        TempDir dir;
        auto tiles = sample(1);
        CombineSettings s;
        s.inputs = {writeinput(dir, kind, tiles)};
        s.output = dir / "out.gemf";
        Selection sel;
        sel.boxes.push_back(GeoBox{box.w, box.s, box.e, box.n});
        sel.zooms = zooms({2, 6});
        if (perinput) {
          s.inputoptions = {InputOptions{sel, std::nullopt}};
        } else {
          s.selection = sel;
        }
        std::map<TileKey, Bytes> want;
        for (const auto& [k, v] : tiles)
          if (std::get<0>(k) != 4 && meets(k, box)) want[k] = v;
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(differences(combined(s), want), "");
      }
    }
  }
}

// Per input: a base map everywhere at low zooms and a detail map only inside a box; the run's
// selection applies to both.
TEST(Selection, PerInputCutsApplyToTheirInputOnly) {
  TempDir dir;
  auto base = sample(1), detail = sample(2);
  CombineSettings s;
  s.inputs = {writeinput(dir, "mbtiles", base), writeinput(dir, "gemf", detail)};
  s.output = dir / "out.gemf";
  InputOptions b, d;
  b.selection.zooms = zooms({0, 1, 2, 3, 4});
  d.selection.boxes.push_back(GeoBox{0, 0, 90, 60});
  s.inputoptions = {b, d};
  s.selection.zooms = zooms({2, 3, 4, 5, 6});
  std::map<TileKey, Bytes> want;
  for (const auto& [k, v] : base)
    if (std::get<0>(k) <= 4) want[k] = v;
  for (const auto& [k, v] : detail)
    if (meets(k, Box{0, 0, 90, 60})) want[k] = v;
  EXPECT_EQ(differences(combined(s), want), "");
}

// A polygon with a hole, and one across the antimeridian given with longitudes past 180.
TEST(Selection, RegionsWithHolesAndAcrossTheAntimeridian) {
  TempDir dir;
  auto tiles = sample(3);
  std::string input = writeinput(dir, "sqlitedb", tiles);
  struct {
    const char* json;
    std::function<bool(const TileKey&)> want;
  } cases[] = {
      {R"({"type":"Polygon","coordinates":[[[-60,-60],[60,-60],[60,60],[-60,60],[-60,-60]],
          [[-30,-30],[30,-30],[30,30],[-30,30],[-30,-30]]]})",
       [](const TileKey& k) {
         // Meets the outline and does not lie within the hole.
         auto [z, x, y] = k;
         bool inhole =
             lon(x, z) >= -30 && lon(x + 1, z) <= 30 && lat(y + 1, z) >= -30 && lat(y, z) <= 30;
         return meets(k, Box{-60, -60, 60, 60}) && !inhole;
       }},
      {R"({"type":"Feature","geometry":{"type":"MultiPolygon","coordinates":
          [[[[170,10],[200,10],[200,40],[170,40],[170,10]]]]}})",
       [](const TileKey& k) {
         return meets(k, Box{170, 10, -160, 40});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::string file = dir / "region.geojson";
    writetext(file, c.json);
    CombineSettings s;
    s.inputs = {input};
    s.output = dir / "out.gemf";
    s.replace = true;
    auto region = GeoRegion::load(file);
    ASSERT_TRUE(region) << region.error().message;
    s.selection.regions.push_back(region.value());
    std::map<TileKey, Bytes> want;
    for (const auto& [k, v] : tiles)
      if (c.want(k)) want[k] = v;
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(differences(combined(s), want), "");
  }
  for (const char* bad : {"{", R"({"type":"Point","coordinates":[1,2]})",
                          R"({"type":"Polygon","coordinates":[[[0,0],[1,1]]]})",
                          R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,99],[0,0]]]})"})
    EXPECT_FALSE(GeoRegion::parse(bad, "r.geojson")) << bad;
}

// The area a polygon (outline and holes) shares with a rectangle: each ring clipped to the
// rectangle (Sutherland-Hodgman, which a convex window allows for any simple ring), holes taken
// off.
double sharedarea(const std::vector<GeoRegion::Ring>& polygon, double w, double s, double e,
                  double n) {
  using Pt = std::pair<double, double>;
  auto clip = [](std::vector<Pt> in, auto inside, auto cross) {
    std::vector<Pt> out;
    for (size_t i = 0; i < in.size(); i++) {
      const Pt a = in[(i + in.size() - 1) % in.size()], b = in[i];
      if (inside(b)) {
        if (!inside(a)) out.push_back(cross(a, b));
        out.push_back(b);
      } else if (inside(a)) {
        out.push_back(cross(a, b));
      }
    }
    return out;
  };
  auto atx = [](double x) {
    return [x](Pt a, Pt b) {
      return Pt{x, a.second + (b.second - a.second) * (x - a.first) / (b.first - a.first)};
    };
  };
  auto aty = [](double y) {
    return [y](Pt a, Pt b) {
      return Pt{a.first + (b.first - a.first) * (y - a.second) / (b.second - a.second), y};
    };
  };
  double total = 0;
  for (size_t r = 0; r < polygon.size(); r++) {
    std::vector<Pt> p(polygon[r].begin(), polygon[r].end() - 1);
    p = clip(
        p, [w](Pt q) { return q.first >= w; }, atx(w));
    p = clip(
        p, [e](Pt q) { return q.first <= e; }, atx(e));
    p = clip(
        p, [s](Pt q) { return q.second >= s; }, aty(s));
    p = clip(
        p, [n](Pt q) { return q.second <= n; }, aty(n));
    double a = 0;
    for (size_t i = 0; i < p.size(); i++) {
      const Pt u = p[i], v = p[(i + 1) % p.size()];
      a += u.first * v.second - v.first * u.second;
    }
    total += (r == 0 ? 1 : -1) * std::abs(a) / 2;
  }
  return total;
}

// Every tile of several levels against a concave polygon with a hole and many slanting edges, and
// against a small triangle that lies inside one tile of each level: a tile is selected exactly when
// it shares area with the polygon, by one test kept for all tiles (as the engine keeps one for an
// input) and by a test made for each tile.
TEST(Selection, TilesMeetingAPolygonAreThoseSharingAreaWithIt) {
  GeoRegion::Ring star, hole;
  for (int i = 0; i <= 40; i++) {
    const double a = 2 * std::numbers::pi * (i % 40) / 40, r = i % 2 == 0 ? 33.3 : 12.7 + (i % 7);
    star.emplace_back(8.1 + r * std::cos(a), 21.7 + 0.8 * r * std::sin(a));
  }
  for (int i = 0; i <= 12; i++) {
    const double a = -2 * std::numbers::pi * (i % 12) / 12;
    hole.emplace_back(6.3 + 6.1 * std::cos(a), 20.2 + 5.3 * std::sin(a));
  }
  const GeoRegion::Ring triangle = {
      {-50.3, -30.7}, {-50.1, -30.65}, {-50.2, -30.5}, {-50.3, -30.7}};
  for (const std::vector<GeoRegion::Ring>& polygon :
       {std::vector<GeoRegion::Ring>{star, hole}, std::vector<GeoRegion::Ring>{triangle}}) {
    Selection sel;
    sel.regions.push_back(GeoRegion{{polygon}});
    SelectionTest kept(sel);
    uint64_t in = 0;
    for (uint32_t z = 2; z <= 8; z++) {
      for (uint32_t x = 0; x < (1u << z); x++) {
        for (uint32_t y = 0; y < (1u << z); y++) {
          const double area =
              sharedarea(polygon, lon(x, z), lat(y + 1, z), lon(x + 1, z), lat(y, z));
          const bool want = area > 1e-12;
          const TileId t{z, x, y};
          ASSERT_EQ(kept.holds(t), want) << z << "/" << x << "/" << y << " area " << area;
          if (x % 7 == 0) {
            ASSERT_EQ(sel.holds(t), want) << z << "/" << x << "/" << y;
          }
          in += want;
        }
      }
    }
    EXPECT_GE(in, polygon.size() == 1 ? 7u : 1000u);
  }
}

// A cut map's ranges are those of a map made from the kept tiles alone.
TEST(Selection, CutMapIsAsCompactAsOneMadeFromTheCutTiles) {
  TempDir dir;
  auto tiles = sample(4);
  Box box{-100, -20, -20, 70};
  CombineSettings s;
  s.inputs = {writeinput(dir, "gemf", tiles)};
  s.output = dir / "cut.gemf";
  s.selection.boxes.push_back(GeoBox{box.w, box.s, box.e, box.n});
  NoProgress progress;
  ASSERT_TRUE(combinetilesets(s, progress));
  std::map<TileKey, Bytes> kept;
  for (const auto& [k, v] : tiles)
    if (meets(k, box)) kept[k] = v;
  TempDir other;
  std::vector<MbtRow> rows;
  for (const auto& [k, v] : kept) rows.push_back(mbtrow(k, v));
  makembtiles(other / "kept.mbtiles", MbtBuild(rows));
  CombineSettings t;
  t.inputs = {other / "kept.mbtiles"};
  t.output = other / "kept.gemf";
  ASSERT_TRUE(combinetilesets(t, progress));
  ParsedMap a = parsegemf(dir / "cut"), b = parsegemf(other / "kept");
  ASSERT_EQ(a.ranges.size(), b.ranges.size());
  for (size_t i = 0; i < a.ranges.size(); i++)
    EXPECT_EQ(std::tie(a.ranges[i].zoom, a.ranges[i].min_x, a.ranges[i].max_x, a.ranges[i].min_y,
                       a.ranges[i].max_y),
              std::tie(b.ranges[i].zoom, b.ranges[i].min_x, b.ranges[i].max_x, b.ranges[i].min_y,
                       b.ranges[i].max_y));
  EXPECT_EQ(differences(a.firsttile, b.firsttile), "");
}

}  // namespace
