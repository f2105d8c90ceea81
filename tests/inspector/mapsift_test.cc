// Mapsift end to end: the built program on maps from the independent builder and on real maps,
// its whole standard output and log file compared with texts written down by hand.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace {

// This path is also passed as argv[0], which the program repeats in its usage text and in the
// first line of a log, so the expected texts are built from it.
const std::string PROGRAM = MAPSIFT_PATH;

// Provider "TestProvider": the header ends at 216, ranges in the block at 112, 136, 184.
//   zoom 3: (1,4) PNG 40 bytes at 0xd8, (2,4) JFIF 50 bytes at 0x100
//   zoom 4: (0,0) empty, (0,1) Exif 30 bytes at 0x132, (1,0) PNG 20 bytes at 0x150,
//           (1,1) four bytes 01 02 03 04 at 0x164
//   zoom 5: (7,9) empty
Bytes mixedmap() {
  GemfBuild b;
  // A range is zoom, first and last x, first and last y. Its entries run column by column: {4, 0,
  // 1, 0, 1} gives (0,0), (0,1), (1,0), (1,1). A position without a tile, such as (0,0), becomes
  // an empty entry.
  b.ranges = {{3, 1, 2, 4, 4}, {4, 0, 1, 0, 1}, {5, 7, 7, 9, 9}};
  b.tiles[{3, 1, 4}] = pngtile(1, 40);
  b.tiles[{3, 2, 4}] = jpegtile(2, 50);
  b.tiles[{4, 0, 1}] = exiftile(3, 30);
  b.tiles[{4, 1, 0}] = pngtile(4, 20);
  b.tiles[{4, 1, 1}] = Bytes{1, 2, 3, 4};
  Bytes map = buildgemf(b);
  // 216 bytes of header and 40 + 50 + 30 + 20 + 4 bytes of tiles. The offsets written by hand
  // below, and the byte that cases() changes at 203, hold only for this layout.
  EXPECT_EQ(map.size(), 360u);
  return map;
}

// The sixth column counts the entries and the seventh places the first of them: 16 + 3 * 32 = 112,
// 112 + 2 * 12 = 136, 136 + 4 * 12 = 184. These are decimal, but an unknown tile's size and offset
// are hex: 1e at 132 is 30 bytes at 306. Unknown tiles are printed during the walk of a range, so
// they come before its counts.
const std::string MIXED_REPORT =
    "provider TestProvider\n"
    "3 ranges, 7 tiletbls, filesize 360\n"
    "     3,     1,     2,     4,     4,     2,     112, PNG  1,JPG  1,mt  0\n"
    "     4,     0,     1,     0,     1,     4,     136,"
    "\nUnknown tile:size 1e at 132:ff d8 ff e1 00 10 "
    "\nUnknown tile:size 4 at 164:01 02 03 04 "
    " PNG  1,JPG  0,mt  1\n"
    "     5,     7,     7,     9,     9,     1,     184, PNG  0,JPG  0,mt  1\n"
    "Total: 7 tiles: png 2, jpg 1, empty 2, unknown 2\n";

// Signatures near the end of the 10-byte window, provider "Sig", one range of eight tiles at zoom 0
// whose data begin at 0x9b.
Bytes signaturemap() {
  GemfBuild b;
  b.sources = {"Sig"};
  // The tiles begin after 27 bytes of fixed fields and name, 32 for the range and 8 * 12 for the
  // entries: 155, or 0x9b. The first takes 13 bytes, so the report puts the second at a8.
  b.ranges = {{0, 0, 0, 0, 7}};
  auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  b.tiles[{0, 0, 0}] = text("xxxxxxxxxPNG!");   // at 9: found though it ends past the window
  b.tiles[{0, 0, 1}] = text("xxxxxxxxxxPNG!");  // at 10: outside the window
  b.tiles[{0, 0, 2}] = text("PxxPNGzz");        // a first "P" that is not the signature
  b.tiles[{0, 0, 3}] = text("xxxxxxJFIF");
  b.tiles[{0, 0, 4}] = text("PN");           // shorter than the signature and than six bytes
  b.tiles[{0, 0, 5}] = text("xxxxxxxxxJF");  // would run past the end of the tile
  b.tiles[{0, 0, 6}] = text("xxxxxxxxxJFIF");
  b.tiles[{0, 0, 7}] = text("apngPNg");  // case counts
  return buildgemf(b);
}

