// The combiner driver's own helpers; its whole runs are tested end to end in mapmeld_test.cc.
#include "combiner/driver.h"

#include <gtest/gtest.h>

using namespace gemftools;

namespace {

TEST(IsGemfName, ExtensionBeginsWithGemfInAnyCase) {
  struct Case {
    const char* name;
    bool gemf;
  } cases[] = {{"city.gemf", true},       {"city.GEMF", true},        {"city.GeMf", true},
               {"city.gemfs", true},      {"a.b.gemf", true},         {"city.sqlitedb", false},
               {"city", false},           {"city.gem", false},        {"city.gemf.db", false},
               {"maps.gemf/city", false}, {"maps.d/city.gemf", true}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(isgemfname(c.name), c.gemf) << c.name;
}

}  // namespace
