// The viewer page in a real browser: Debian's headless Chromium opens a test page that holds the
// viewer in a frame and drives it (the layer switch, the range overlay, a click on the map, views
// named in the address, the compare slider), and reads the colours of the tiles it drew or, for
// what only the screen shows (one map drawn over another), the pixels of a screenshot. Maps with
// tiles of known colours: red and blue, as GEMF maps and as an MBTiles and a PMTiles map. Another
// run takes the screenshot of real maps shown in the README.
#include <gtest/gtest.h>
#include <spng.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "containers/pmtiles/pmtiles_writer.h"
#include "mapview/mapjson.h"
#include "tests/mapview/liveserver.h"
#include "tests/support/mbtilesdb.h"
#include "tests/support/memory_tileset.h"
#include "tests/support/solidpng.h"
#include "tests/support/testsupport.h"

namespace {

// Drives the viewer in the frame and writes what it saw as "RESULT {json}" into the page.
constexpr const char* HARNESS = R"(<!doctype html>
<html><body>
<iframe id="f" src="/" style="width:900px;height:600px;border:0"></iframe>
<pre id="result">RESULT pending</pre>
<script>
'use strict';
const out = {};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(test, ms) {
  for (let waited = 0; !test(); waited += 50) {
    if (waited > ms) return false;
    await sleep(50);
  }
  return true;
}
// The colour at the centre of every loaded tile of a layer.
function colours(layer) {
  const box = layer.getContainer();
  if (!box) return [];
  const c = document.createElement('canvas');
  c.width = c.height = 1;
  const g = c.getContext('2d');
  return Array.from(box.querySelectorAll('img.leaflet-tile-loaded')).map((img) => {
    g.clearRect(0, 0, 1, 1);
    g.drawImage(img, 128, 128, 1, 1, 0, 0, 1, 1);
    const d = g.getImageData(0, 0, 1, 1).data;
    return [d[0], d[1], d[2]];
  });
}
function outlines(doc) { return doc.querySelectorAll('.leaflet-overlay-pane path').length; }
(async () => {
  try {
    const f = document.getElementById('f');
    await until(() => f.contentWindow.mapview, 10000);
    const mv = f.contentWindow.mapview, doc = f.contentDocument, L = f.contentWindow.L;
    const loaded = (i) => mv.view.hasLayer(mv.layers[i]) && !mv.layers[i].isLoading() &&
                          colours(mv.layers[i]).length > 0;
    out.firstloaded = await until(() => loaded(0), 10000);
    out.first = colours(mv.layers[0]);
    out.zoom = mv.view.getZoom();
    out.panelfirst = doc.getElementById('panel').textContent;
    out.outlinesbefore = outlines(doc);

    doc.querySelectorAll('.leaflet-control-layers-base input')[1].click();
    out.secondloaded = await until(() => loaded(1), 10000);
    out.second = colours(mv.layers[1]);
    out.firstshown = mv.view.hasLayer(mv.layers[0]);
    out.panelsecond = doc.getElementById('panel').textContent;

    const box = doc.querySelector('.leaflet-control-layers-overlays input');
    box.click();
    await until(() => outlines(doc) > 0, 3000);
    out.outlineson = outlines(doc);
    box.click();
    await until(() => outlines(doc) === 0, 3000);
    out.outlinesoff = outlines(doc);

    mv.view.fire('click', { latlng: L.latLng(40, -100) });
    await until(() => {
      const p = doc.querySelector('.leaflet-popup-content');
      return p && p.textContent.includes('kind');
    }, 5000);
    const p = doc.querySelector('.leaflet-popup-content');
    out.popup = p ? p.textContent : '';
  } catch (e) {
    out.error = String(e);
  }
  document.getElementById('result').textContent = 'RESULT ' + JSON.stringify(out);
})();
</script>
</body></html>
)";