// Zoom 2, x 0..1, y 0..1: PNG, JFIF, PNG (100 bytes each, from 116 on) and one empty entry.
GemfBuild fourtiles() {
  // Position (1,1) gets no tile, which makes the empty entry. The header takes 36 + 32 + 4 * 12 =
  // 116 bytes and the whole map 416; the split sizes and read traces in cases() build on these
  // figures.
  GemfBuild b;
  b.ranges = {{2, 0, 1, 0, 1}};
  b.tiles[{2, 0, 0}] = pngtile(5, 100);
  b.tiles[{2, 0, 1}] = jpegtile(6, 100);
  b.tiles[{2, 1, 0}] = pngtile(7, 100);
  return b;
}

// Kept apart from the counts and without a line break, because traces of reads and of opened files
// are printed between the two.
const std::string FOUR_RANGE = "     2,     0,     1,     0,     1,     4,      48,";
const std::string FOUR_COUNTS = " PNG  2,JPG  1,mt  1\n";
const std::string FOUR_TOTAL = "Total: 4 tiles: png 2, jpg 1, empty 1, unknown 0\n";

// One run of the program and what must come of it. In the cases below status 0 is a finished
// report, 1 a map not named or not opened, 2 a refused header and 3 tile data that cannot be read.
struct Case {
  const char* what;
  std::function<void(const TempDir&)> make;  // writes the map files into the folder
  std::vector<std::string> args;             // after the program name
  std::string input;
  int status;
  std::string out;
  // Checked only when not empty: a case without it says nothing about a log, and one that forbids
  // a log has to name it in nofile.
  std::string logname = "";  // a log file that must hold logtext
  std::string logtext = "";
  std::string nofile = "";  // a file that must not be there afterwards
};

// The name m is what the cases pass as m.gemf, and their log name m_@.txt is made from it.
void single(const TempDir& dir, const Bytes& map) { writefile(dir / "m.gemf", map); }

// The first line of a log: a space follows each argument, even the last one before the line break.
std::string commandline(const std::vector<std::string>& args) {
  std::string line = PROGRAM + " ";
  for (const auto& a : args) line += a + " ";
  return line + "\n";
}

