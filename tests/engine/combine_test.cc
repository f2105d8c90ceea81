// The engine's combination against Mapmeld's: random sets of GEMF maps, sqlitedb and MBTiles
// databases (overlapping, with holes, several ranges per map, split outputs) are combined by both,
// and the engine's map must be the same map: read back by the tests' own reader, the same ranges
// in the same order and the same tile at every position; and since both lay the tiles out in index
// order, the same bytes. The engine writes nothing but its output.
#include "engine/combine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "combiner/driver.h"
#include "tests/support/mbtilesdb.h"
#include "tests/support/sqlitedb.h"
#include "tests/support/testsupport.h"

using namespace gemftools;

namespace {

// Random numbers of 32 bits.
struct Random {
  explicit Random(uint32_t seed) : engine(seed) {}
  uint32_t operator()() { return static_cast<uint32_t>(engine()); }
  std::mt19937 engine;
};

std::map<TileKey, Bytes> randomtiles(Random& rng, uint32_t tag, uint32_t zoom, uint32_t x0,
                                     uint32_t w, uint32_t y0, uint32_t h, int holepct) {
  std::map<TileKey, Bytes> t;
  for (uint32_t x = x0; x < x0 + w; x++)
    for (uint32_t y = y0; y < y0 + h; y++)
      if (static_cast<int>(rng() % 100) >= holepct)
        t[{zoom, x, y}] = pngtile(tag * 1000003u + zoom * 65536u + x * 256u + y, 200 + rng() % 800);
  return t;
}

// Makes input number k of a case in dir: a GEMF map, a sqlitedb or an MBTiles database.
std::string makeinput(Random& rng, const std::string& dir, uint32_t k) {
  uint32_t kind = rng() % 3;
  std::map<TileKey, Bytes> tiles;
  std::vector<BuildRange> ranges;
  uint32_t nlevels = 1 + rng() % 3;
  for (uint32_t l = 0; l < nlevels; l++) {
    uint32_t zoom = 3 + rng() % 6;
    uint32_t side = 1u << zoom;
    uint32_t w = 1 + rng() % std::min(side, 12u), h = 1 + rng() % std::min(side, 12u);
    uint32_t x0 = rng() % (side - w + 1), y0 = rng() % (side - h + 1);
    auto t = randomtiles(rng, k + 1, zoom, x0, w, y0, h, static_cast<int>(rng() % 60));
    tiles.insert(t.begin(), t.end());
    ranges.push_back(BuildRange{zoom, x0, x0 + w - 1, y0, y0 + h - 1});
    if (rng() % 3 == 0) {
      // An overlapping second range of the same level (whose tiles lose to the first's).
      uint32_t x1 = x0 + w / 2, y1 = y0 + h / 2;
      ranges.push_back(
          BuildRange{zoom, x1, std::min(side - 1, x1 + w), y1, std::min(side - 1, y1 + h)});
      auto more = randomtiles(rng, k + 101, zoom, x1, std::min(side - 1, x1 + w) - x1 + 1, y1,
                              std::min(side - 1, y1 + h) - y1 + 1, 30);
      tiles.insert(more.begin(), more.end());
    }
  }
  std::string name = "in" + std::to_string(k);
  if (kind == 0) {
    name += ".gemf";
    GemfBuild b;
    b.sources = {"Provider " + std::to_string(k)};
    b.ranges = ranges;
    b.tiles = tiles;
    writefile(dir + "/" + name, buildgemf(b));
  } else if (kind == 1) {
    name += ".sqlitedb";
    // Only the tiles that the map's readers would show: a database has one per position.
    makelocusdb(dir + "/" + name, tiles, k % 2 == 0 ? "Locus provider" : nullptr);
  } else {
    name += ".mbtiles";
    std::vector<MbtRow> rows;
    for (const auto& [key, bytes] : tiles) rows.push_back(mbtrow(key, bytes));
    makembtiles(dir + "/" + name,
                MbtBuild(rows, MbtLayout::TABLE, true,
                         k % 2 == 0 ? std::optional<std::string>("Named") : std::nullopt));
  }
  return name;
}

void copyinto(const std::string& from, const std::string& to, const std::string& name) {
  writefile(to + "/" + name, readfile(from + "/" + name));
}

// Mapmeld's output of the inputs, made in its own folder (it writes its temporary maps beside
// them), split at splitlimit.
std::vector<Bytes> mapmeldoutput(const std::string& dir, const std::vector<std::string>& inputs,
                                 uint64_t splitlimit, const std::vector<std::string>& switches) {
  std::vector<std::string> args = {"Mapmeld"};
  args.insert(args.end(), inputs.begin(), inputs.end());
  args.insert(args.end(), switches.begin(), switches.end());
  args.insert(args.end(), {"-p", "-oout"});
  RunResult r = runhere(
      [&] {
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        MapmeldHooks hooks;
        hooks.splitlimit = splitlimit;
        return runmapmeld(static_cast<int>(argv.size()), argv.data(), hooks);
      },
      "", dir);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::vector<Bytes> files;
  for (const auto& f : setfiles(dir + "/out")) files.push_back(readfile(f));
  return files;
}

// Reads every tile of a map the way osmdroid's GEMF reader finds a tile's file: it walks the split
// files while the offset is greater than the file's size (a strict comparison), then reads from
// that file. A tile that starts exactly at a later file's first byte is thus looked for at the end
// of the file before, where nothing can be read (osmdroid loops there forever). Returns the number
// of tiles that cannot be read whole this way.
size_t strictreaderfaults(const std::string& base) {
  std::vector<Bytes> files;
  for (const auto& f : setfiles(base)) files.push_back(readfile(f));
  ParsedMap m = parsegemf(base);
  size_t faults = 0;
  for (const auto& range : m.entries) {
    for (const auto& [offs, len] : range) {
      if (len == 0) continue;
      uint64_t at = offs;
      size_t f = 0;
      while (f + 1 < files.size() && at > files[f].size()) at -= files[f++].size();
      if (at + len > files[f].size()) faults++;
    }
  }
  return faults;
}

class NoteProgress final : public Progress {
 public:
  void begin(std::string_view, uint64_t, uint64_t) override {}
  void advance(uint64_t, uint64_t) override {}
  void end() override {}
};

TEST(EngineCombine, SameMapAsMapmeldOnRandomInputs) {
  const int cases = SANITIZED ? 12 : 60;
  int splitcases = 0, meldfaults = 0;
  for (int c = 0; c < cases; c++) {
    SCOPED_TRACE("case " + std::to_string(c));
    Random rng(static_cast<uint32_t>(c) * 7919u + 17u);
    TempDir in, meld, out;
    std::vector<std::string> names;
    uint32_t n = 1 + rng() % 5;
    for (uint32_t k = 0; k < n; k++) names.push_back(makeinput(rng, in.path, k));
    for (const auto& name : names) copyinto(in.path, meld.path, name);
    // A small split size still holds every temporary map's header, which Mapmeld requires.
    uint64_t split = rng() % 2 == 0 ? 2000000000 : 100000 + rng() % 50000;
    int32_t rounds = static_cast<int32_t>(rng() % 6);
    int32_t density = static_cast<int32_t>(rng() % 11);
    std::vector<Bytes> want = mapmeldoutput(
        meld.path, names, split, {"-r" + std::to_string(rounds), "-s" + std::to_string(density)});

    std::set<std::string> before = filesin(in.path);
    CombineSettings s;
    for (const auto& name : names) s.inputs.push_back(in / name);
    s.output = out / "out.gemf";
    s.rounds = rounds;
    s.density = density;
    s.splitsize = split;
    s.threads = 1 + static_cast<uint32_t>(c % 4);
    NoteProgress progress;
    TileSetResult<CombineReport> r = combinetilesets(s, progress);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(filesin(in.path), before) << "the engine wrote beside its inputs";

    std::vector<std::string> got = setfiles(out / "out");
    EXPECT_EQ(filesin(out.path).size(), got.size()) << "files other than the map's";
    ParsedMap a = parsegemf(meld / "out");
    ParsedMap b = parsegemf(out / "out");
    ASSERT_EQ(a.ranges.size(), b.ranges.size());
    for (size_t i = 0; i < a.ranges.size(); i++) {
      EXPECT_EQ(std::tie(a.ranges[i].zoom, a.ranges[i].min_x, a.ranges[i].max_x, a.ranges[i].min_y,
                         a.ranges[i].max_y),
                std::tie(b.ranges[i].zoom, b.ranges[i].min_x, b.ranges[i].max_x, b.ranges[i].min_y,
                         b.ranges[i].max_y))
          << "range " << i;
    }
    EXPECT_EQ(a.firsttile, b.firsttile);
    EXPECT_EQ(a.sources, b.sources);
    if (want.size() == 1) {
      // One file: the same bytes.
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(readfile(got[0]), want[0]);
    } else {
      splitcases++;
      // Split: every later file of ours begins with a byte no tile uses, so a reader that picks
      // the file by a strict comparison reads every tile; Mapmeld's layout puts a tile there.
      EXPECT_EQ(strictreaderfaults(out / "out"), 0u);
      if (strictreaderfaults(meld / "out") != 0) meldfaults++;
    }
  }
  EXPECT_GT(splitcases, 0) << "no case wrote a split map";
  EXPECT_GT(meldfaults, 0) << "the strict reader never met a tile at a split file's first byte";
}

}  // namespace