// Map of one colour: zoom 0 whole, zoom 1 in two ranges (so that the overlay has two outlines).
std::string writecolourmap(const std::string& base, const char* provider, uint8_t r, uint8_t g,
                           uint8_t b) {
  GemfBuild build;
  build.sources = {provider};
  build.ranges = {{0, 0, 0, 0, 0}, {1, 0, 0, 0, 1}, {1, 1, 1, 0, 1}};
  Bytes png = solidpng(r, g, b);
  build.tiles[TileKey(0, 0, 0)] = png;
  for (uint32_t x = 0; x < 2; x++) {
    for (uint32_t y = 0; y < 2; y++) build.tiles[TileKey(1, x, y)] = png;
  }
  writefile(base + ".gemf", buildgemf(build));
  return base + ".gemf";
}

// Runs Chromium headless on the URL with extra switches; bounded in time.
RunResult chromium(const TempDir& dir, const std::vector<std::string>& extra,
                   const std::string& url) {
  std::vector<std::string> args = {"chromium",
                                   "--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-extensions",
                                   "--user-data-dir=" + dir / "profile",
                                   "--window-size=900,600",
                                   "--virtual-time-budget=20000"};
  // Chromium's sandbox cannot start as root (CI runs as root); anyone else keeps it.
  if (geteuid() == 0) args.push_back("--no-sandbox");
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  return runprogram("/usr/bin/chromium", args, "", dir.path, 90000);
}

bool near(const std::string& rgb, int r, int g, int b) {
  std::smatch m;
  std::regex triple("\\[(\\d+),(\\d+),(\\d+)\\]");
  if (!std::regex_match(rgb, m, triple)) return false;
  return std::abs(std::stoi(m[1]) - r) < 8 && std::abs(std::stoi(m[2]) - g) < 8 &&
         std::abs(std::stoi(m[3]) - b) < 8;
}

// Every colour in a JSON list of [r,g,b] triples, e.g. the value of "first" in the result.
std::vector<std::string> triples(const std::string& result, const std::string& key) {
  std::vector<std::string> out;
  size_t at = result.find("\"" + key + "\":[");
  if (at == std::string::npos) return out;
  size_t end = result.find("]]", at);
  std::string list = result.substr(at, end == std::string::npos ? 0 : end + 2 - at);
  std::regex triple("\\[\\d+,\\d+,\\d+\\]");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), triple);
       it != std::sregex_iterator(); ++it) {
    out.push_back(it->str());
  }
  return out;
}

TEST(MapviewBrowser, DrawsTilesSwitchesLayersAndShowsRanges) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "tools/deps.sh installs chromium";
  TempDir dir;
  std::string red = writecolourmap(dir / "red", "Red maps", 255, 0, 0);
  std::string blue = writecolourmap(dir / "blue", "Blue <b>maps</b>", 0, 0, 255);
  std::string harness = HARNESS;
  std::vector<WebAsset> extra = {
      {"/harness.html", "text/html",
       std::span(reinterpret_cast<const uint8_t*>(harness.data()), harness.size())}};
  LiveServer live({red, blue}, extra);

  RunResult r = chromium(dir, {"--dump-dom"}, live.url("/harness.html"));
  ASSERT_FALSE(r.timedout);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("RESULT (\\{.*\\})"))) << r.out << r.err;
  std::string result = m[1];
  SCOPED_TRACE(result);
  EXPECT_EQ(result.find("\"error\""), std::string::npos);
  EXPECT_NE(result.find("\"firstloaded\":true"), std::string::npos);
  EXPECT_NE(result.find("\"secondloaded\":true"), std::string::npos);
  std::vector<std::string> first = triples(result, "first"), second = triples(result, "second");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  for (const std::string& c : first) EXPECT_TRUE(near(c, 255, 0, 0)) << c;
  for (const std::string& c : second) EXPECT_TRUE(near(c, 0, 0, 255)) << c;
  EXPECT_NE(result.find("\"firstshown\":false"), std::string::npos);
  EXPECT_NE(result.find("Provider: Red maps"), std::string::npos);
  // The provider is shown as text, its markup not taken for the page's own (the dumped page
  // escapes the text's "<" and ">"; markup taken as such would leave "Blue maps").
  EXPECT_NE(result.find("Provider: Blue &lt;b&gt;maps&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(result.find("\"outlinesbefore\":0"), std::string::npos);
  // One outline per range of the zoom level on screen (1 at zoom 0, 2 at zoom 1).
  std::string zoom = std::regex_search(result, m, std::regex("\"zoom\":(\\d+)")) ? m[1].str() : "";
  EXPECT_NE(result.find(zoom == "0" ? "\"outlineson\":1," : "\"outlineson\":2,"),
            std::string::npos);
  EXPECT_NE(result.find("\"outlinesoff\":0"), std::string::npos);
  // The click at 40 N 100 W: column 0, row 0 at zoom 0 or 1; a PNG of the blue map's size.
  EXPECT_NE(
      result.find("column0row0length" + std::to_string(solidpng(0, 0, 255).size()) + "kindPNG"),
      std::string::npos);
}

