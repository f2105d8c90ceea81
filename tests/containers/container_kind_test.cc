/*
 * Checks the two ways a container kind is chosen: from a format name, matched as a whole string
 * but in either letter case, and from an output path, where the ending, a final slash or what is
 * on disk decides.
 */
#include "containers/container_kind.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/testsupport.h"

using namespace gemftools;

TEST(ContainerKind, NamesAndFormatsRoundTrip) {
  // The list is written out by hand, so a new kind is tested only once it is added here.
  for (ContainerKind k : {ContainerKind::gemf, ContainerKind::mbtiles, ContainerKind::sqlitedb,
                          ContainerKind::pmtiles, ContainerKind::folder}) {
    EXPECT_EQ(containerfromformat(containername(k)), k) << containername(k);
  }
  EXPECT_EQ(containerfromformat("PMTiles"), ContainerKind::pmtiles);
  for (const char* bad : {"", "mbtile", "folders", "sqlite", "gemf "}) {
    EXPECT_EQ(containerfromformat(bad), std::nullopt) << bad;
  }
}

TEST(ContainerKind, OutputNames) {
  // A path without a known ending depends on the disk: an existing directory counts as a folder
  // and a plain file as nothing, so both are made first.
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "tiles").c_str(), 0777), 0);
  writetext(dir / "plain", "x");
  struct Case {
    std::string path;
    std::optional<ContainerKind> kind;
  } cases[] = {
      {"a.gemf", ContainerKind::gemf},
      {"dir/A.GEMF", ContainerKind::gemf},
      {"x.mbtiles", ContainerKind::mbtiles},
      {"x.MBTiles", ContainerKind::mbtiles},
      {"x.sqlitedb", ContainerKind::sqlitedb},
      {"x.pmtiles", ContainerKind::pmtiles},
      {"out/", ContainerKind::folder},
      {"x.mbtiles/", ContainerKind::folder},
      {dir / "tiles", ContainerKind::folder},
      {dir / "plain", std::nullopt},
      {"x.png", std::nullopt},
      {"x.folder", std::nullopt},
      {"x.gemf-1", std::nullopt},
      {"some.dir/name", std::nullopt},
      {"gemf", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(containerfromname(c.path), c.kind) << c.path;
}