// The functions in the list run after this one has returned, so those that use bad3, pastend or
// liar capture them by value; references would dangle. In the expected texts a successful run
// prompts unless -p is given, while a failed one prompts even with it.
std::vector<Case> cases() {
  Bytes bad3 = mixedmap();
  // The low byte of the big-endian first word, the version, is changed, so the header must be
  // refused.
  bad3[3] = 3;
  Bytes pastend = mixedmap();
  // Entries begin at 132 and take 12 bytes, 8 for the offset and 4 for the length, big-endian. The
  // sixth, for (1,1) at zoom 4, begins at 192, so its length ends at byte 203. The tile would then
  // reach 356 + 14 = 370, beyond the 360 bytes of the map.
  pastend[203] = 14;  // the last tile claims 14 bytes where the file holds 4
  // A source count that no file could hold (once read as no source: a map of 0 tiles, status 0).
  Bytes liar = mixedmap();
  for (size_t i = 8; i < 12; i++) liar[i] = 0xFF;
  std::vector<Case> c = {
      {"several ranges, empty, PNG, JPEG, Exif, short tile",
       [](const TempDir& d) { single(d, mixedmap()); },
       {"m.gemf"},
       "",
       0,
       MIXED_REPORT + "Press enter\n"},
      {"signatures at the edge of the window",
       [](const TempDir& d) { single(d, signaturemap()); },
       {"m.gemf", "-p"},
       "",
       0,
       "provider Sig\n"
       "1 ranges, 8 tiletbls, filesize 233\n"
       "     0,     0,     0,     0,     7,     8,      48,"
       "\nUnknown tile:size e at a8:78 78 78 78 78 78 "
       "\nUnknown tile:size 2 at c8:50 4e "
       "\nUnknown tile:size b at ca:78 78 78 78 78 78 "
       "\nUnknown tile:size 7 at e2:61 70 6e 67 50 4e "
       " PNG  2,JPG  2,mt  0\n"
       "Total: 8 tiles: png 2, jpg 2, empty 0, unknown 4\n"},
      {"split over three files, read traces",
       [](const TempDir& d) {
         // The cuts fall between tiles: 116 bytes of header and the first tile, then one tile in
         // each further file. A trace gives the offset in the whole map and, in brackets, in the
         // open file: d8(0) is byte 216, the first of m.gemf-1.
         writesplit(d / "m", buildgemf(fourtiles()), {216, 100});
       },
       {"m.gemf", "-p", "-d3"},
       "",
       0,
       "reading from (0) m.gemf\n"
       "reading from 0(0), len d8\n"
       "reading from 14(14), len 30\n"
       "reading from 14(14), len 60\n"
       "provider TestProvider\n"
       "1 ranges, 4 tiletbls, filesize 416\n" +
           FOUR_RANGE +
           "reading from 74(74), len 64\n"
           "reading from (1) m.gemf-1\n"
           "reading from d8(0), len 64\n"
           "reading from (2) m.gemf-2\n"
           "reading from 13c(0), len 64\n" +
           FOUR_COUNTS + FOUR_TOTAL},
      {"split files at dump level 2, given without extension",
       [](const TempDir& d) {
         writesplit(d / "m", buildgemf(fourtiles()), {216, 100});
       },
       {"m", "-d2", "-p"},
       "",
       0,
       "reading from (0) m.gemf\n"
       "provider TestProvider\n"
       "1 ranges, 4 tiletbls, filesize 416\n" +
           FOUR_RANGE + "reading from (1) m.gemf-1\nreading from (2) m.gemf-2\n" + FOUR_COUNTS +
           FOUR_TOTAL},
      {"dump level 1 adds nothing here",
       [](const TempDir& d) { single(d, buildgemf(fourtiles())); },
       {"m.gemf", "-d", "-p"},
       "",
       0,
       "provider TestProvider\n1 ranges, 4 tiletbls, filesize 416\n" + FOUR_RANGE + FOUR_COUNTS +
           FOUR_TOTAL},
      {"data in reverse order, empty entries at offset 0",
       [](const TempDir& d) {
         // The report gives no data offset for PNG, JFIF or empty tiles, so moving the data and
         // zeroing the empty entry's offset must leave it equal to that of the plain map.
         GemfBuild b = fourtiles();
         b.reversedata = true;
         b.emptyoffszero = true;
         single(d, buildgemf(b));
       },
       {"m.gemf", "-p"},
       "",
       0,
       "provider TestProvider\n1 ranges, 4 tiletbls, filesize 416\n" + FOUR_RANGE + FOUR_COUNTS +
           FOUR_TOTAL},
      {"no ranges",
       [](const TempDir& d) { single(d, buildgemf(GemfBuild{})); },
       {"m.gemf"},
       "",
       0,
       "provider TestProvider\n0 ranges, 0 tiletbls, filesize 36\n"
       "Total: 0 tiles: png 0, jpg 0, empty 0, unknown 0\nPress enter\n"},
      {"application text",
       [](const TempDir& d) { single(d, buildgemf(GemfBuild{})); },
       {"m.gemf", "-aLocus", "-p", "-aRaster"},
       "",
       0,
       "provider TestProvider<Locus><Raster>\n0 ranges, 0 tiletbls, filesize 36\n"
       "Total: 0 tiles: png 0, jpg 0, empty 0, unknown 0\n"},
      {"log file",
       [](const TempDir& d) { single(d, mixedmap()); },
       {"m.gemf", "-l", "-p"},
       "",
       0,
       "",
       "m_@.txt",
       commandline({"m.gemf", "-l", "-p"}) + MIXED_REPORT},
      {"log file, final wait on the console",
       [](const TempDir& d) { single(d, mixedmap()); },
       {"m.gemf", "-lother"},
       "\n",
       0,
       "Press enter\n",
       "m_@.txt",
       commandline({"m.gemf", "-lother"}) + MIXED_REPORT},
      {"quiet",
       [](const TempDir& d) { single(d, mixedmap()); },
       {"m.gemf", "-l-"},
       "",
       0,
       "Press enter\n",
       "",
       "",
       "m_@.txt"},
      {"a tile past the end of the files",
       [=](const TempDir& d) { single(d, pastend); },
       {"m.gemf", "-p"},
       "",
       3,
       "provider TestProvider\n"
       "3 ranges, 7 tiletbls, filesize 360\n"
       "     3,     1,     2,     4,     4,     2,     112, PNG  1,JPG  1,mt  0\n"
       "     4,     0,     1,     0,     1,     4,     136,"
       "\nUnknown tile:size 1e at 132:ff d8 ff e1 00 10 "
       "readblob, file m too short, requested 356+14\n. Press enter"},
      {"bad header",
       [=](const TempDir& d) { single(d, bad3); },
       {"m.gemf", "-p", "-l-"},
       "",
       2,
       "Bad Gemf header\nPress enter\n"},
      {"bad header with a log file",
       [=](const TempDir& d) { single(d, bad3); },
       {"m.gemf", "-l", "-p"},
       "",
       2,
       "Bad Gemf header\nPress enter\n",
       "m_@.txt",
       commandline({"m.gemf", "-l", "-p"})},
      {"source count beyond the file",
       [=](const TempDir& d) { single(d, liar); },
       {"m.gemf", "-p", "-l-"},
       "",
       2,
       "Bad Gemf header\nPress enter\n"},
      {"too short to hold a header",
       [](const TempDir& d) { single(d, Bytes(15, 0)); },
       {"m.gemf"},
       "",
       2,
       "Bad Gemf header\nPress enter\n"},
      {"missing map",
       [](const TempDir&) {},
       {"absent.gemf", "-l", "-p"},
       "",
       1,
       "Cannot init blob files: absent\nPress enter\n",
       "",
       "",
       "absent_@.txt"},
      {"missing map, a dot only in a folder name",
       [](const TempDir&) {},
       {"sub.d/absent", "-l-"},
       "",
       1,
       "Cannot init blob files: sub.d/absent\nPress enter\n"},
      {"map name that does not fit",
       [](const TempDir&) {},
       {std::string(395, 'n') + ".gemf", "-l"},
       "",
       1,
       "Cannot init blob files: " + std::string(395, 'n') + " (name too long)\nPress enter\n"},
      {"no map",
       [](const TempDir&) {},
       {},
       "",
       1,
       "Usage \n" + PROGRAM +
           " map.gemf [-switches]\n"
           "Displays info about GEMF map\n"
           "-l writes information about conversion to mapname_@.txt file.\n"
           "-l- runs quietly\n"
           "-p exit without pause.\n"
           "Mapsift beta.001 2011-10-07\n"
           "PS This program should be run in Win32 (or compatibility mode)!\n"
           "Press enter\n"},
  };
  return c;
}