// The page with a database and an archive: an MBTiles map of red tiles and a PMTiles map of blue
// ones (zoom 0 and 1 whole, so one level box each), drawn and described as GEMF maps are.
TEST(MapviewBrowser, DrawsAnMbtilesAndAPmtilesMap) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "tools/deps.sh installs chromium";
  TempDir dir;
  std::map<TileKey, Bytes> red, blue;
  for (uint32_t z = 0; z < 2; z++) {
    for (uint32_t x = 0; x < (1u << z); x++) {
      for (uint32_t y = 0; y < (1u << z); y++) {
        red[TileKey(z, x, y)] = solidpng(255, 0, 0);
        blue[TileKey(z, x, y)] = solidpng(0, 0, 255);
      }
    }
  }
  std::vector<MbtRow> rows;
  for (const auto& [k, b] : red) rows.push_back(mbtrow(k, b));
  makembtiles(dir / "red.mbtiles", MbtBuild(rows, MbtLayout::TABLE, true, "Red database"));
  MemoryTileSource src(blue, TileSetMetadata{"Blue archive", "", ""});
  ASSERT_TRUE(writepmtiles(src, dir / "blue.pmtiles", PmtilesWriteOptions{}));
  std::string harness = HARNESS;
  std::vector<WebAsset> extra = {
      {"/harness.html", "text/html",
       std::span(reinterpret_cast<const uint8_t*>(harness.data()), harness.size())}};
  LiveServer live({dir / "red.mbtiles", dir / "blue.pmtiles"}, extra);

  RunResult r = chromium(dir, {"--dump-dom"}, live.url("/harness.html"));
  ASSERT_FALSE(r.timedout);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("RESULT (\\{.*\\})"))) << r.out << r.err;
  std::string result = m[1];
  SCOPED_TRACE(result);
  EXPECT_EQ(result.find("\"error\""), std::string::npos);
  EXPECT_NE(result.find("\"firstloaded\":true"), std::string::npos);
  EXPECT_NE(result.find("\"secondloaded\":true"), std::string::npos);
  std::vector<std::string> first = triples(result, "first"), second = triples(result, "second");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  for (const std::string& c : first) EXPECT_TRUE(near(c, 255, 0, 0)) << c;
  for (const std::string& c : second) EXPECT_TRUE(near(c, 0, 0, 255)) << c;
  EXPECT_NE(result.find("Provider: Red database"), std::string::npos);
  EXPECT_NE(result.find("Provider: Blue archive"), std::string::npos);
  EXPECT_NE(result.find("\"outlineson\":1,"), std::string::npos);  // one box per level
  EXPECT_NE(
      result.find("column0row0length" + std::to_string(solidpng(0, 0, 255).size()) + "kindPNG"),
      std::string::npos);
}

