// Fuzzes the parsers of what goes into a run: GeoJSON regions, boxes in degrees and zoom lists and
// sizes as `gemf` takes them. Byte 0 chooses (modulo 3: region, box, zoom list and size) and its
// upper bits the deepest level tried; the rest is the text.
//
// Checked on every value a parser accepts:
//   - a region: every polygon has its outline, every ring at least four finite positions on the
//     globe; the test kept for many tiles (with its row bands made in the order the tiles come)
//     agrees with a test made for each tile, on every tile of levels 0-3 and around the first
//     vertices on deep levels; a tile with a vertex well inside it is selected;
//   - a box: its bounds in range and south below north; the tiles selected on levels 0-4 and
//     around its corners on deep levels are those whose area meets it by the Web Mercator formulas
//     computed here (tiles within a hair of its edges are left out of the comparison);
//   - a zoom list: ascending, without repeats, each level at most the highest; a size in range.
// Rejections must say why. Never a crash, a read out of bounds or a broken property.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "engine/selection.h"
#include "fuzz/fuzz_support.h"
#include "gemf/option_values.h"

using namespace gemftools;

namespace {

// Tile edges and the tile of a point by the Web Mercator formulas.
double edgelon(double x, uint32_t z) {
  return x / std::ldexp(1.0, static_cast<int>(z)) * 360 - 180;
}
double edgelat(double y, uint32_t z) {
  const double n =
      std::numbers::pi - 2 * std::numbers::pi * y / std::ldexp(1.0, static_cast<int>(z));
  return 180 / std::numbers::pi * std::atan(0.5 * (std::exp(n) - std::exp(-n)));
}
constexpr double MAX_LAT = 85.0511287798066;

struct Cell {
  uint32_t x, y;
};
// The tile of level z holding longitude lon (in -180..180) and latitude lat (within MAX_LAT).
Cell cellof(double lon, double lat, uint32_t z) {
  const double side = std::ldexp(1.0, static_cast<int>(z));
  const double r = lat * std::numbers::pi / 180;
  const double fx = (lon + 180) / 360 * side;
  const double fy = (1 - std::log(std::tan(r) + 1 / std::cos(r)) / std::numbers::pi) / 2 * side;
  auto clamp = [&](double v) {
    return static_cast<uint32_t>(std::clamp(std::floor(v), 0.0, side - 1));
  };
  return {clamp(fx), clamp(fy)};
}

// Within a hair of each other, where two ways of computing an edge may round apart.
bool near(double a, double b) { return std::abs(a - b) <= 1e-9 * (1 + std::abs(a)); }

void checkregion(const std::string& text, uint32_t deepest) {
  TileSetResult<GeoRegion> parsed = GeoRegion::parse(text, "region");
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().message.empty());
    return;
  }
  const GeoRegion& region = parsed.value();
  FUZZ_CHECK(!region.polygons.empty());
  std::vector<std::pair<double, double>> vertices;
  for (const auto& polygon : region.polygons) {
    FUZZ_CHECK(!polygon.empty());
    for (const auto& ring : polygon) {
      FUZZ_CHECK(ring.size() >= 4);
      for (auto [lon, lat] : ring) {
        FUZZ_CHECK(std::isfinite(lon) && std::isfinite(lat));
        FUZZ_CHECK(-540 <= lon && lon <= 540 && -90 <= lat && lat <= 90);
        if (vertices.size() < 24) vertices.emplace_back(lon, lat);
      }
    }
  }
  Selection sel;
  sel.regions.push_back(region);
  SelectionTest kept(sel);
  for (uint32_t z = 0; z <= 3; z++)
    for (uint32_t x = 0; x < (1u << z); x++)
      for (uint32_t y = 0; y < (1u << z); y++)
        FUZZ_CHECK(kept.holds(TileId{z, x, y}) == sel.holds(TileId{z, x, y}));
  for (auto [lon, lat] : vertices) {
    // The same place a turn east or west, as a ring past 180 means it.
    while (lon >= 180) lon -= 360;
    while (lon < -180) lon += 360;
    if (std::abs(lat) >= MAX_LAT) continue;
    for (uint32_t z : {deepest, 12u, 24u, 30u}) {
      const Cell c = cellof(lon, lat, z);
      for (int dx = -1; dx <= 1; dx++) {
        for (int dy = -1; dy <= 1; dy++) {
          const int64_t x = int64_t{c.x} + dx, y = int64_t{c.y} + dy;
          if (x < 0 || y < 0 || x >= (int64_t{1} << z) || y >= (int64_t{1} << z)) continue;
          const TileId t{z, static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
          const bool held = kept.holds(t);
          FUZZ_CHECK(held == sel.holds(t));
          const double w = edgelon(static_cast<double>(x), z),
                       e = edgelon(static_cast<double>(x + 1), z),
                       n = edgelat(static_cast<double>(y), z),
                       s = edgelat(static_cast<double>(y + 1), z);
          const bool wellinside = w < lon && lon < e && s < lat && lat < n && !near(w, lon) &&
                                  !near(e, lon) && !near(s, lat) && !near(n, lat);
          if (wellinside) FUZZ_CHECK(held);
        }
      }
    }
  }
  // Positions past a level's grid count as its last column and row; they must not fail.
  (void)kept.holds(TileId{30, UINT32_MAX, UINT32_MAX});
}

