// The viewer page in a real browser: Debian's headless Chromium opens a test page that holds the
// viewer in a frame and drives it (the layer switch, the range overlay, a click on the map), and
// reads the colours of the tiles it drew. Two maps with tiles of known colours: red and blue.
// A second run takes the screenshot of real maps shown in the README.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "tests/mapview/liveserver.h"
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