TEST(Mapsift, WholeRuns) {
  for (const Case& c : cases()) {
    // Each case gets a new folder, so a log left by one run cannot satisfy or break the checks of
    // the next. The program runs inside it, which keeps changing paths out of the output.
    TempDir dir;
    c.make(dir);
    std::vector<std::string> args = {PROGRAM};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = runprogram(PROGRAM, args, c.input, dir.path);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    if (!c.logname.empty()) {
      EXPECT_EQ(readtext(dir / c.logname), c.logtext) << c.what;
    }
    if (!c.nofile.empty()) {
      EXPECT_FALSE(exists(dir / c.nofile)) << c.what;
    }
  }
}

TEST(Mapsift, NeverChangesTheMap) {
  TempDir dir;
  writesplit(dir / "m", buildgemf(fourtiles()), {216, 100});
  std::vector<Bytes> before = {readfile(dir / "m.gemf"), readfile(dir / "m.gemf-1"),
                               readfile(dir / "m.gemf-2")};
  // With -l the program also writes into the folder that holds the map, and the walk reads from
  // all three files, as each holds a tile.
  runprogram(PROGRAM, {PROGRAM, "m.gemf", "-l", "-p"}, "", dir.path);
  EXPECT_EQ(readfile(dir / "m.gemf"), before[0]);
  EXPECT_EQ(readfile(dir / "m.gemf-1"), before[1]);
  EXPECT_EQ(readfile(dir / "m.gemf-2"), before[2]);
}

