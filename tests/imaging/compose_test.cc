// Tiles made from tiles (imaging/compose): blending against Pillow's alpha_composite of the same
// tiles, and overview parents against the average of their children computed in imagefixtures.py.
#include "imaging/compose.h"

#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tests/imaging/pillow.h"
#include "tests/support/testsupport.h"

using namespace gemftools;

namespace {

// Pillow makes the tiles and the expected composites in one run, blendtiles makes ours, and a
// second Pillow run decodes ours to raw pixels, so neither the blending nor the PNG written is
// judged by our own decoder.
TEST(Blend, TilesWithTransparencyMatchPillowsComposite) {
  // Upper tiles with transparency in each format and colour type, over lower tiles of each kind.
  const std::pair<std::string, std::string> pairs[] = {
      {"over_rgba.png", "under_rgba.png"},  {"over_rgba.png", "under_rgb.jpg"},
      {"over_p.png", "under_rgb.png"},      {"over_la.png", "under_rgba.webp"},
      {"over_rgba.webp", "under_rgba.png"}, {"over_rgba.webp", "under_rgb.jpg"},
  };
  TempDir dir;
  std::vector<std::string> args = {"blend", dir.path, "1"};
  // The script takes each pair as "over:under" and leaves both tiles in the folder, with the
  // expected pixels in "over+under.rgba".
  for (const auto& [over, under] : pairs) args.push_back(over + ":" + under);
  pillow(args);
  std::vector<std::string> outputs;
  for (const auto& [over, under] : pairs) {
    SCOPED_TRACE(over + " over " + under);
    // An opaque upper tile is returned as it is, without blending, so this precondition keeps the
    // case from testing nothing.
    ASSERT_FALSE(isopaque(readfile(dir / over)));
    ImageResult<BlendOutcome> r = blendtiles(readfile(dir / over), readfile(dir / under), {});
    // The message after << is evaluated on failure alone, so std::get<ImageError> does not throw
    // when the result holds an outcome.
    ASSERT_TRUE(std::holds_alternative<BlendOutcome>(r)) << std::get<ImageError>(r).message;
    const BlendOutcome& out = std::get<BlendOutcome>(r);
    EXPECT_TRUE(out.blended);
    // Default settings give PNG, even where both inputs are in other formats.
    EXPECT_EQ(formatof(out.bytes), ImageFormat::png);
    // The prefix keeps our files apart from the expected ones: decoding adds ".rgba", and without
    // "made_" the result would overwrite the composite it is compared with.
    outputs.push_back(dir / ("made_" + over + "+" + under));
    writefile(outputs.back(), out.bytes);
  }
  // Pillow decodes what was made.
  std::vector<std::string> raw = {"raw"};
  raw.insert(raw.end(), outputs.begin(), outputs.end());
  pillow(raw);
  // outputs[i] belongs to pairs[i], since the loop above adds one output per pair and a failed
  // ASSERT there leaves the test.
  for (size_t i = 0; i < outputs.size(); i++) {
    SCOPED_TRACE(outputs[i]);
    const std::string expected = dir / (pairs[i].first + "+" + pairs[i].second + ".rgba");
    // One step per channel is allowed for rounding.
    PixelDifference d = comparepixels(readraw(outputs[i] + ".rgba"), readraw(expected), 1);
    EXPECT_LE(d.largest, 1) << d.firstover;
  }
}

TEST(Blend, OpaqueOrUndecodableUpperTilesReplaceTheLowerOne) {
  TempDir dir;
  pillow({"blend", dir.path, "2", "over_rgb.png:under_rgba.png", "over_rgb.jpg:under_rgba.png",
          "over_rgb.webp:under_rgba.png", "over_rgba255.png:under_rgba.png",
          "over_rgba255.webp:under_rgba.png"});
  Bytes under = readfile(dir / "under_rgba.png");
  const Bytes alltext = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  // The upper tile must come back byte for byte, not re-encoded. The text shows that an upper tile
  // that cannot be decoded counts as a replacement too, not as an error.
  for (const Bytes& upper : {readfile(dir / "over_rgb.png"), readfile(dir / "over_rgb.jpg"),
                             readfile(dir / "over_rgb.webp"), readfile(dir / "over_rgba255.png"),
                             readfile(dir / "over_rgba255.webp"), alltext}) {
    ImageResult<BlendOutcome> r = blendtiles(upper, under, {});
    ASSERT_TRUE(std::holds_alternative<BlendOutcome>(r)) << std::get<ImageError>(r).message;
    EXPECT_FALSE(std::get<BlendOutcome>(r).blended);
    EXPECT_EQ(std::get<BlendOutcome>(r).bytes, upper);
  }
}

TEST(Blend, TheOutputFormatIsTheOneAskedFor) {
  TempDir dir;
  pillow({"blend", dir.path, "3", "over_rgba.png:under_rgba.png"});
  const std::string expected = dir / "over_rgba.png+under_rgba.png.rgba";
  // The last setting asks for lossless WebP, so the tolerance can stay at 1 as for PNG; a lossy
  // tile would need more.
  ImageResult<BlendOutcome> r =
      blendtiles(readfile(dir / "over_rgba.png"), readfile(dir / "under_rgba.png"),
                 {ImageFormat::webp, 85, true});
  ASSERT_TRUE(std::holds_alternative<BlendOutcome>(r)) << std::get<ImageError>(r).message;
  const Bytes& out = std::get<BlendOutcome>(r).bytes;
  EXPECT_EQ(formatof(out), ImageFormat::webp);
  writefile(dir / "made.webp", out);
  PixelDifference d = comparepixels(pillowpixels(dir / "made.webp"), readraw(expected), 1);
  EXPECT_LE(d.largest, 1) << d.firstover;
}

TEST(Blend, TilesOfDifferentSizesOrUndecodableLowerTilesAreErrors) {
  TempDir dir;
  pillow({"blend", dir.path, "4", "over_rgba.png:under_rgba.png"});
  Bytes over = readfile(dir / "over_rgba.png");
  Image small;
  small.width = small.height = 128;
  small.rgba.assign(size_t{128} * 128 * 4, 200);
  // A valid PNG, so that its size is the reason for the refusal and not its contents.
  Bytes smallpng = std::get<Bytes>(encodeimage(small, {}));
  // Half of a good tile still starts with a PNG signature, so the damage shows up during decoding
  // and not when the format is recognised.
  const Bytes cutunder = [&] {
    Bytes b = readfile(dir / "under_rgba.png");
    b.resize(b.size() / 2);
    return b;
  }();
  // The upper tile has transparency, so the lower one is needed: an unreadable or empty one is an
  // error, with no fallback to the upper tile alone.
  for (const Bytes& under : {smallpng, cutunder, Bytes{}}) {
    ImageResult<BlendOutcome> r = blendtiles(over, under, {});
    ASSERT_TRUE(std::holds_alternative<ImageError>(r));
  }
}

// The children of imagefixtures.py's overview case, empty where one is missing.
std::array<Bytes, 4> children(const TempDir& dir, const std::string& ext, int missing) {
  std::array<Bytes, 4> c;
  // With missing at -1 no index matches and all four files are read; a skipped entry stays an
  // empty Bytes, which stands for a missing child.
  for (int i = 0; i < 4; i++)
    if (i != missing) c[static_cast<size_t>(i)] = readfile(dir / printed("c%d.%s", i, ext.c_str()));
  return c;
}

TEST(Overview, ParentsAreTheAverageOfTheirChildrenInTheirFormat) {
  struct Case {
    const char* ext;
    ImageFormat format;
    int missing;    // the child left out, -1 for none
    int tolerance;  // per channel
  };
  // The tolerance follows the format: 0 for the rgb.png children, 1 for the other PNG and the WebP
  // ones, 2 for JPEG, whose parent is compressed with loss again.
  const Case cases[] = {
      {"png", ImageFormat::png, -1, 1},     {"png", ImageFormat::png, 2, 1},
      {"rgb.png", ImageFormat::png, -1, 0}, {"rgb.png", ImageFormat::png, 3, 0},
      {"webp", ImageFormat::webp, 0, 1},    {"jpg", ImageFormat::jpeg, -1, 2},
      {"jpg", ImageFormat::jpeg, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(printed("%s without child %d", c.ext, c.missing));
    TempDir dir;
    // The script gets the missing child's number as well, so that its expected parent leaves out
    // the same one.
    pillow({"overview", dir.path, "5", c.ext, std::to_string(c.missing)});
    std::array<Bytes, 4> bytes = children(dir, c.ext, c.missing);
    std::array<std::span<const uint8_t>, 4> spans;
    // The spans only view the data in bytes, which must therefore outlive the call below.
    for (size_t i = 0; i < 4; i++) spans[i] = bytes[i];
    ImageResult<Bytes> parent = overviewtile(spans, 90);
    ASSERT_TRUE(std::holds_alternative<Bytes>(parent)) << std::get<ImageError>(parent).message;
    EXPECT_EQ(formatof(std::get<Bytes>(parent)), c.format);
    writefile(dir / "made", std::get<Bytes>(parent));
    PixelDifference d =
        comparepixels(pillowpixels(dir / "made"), readraw(dir / "parent.rgba"), c.tolerance);
    EXPECT_LE(d.largest, c.tolerance) << d.firstover;
    // The mean catches a shift of the whole tile that the largest difference lets through: a JPEG
    // parent off by 2 in every channel passes the check above but has a mean of 2.
    EXPECT_LT(d.mean, 1.0);
  }
}

TEST(TileMaker, OneMakerUsedTileAfterTileMakesWhatAFreshOneMakes) {
  // A thread's maker keeps its decoded images, buffers and codecs from tile to tile: a tile that
  // follows one of another format, size, opacity or set of children must come out as it would
  // from a maker of its own.
  TempDir dir;
  pillow({"overview", dir.path, "6", "png", "-1"});
  // The JPEG children get a folder of their own, apart from the PNG run's files. children() reads
  // them into memory, so nothing needs that folder once the lambda returns.
  const std::array<Bytes, 4> png = children(dir, "png", -1), jpeg = [&] {
    TempDir j;
    pillow({"overview", j.path, "7", "jpg", "-1"});
    return children(j, "jpg", -1);
  }();
  pillow({"blend", dir.path, "8", "over_rgba.png:under_rgb.jpg"});
  const Bytes over = readfile(dir / "over_rgba.png"), under = readfile(dir / "under_rgb.jpg");
  Image small;
  small.width = small.height = 64;
  small.rgba.assign(size_t{64} * 64 * 4, 90);
  const Bytes smallpng = std::get<Bytes>(encodeimage(small, {}));
  using Children = std::array<std::span<const uint8_t>, 4>;
  // Neighbouring steps differ in what a maker could wrongly keep: step 1 drops a child, step 2
  // changes format, step 3 shrinks the tiles to 64 pixels, step 4 goes back to JPEG. Step 5
  // repeats step 0 after all of these. An empty span is a missing child.
  const Children steps[] = {
      {png[0], png[1], png[2], png[3]},         {png[0], png[1], {}, png[3]},
      {jpeg[0], jpeg[1], jpeg[2], jpeg[3]},     {smallpng, {}, smallpng, smallpng},
      {jpeg[0], {}, jpeg[2], jpeg[3]},          {png[0], png[1], png[2], png[3]},
      {smallpng, smallpng, smallpng, smallpng},
  };
  // The maker and both outputs live outside the loop on purpose: declared inside, they would start
  // fresh at each step and no leftover state could show.
  TileMaker maker;
  Bytes made;
  BlendOutcome blended;
  for (size_t i = 0; i < std::size(steps); i++) {
    SCOPED_TRACE(printed("step %zu", i));
    ImageResult<Bytes> fresh = overviewtile(steps[i], 80);
    ASSERT_TRUE(std::holds_alternative<Bytes>(fresh));
    ASSERT_TRUE(maker.overview(steps[i], 80, made));
    // Equal bytes are asked for, not close pixels, so a setting left over in a codec is noticed
    // even if the picture looks the same.
    EXPECT_EQ(made, std::get<Bytes>(fresh));
    // A blend between the overviews, over a lower tile of another format.
    ASSERT_TRUE(maker.blend(over, under, {}, blended));
    EXPECT_TRUE(blended.blended);
    // The same blend is repeated after each overview, so its result must not depend on the step
    // before it.
    EXPECT_EQ(blended.bytes, std::get<BlendOutcome>(blendtiles(over, under, {})).bytes);
  }
}

TEST(Overview, ChildrenThatCannotMakeAParentAreErrors) {
  Image even, odd, other;
  even.width = even.height = 8;
  even.rgba.assign(8 * 8 * 4, 255);
  odd.width = odd.height = 7;
  odd.rgba.assign(7 * 7 * 4, 255);
  other.width = other.height = 16;
  other.rgba.assign(16 * 16 * 4, 255);
  // No child at all gives no size for a parent, a side of 7 cannot be halved into whole pixels,
  // and children of 8 and 16 pixels do not fit one parent.
  const std::array<const Image*, 4> cases[] = {
      {nullptr, nullptr, nullptr, nullptr},
      {&odd, nullptr, nullptr, nullptr},
      {&even, nullptr, &other, nullptr},
  };
  for (const auto& c : cases) EXPECT_TRUE(std::holds_alternative<ImageError>(overviewimage(c)));
  Bytes png = std::get<Bytes>(encodeimage(even, {}));
  const Bytes text = {'t', 'e', 'x', 't'};
  using Children = std::array<std::span<const uint8_t>, 4>;
  // Bytes that cannot be decoded are not treated as a missing child: one bad child fails the
  // parent although another is readable. The empty spans beside it are allowed.
  EXPECT_TRUE(std::holds_alternative<ImageError>(overviewtile(Children{png, text, {}, {}}, 90)));
  // Four empty spans are the encoded counterpart of the four null pointers above.
  EXPECT_TRUE(std::holds_alternative<ImageError>(overviewtile(Children{}, 90)));
}

}  // namespace