// A frame of the viewer at the address src, driven by the steps (the body of an async function
// with f, sleep, until and out at hand, mv and doc once the page is up), then "RESULT {out}".
std::string harnessof(const std::string& src, const std::string& steps) {
  return R"(<!doctype html>
<html><body style="margin:0">
<iframe id="f" src=")" +
         src + R"(" style="width:900px;height:600px;border:0;display:block"></iframe>
<pre id="result">RESULT pending</pre>
<script>
'use strict';
const out = {};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(test, ms) {
  for (let waited = 0; !test(); waited += 50) {
    if (waited > ms) return false;
    await sleep(50);
  }
  return true;
}
(async () => {
  try {
    const f = document.getElementById('f');
    const t0 = performance.now();
    await until(() => f.contentWindow.mapview, 10000);
    const mv = f.contentWindow.mapview, doc = f.contentDocument;
    const settled = () => until(() => !mv.layers.some((l) => mv.view.hasLayer(l) && l.isLoading()), 10000);
)" + steps +
         R"(
  } catch (e) {
    out.error = String(e);
  }
  document.getElementById('result').textContent = 'RESULT ' + JSON.stringify(out);
})();
</script>
</body></html>
)";
}

// The JSON the harness wrote into the dumped page.
nlohmann::json harnessresult(const RunResult& r) {
  std::smatch m;
  if (!std::regex_search(r.out, m, std::regex("RESULT (\\{.*\\})"))) {
    ADD_FAILURE() << r.out << r.err;
    return nlohmann::json::object();
  }
  return nlohmann::json::parse(m[1].str());
}

// A map whose lowest level is 12, as phone maps often are: a range of 64 x 64 positions there (red
// tiles in its middle 4 x 4, the rest empty), none at zoom 13 and a small range at zoom 14.
std::string writedeepmap(const std::string& base, uint8_t r, uint8_t g, uint8_t b) {
  GemfBuild build;
  build.sources = {"Deep"};
  build.ranges = {{12, 2048, 2111, 1360, 1423}, {14, 8320, 8323, 5568, 5571}};
  Bytes png = solidpng(r, g, b);
  for (uint32_t x = 2078; x < 2082; x++) {
    for (uint32_t y = 1390; y < 1394; y++) build.tiles[TileKey(12, x, y)] = png;
  }
  build.tiles[TileKey(14, 8320, 5568)] = png;
  writefile(base + ".gemf", buildgemf(build));
  return base + ".gemf";
}

// The place the views go to: the north-west corner of tile (2080, 1392) at zoom 12, in the middle
// of the red tiles, as "lat/lon".
std::string deepcentre() {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f/%.6f", tilelatitude(1392, 12), tilelongitude(2080, 12));
  return buf;
}