void checkbox(const std::string& text, uint32_t deepest) {
  TileSetResult<GeoBox> parsed = GeoBox::parse(text);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().message.empty());
    return;
  }
  const GeoBox b = parsed.value();
  FUZZ_CHECK(-180 <= b.west && b.west <= 180 && -180 <= b.east && b.east <= 180);
  FUZZ_CHECK(-90 <= b.south && b.south < b.north && b.north <= 90);
  Selection sel;
  sel.boxes.push_back(b);
  SelectionTest kept(sel);
  auto check = [&](uint32_t z, uint32_t x, uint32_t y) {
    const double w = edgelon(x, z), e = edgelon(x + 1.0, z), n = edgelat(y, z),
                 s = edgelat(y + 1.0, z);
    for (double edge : {w, e})
      if (near(edge, b.west) || near(edge, b.east)) return;
    for (double edge : {s, n})
      if (near(edge, b.south) || near(edge, b.north)) return;
    bool want = s < b.north && b.south < n;
    if (want) want = b.west <= b.east ? (w < b.east && b.west < e) : (b.west < e || w < b.east);
    FUZZ_CHECK(kept.holds(TileId{z, x, y}) == want);
  };
  for (uint32_t z = 0; z <= 4; z++)
    for (uint32_t x = 0; x < (1u << z); x++)
      for (uint32_t y = 0; y < (1u << z); y++) check(z, x, y);
  for (double lon : {b.west, b.east}) {
    for (double lat : {b.south, b.north}) {
      if (std::abs(lat) >= MAX_LAT || lon >= 180) continue;
      for (uint32_t z : {deepest, 16u, 30u}) {
        const Cell c = cellof(lon, lat, z);
        for (int64_t dx = -1; dx <= 1; dx++)
          for (int64_t dy = -1; dy <= 1; dy++) {
            const int64_t x = c.x + dx, y = c.y + dy;
            if (x >= 0 && y >= 0 && x < (int64_t{1} << z) && y < (int64_t{1} << z))
              check(z, static_cast<uint32_t>(x), static_cast<uint32_t>(y));
          }
      }
    }
  }
}

void checklists(const std::string& text) {
  Parsed<std::vector<uint32_t>> zooms = parsezoomlist(text);
  FUZZ_CHECK(zooms.value.has_value() != !zooms.error.empty());
  if (zooms.value) {
    FUZZ_CHECK(!zooms.value->empty());
    for (size_t i = 0; i < zooms.value->size(); i++) {
      FUZZ_CHECK((*zooms.value)[i] <= TOP_ZOOM);
      if (i > 0) FUZZ_CHECK((*zooms.value)[i - 1] < (*zooms.value)[i]);
    }
  }
  Parsed<uint64_t> size = parsesize(text, MAX_SPLIT_SIZE);
  FUZZ_CHECK(size.value.has_value() != !size.error.empty());
  if (size.value) FUZZ_CHECK(*size.value >= 1 && *size.value <= MAX_SPLIT_SIZE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const uint32_t deepest = 4 + (data[0] >> 2) % 27;  // 4..30
  switch (data[0] % 3) {
    case 0:
      checkregion(text, deepest);
      break;
    case 1:
      checkbox(text, deepest);
      break;
    default:
      checklists(text);
      break;
  }
  return 0;
}