// Maps written by other programs; the expected reports were worked out from their bytes by hand.
TEST(Mapsift, RealMaps) {
  struct Real {
    const char* file;
    std::string out;
  };
  // The seventh column does not depend on the provider's length: it is 48 with one range, and 112,
  // 124 and 148 for three ranges whose first two hold 1 and 2 tiles.
  const std::vector<Real> maps = {
      {"avnav_failed.gemf",
       "provider default\n"
       "1 ranges, 1 tiletbls, filesize 3289\n"
       "     0,     0,     0,     0,     0,     1,      48, PNG  1,JPG  0,mt  0\n"
       "Total: 1 tiles: png 1, jpg 0, empty 0, unknown 0\n"},
      {"fr_mapnik_12.gemf",
       "provider Mapnik\n"
       "3 ranges, 5 tiletbls, filesize 41189\n"
       "     0,     0,     0,     0,     0,     1,     112, PNG  1,JPG  0,mt  0\n"
       "     1,     0,     1,     0,     0,     2,     124, PNG  2,JPG  0,mt  0\n"
       "     2,     1,     2,     1,     1,     2,     148, PNG  2,JPG  0,mt  0\n"
       "Total: 5 tiles: png 5, jpg 0, empty 0, unknown 0\n"},
      {"testzoom4.gemf",
       "provider cb-enrl\n"
       "1 ranges, 12 tiletbls, filesize 119341\n"
       "     4,     2,     5,     5,     7,    12,      48, PNG 12,JPG  0,mt  0\n"
       "Total: 12 tiles: png 12, jpg 0, empty 0, unknown 0\n"},
  };
  for (const Real& m : maps) {
    std::string path = std::string(REAL_FIXTURES) + "/" + m.file;
    RunResult r = runprogram(PROGRAM, {PROGRAM, path, "-p"});
    EXPECT_EQ(r.status, 0) << m.file;
    EXPECT_EQ(r.out, m.out) << m.file;
    // The same totals as an independent reading of the file.
    ParsedMap p = parsegemf(path.substr(0, path.size() - 5));
    size_t tiles = 0;
    for (const auto& e : p.entries) tiles += e.size();
    // Only the start of the total line is compared. The png figure is set against the size of
    // firsttile, which fits here because each tile of these maps is a PNG.
    EXPECT_NE(r.out.find("Total: " + std::to_string(tiles) + " tiles: png " +
                         std::to_string(p.firsttile.size())),
              std::string::npos)
        << m.file;
  }
}

}  // namespace
