// The checks a combiner run makes on its map arguments before converting them: the names it reads
// and writes for each, the output that would replace an input, the files a conversion may replace,
// and the maps left out before conversion.
#include "combiner/input_checks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/run/console.h"
#include "tests/support/testsupport.h"

using namespace gemftools;

namespace {

// Builds the bytes of a small valid map in which only the source names vary, so different verdicts
// on two such maps come from their sources alone.
Bytes mapwith(std::vector<std::string> sources) {
  GemfBuild b;
  b.sources = std::move(sources);
  // One range of a single position, zoom 3 with x and y both 0, which the one tile below fills.
  b.ranges = {{3, 0, 0, 0, 0}};
  b.tiles = tilearea(3, 0, 0, 0, 0, 1);
  return buildgemf(b);
}

TEST(InputChecks, NamesReadAndWrittenForAMapArgument) {
  TempDir dir;
  writefile(dir / "UP.GEMF", mapwith({"P"}));
  EXPECT_EQ(inputfile(dir / "m.gemf", true), dir / "m.gemf");
  EXPECT_EQ(inputfile(dir / "m.gemfs", true), dir / "m.gemf");
  EXPECT_EQ(inputfile(dir / "UP.GEMF", true), dir / "UP.GEMF");
  EXPECT_EQ(inputfile(dir / "d.sqlitedb", false), dir / "d.sqlitedb");
  // A GEMF input gets "@" added to its base, so its converted map m@.gemf cannot land on m.gemf
  // itself. A database has another extension and needs no mark: d.mbtiles gives d.
  EXPECT_EQ(convertedbase(dir / "m.gemf", true), dir / "m@");
  EXPECT_EQ(convertedbase(dir / "d.mbtiles", false), dir / "d");
  // Only the extension of the last path component is cut; the dot in the folder name a.b stays.
  EXPECT_EQ(convertedbase("a.b/c.sqlitedb", false), "a.b/c");
}

TEST(InputChecks, AnOutputThatWouldReplaceAnInputOrATemporaryMap) {
  TempDir dir;
  writefile(dir / "a.gemf", mapwith({"A"}));
  writetext(dir / "d.sqlitedb", "not read here");
  const std::vector<std::string> maps = {dir / "a.gemf", dir / "d.sqlitedb", dir / "gone.gemf"};
  const FileGuard guard = guardmaps(maps);
  // The result is the path that would be overwritten, and an empty string means there is no clash.
  EXPECT_EQ(earlyoutputclash(guard, maps, dir / "a.gemf"), dir / "a.gemf");
  EXPECT_EQ(earlyoutputclash(guard, maps, dir / "a@.gemf"), dir / "a@.gemf");  // a's temporary map
  // No d.gemf exists yet: the clash comes from the name the conversion would write, not from a
  // file on disk.
  EXPECT_EQ(earlyoutputclash(guard, maps, dir / "d.gemf"), dir / "d.gemf");    // d's converted map
  EXPECT_EQ(earlyoutputclash(guard, maps, dir / "gone@.gemf"), "");  // a missing map: no conversion
  EXPECT_EQ(earlyoutputclash(guard, maps, dir / "out.gemf"), "");
}

TEST(InputChecks, FilesAConversionMayReplace) {
  TempDir dir;
  writetext(dir / "empty", "");
  writetext(dir / "text", "a file that is no map at all, long enough to be read as one");
  writefile(dir / "locus", mapwith({"<Locus;Prov>city"}));
  writefile(dir / "relief", mapwith({"Relief"}));
  writefile(dir / "two", mapwith({"Relief", "Other"}));
  // Without a source, any map may be replaced, even one with two sources. With a source, the map
  // must have exactly that one: the flag true compares the whole name, false only the part after
  // "<...>". So "<Locus;Prov>city" matches "city" with false, while "Relie" does not match
  // "Relief", as a prefix is not enough. An empty file is replaceable even when a source is given.
  struct Case {
    std::string file;
    std::optional<ConvertedSource> source;
    bool replaceable;
  } cases[] = {
      {"empty", ConvertedSource{"city", false}, true},
      {"missing", std::nullopt, false},
      {"text", std::nullopt, false},
      {"relief", std::nullopt, true},
      {"two", std::nullopt, true},
      {"locus", ConvertedSource{"city", false}, true},
      {"locus", ConvertedSource{"town", false}, false},
      {"locus", ConvertedSource{"<Locus;Prov>city", true}, true},
      {"relief", ConvertedSource{"Relief", true}, true},
      {"relief", ConvertedSource{"Relie", true}, false},
      {"relief", ConvertedSource{"Relief", false}, false},  // a sqlitedb map name follows "<...>"
      {"two", ConvertedSource{"Relief", true}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replaceablemap(dir / c.file, c.source), c.replaceable)
        << c.file << " " << (c.source ? c.source->text : "(any source)");
  }
}

TEST(InputChecks, AMapNamedTwiceIsLeftOutWithItsMessage) {
  TempDir dir;
  writefile(dir / "a.gemf", mapwith({"A"}));
  // The second path spells the same file differently, so comparing the strings alone would not
  // find the repeat.
  const std::vector<std::string> maps = {dir / "a.gemf", dir.path + "/./a.gemf", dir / "gone.gemf"};
  const FileGuard guard = guardmaps(maps);
  Console console;
  // Capture spans all three calls, so the exact comparison at the end also proves that the first
  // and the missing map print nothing.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(leftoutbeforeconversion(console, maps, 0, guard));
  EXPECT_TRUE(leftoutbeforeconversion(console, maps, 1, guard));
  EXPECT_FALSE(leftoutbeforeconversion(console, maps, 2, guard));  // its converter reports it
  // The message repeats the path as it was given, with "/./" kept.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Map " + dir.path + "/./a.gemf left out: named twice\n");
}

}  // namespace