TEST(MapviewBrowser, ViewsInTheAddressStayWithinTheMapsLevels) {
  TempDir dir;
  std::string deep = writedeepmap(dir / "deep", 255, 0, 0);
  std::string blue = writedeepmap(dir / "blue", 0, 0, 255);
  const std::string at = deepcentre();
  // Each view waits for its tiles; the time each takes and what the page then shows go to out.
  std::string steps = R"(
    const view = (name) => {
      const c = mv.view.getCenter();
      out[name] = { zoom: mv.view.getZoom(), lat: c.lat, lon: c.lng, hash: f.contentWindow.location.hash,
                    note: doc.getElementById('note').textContent,
                    zoomlevel: doc.getElementById('zoomlevel').textContent };
    };
    const go = async (name, hash) => {
      const t = performance.now();
      f.contentWindow.location.hash = hash;
      await sleep(100);
      await settled();
      view(name);
      out[name].ms = performance.now() - t;
    };
    await settled();
    view('opened');
    out.opened.ms = performance.now() - t0;
    await go('zoom0', '#0/)" +
                      at + R"(/0');
    await go('zoom14', '#14/)" +
                      at + R"(/0');
    await go('zoom13', '#13/)" +
                      at + R"(/0');
    // Another map from the switch: the place stays.
    doc.querySelectorAll('.leaflet-control-layers-base input')[1].click();
    await settled();
    view('switched');
    doc.getElementById('fit').click();
    await settled();
    view('fitted');
)";
  std::string harness = harnessof("/#4/" + at + "/0", steps);
  std::vector<WebAsset> extra = {
      {"/harness.html", "text/html",
       std::span(reinterpret_cast<const uint8_t*>(harness.data()), harness.size())}};
  LiveServer live({deep, blue}, extra);
  RunResult r = chromium(dir, {"--dump-dom"}, live.url("/harness.html"));
  ASSERT_FALSE(r.timedout);
  nlohmann::json out = harnessresult(r);
  SCOPED_TRACE(out.dump());
  EXPECT_FALSE(out.contains("error"));
  const double lat = tilelatitude(1392, 12), lon = tilelongitude(2080, 12);
  // Zoom 4 and zoom 0 asked for: the view stops 2 levels out from 12, at the place asked for, and
  // says why; each view is drawn within a few seconds.
  for (const char* name : {"opened", "zoom0"}) {
    ASSERT_TRUE(out.contains(name)) << name;
    const auto& v = out[name];
    EXPECT_EQ(v["zoom"], 10) << name;
    EXPECT_NEAR(v["lat"].get<double>(), lat, 1e-3) << name;
    EXPECT_NEAR(v["lon"].get<double>(), lon, 1e-3) << name;
    EXPECT_EQ(v["zoomlevel"], "zoom 10") << name;
    EXPECT_NE(v["note"].get<std::string>().find("starts at zoom 12"), std::string::npos) << name;
    EXPECT_NE(v["note"].get<std::string>().find("no further than zoom 10"), std::string::npos);
    EXPECT_EQ(v["hash"].get<std::string>().substr(0, 4), "#10/") << name;  // the view as shown
    EXPECT_LT(v["ms"].get<double>(), 5000) << name;
  }
  // A view the map has, restored from the address; a level it lacks says so.
  ASSERT_TRUE(out.contains("zoom13"));
  EXPECT_EQ(out["zoom14"]["zoom"], 14);
  EXPECT_NEAR(out["zoom14"]["lat"].get<double>(), lat, 1e-4);
  EXPECT_NEAR(out["zoom14"]["lon"].get<double>(), lon, 1e-4);
  EXPECT_EQ(out["zoom14"]["note"], "");
  EXPECT_EQ(out["zoom13"]["zoom"], 13);
  EXPECT_EQ(out["zoom13"]["note"], "This map has no zoom level 13 (its levels: 12, 14).");
  EXPECT_EQ(out["switched"]["zoom"], 13);
  EXPECT_NEAR(out["switched"]["lat"].get<double>(), lat, 1e-4);
  std::string switched = out["switched"]["hash"].get<std::string>();
  EXPECT_EQ(switched.substr(switched.size() - std::min<size_t>(2, switched.size())), "/1");
  // Fitted to the map: 64 x 64 tiles of zoom 12 on a 580 x 600 screen is zoom 9, held at 10.
  EXPECT_EQ(out["fitted"]["zoom"], 10);
  EXPECT_NEAR(out["fitted"]["lon"].get<double>(),
              (tilelongitude(2048, 12) + tilelongitude(2112, 12)) / 2, 0.05);
  // The tiles asked for are bounded by the screen: at zoom 10 a 580 x 600 view holds 11 x 11 tiles
  // of zoom 12, and seven views (the first two and the switched one at zoom 10, three at 13 and 14
  // where the map's bounds leave few) ask for no more than that each. Without the bounds and the
  // zoom limit, zoom 4 alone would ask for all 4096 positions of the range (or, without bounds,
  // every position of zoom 12 under the screen, millions).
  uint64_t requests = live.server->tilerequests();
  std::printf("%llu tile requests in seven views\n", static_cast<unsigned long long>(requests));
  EXPECT_GT(requests, 0u);
  EXPECT_LE(requests, 7u * 11 * 11);
}

// The pixel at (x, y) of a PNG file as "r,g,b".
std::string pixelat(const std::string& file, uint32_t x, uint32_t y) {
  Bytes png = readfile(file);
  spng_ctx* ctx = spng_ctx_new(0);
  std::string rgb = "none";
  spng_ihdr ihdr{};
  size_t n = 0;
  if (spng_set_png_buffer(ctx, png.data(), png.size()) == 0 && spng_get_ihdr(ctx, &ihdr) == 0 &&
      x < ihdr.width && y < ihdr.height && spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &n) == 0) {
    Bytes pixels(n);
    if (spng_decode_image(ctx, pixels.data(), n, SPNG_FMT_RGBA8, 0) == 0) {
      size_t at = (size_t{y} * ihdr.width + x) * 4;
      rgb = std::to_string(pixels[at]) + "," + std::to_string(pixels[at + 1]) + "," +
            std::to_string(pixels[at + 2]);
    }
  }
  spng_ctx_free(ctx);
  return rgb;
}

TEST(MapviewBrowser, CompareSliderSetsHowMuchOfTheUpperMapIsDrawn) {
  TempDir dir;
  std::string red = writedeepmap(dir / "red", 255, 0, 0);
  std::string blue = writedeepmap(dir / "blue", 0, 0, 255);
  const std::string at = deepcentre();
  struct Case {
    int opacity;
    int r, b;  // the colour blue at that opacity over red gives
  };
  const Case cases[] = {{100, 0, 255}, {20, 204, 51}};
  for (const Case& c : cases) {
    // The blue map chosen over the red one and the slider moved, as a user does.
    std::string steps = R"(
    await settled();
    const over = doc.getElementById('over'), slider = doc.getElementById('opacity');
    over.value = '1';
    over.dispatchEvent(new Event('change'));
    slider.value = ')" + std::to_string(c.opacity) +
                        R"(';
    slider.dispatchEvent(new Event('input'));
    await sleep(100);
    await until(() => !mv.overlays[1].isLoading(), 10000);
    out.hash = f.contentWindow.location.hash;
)";
    std::string harness = harnessof("/#12/" + at + "/0", steps);
    std::vector<WebAsset> extra = {
        {"/harness.html", "text/html",
         std::span(reinterpret_cast<const uint8_t*>(harness.data()), harness.size())}};
    LiveServer live({red, blue}, extra);
    std::string shot = dir / ("shot" + std::to_string(c.opacity) + ".png");
    RunResult r =
        chromium(dir, {"--screenshot=" + shot, "--hide-scrollbars"}, live.url("/harness.html"));
    ASSERT_FALSE(r.timedout);
    ASSERT_TRUE(exists(shot)) << r.out << r.err;
    // The middle of the map's part of the frame (the panel takes the right 320 pixels).
    std::string rgb = pixelat(shot, 290, 300);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(rgb, m, std::regex("(\\d+),(\\d+),(\\d+)"))) << rgb;
    EXPECT_NEAR(std::stoi(m[1]), c.r, 8) << c.opacity << ": " << rgb;
    EXPECT_NEAR(std::stoi(m[2]), 0, 8) << c.opacity << ": " << rgb;
    EXPECT_NEAR(std::stoi(m[3]), c.b, 8) << c.opacity << ": " << rgb;
  }
}

TEST(MapviewBrowser, ScreenshotOfRealMaps) {
  TempDir dir;
  LiveServer live({std::string(REAL_FIXTURES) + "/testzoom4.gemf",
                   std::string(REAL_FIXTURES) + "/fr_mapnik_12.gemf"});
  std::string shot = SCREENSHOT_PATH;
  std::filesystem::remove(shot);
  RunResult r = chromium(dir, {"--screenshot=" + shot, "--hide-scrollbars"}, live.url("/#ranges"));
  ASSERT_FALSE(r.timedout);
  ASSERT_TRUE(exists(shot)) << r.out << r.err;
  Bytes png = readfile(shot);
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(Bytes(png.begin(), png.begin() + 8),
            Bytes({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
  EXPECT_EQ(rd32(png, 16), 900u);  // the window's width and height
  EXPECT_EQ(rd32(png, 20), 600u);
}

}  // namespace
