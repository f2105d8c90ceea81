// The JSON texts of Mapview's descriptions: strings escaped so that they stay valid JSON and safe
// inside the page.
#include "mapview/mapjson.h"

#include <gtest/gtest.h>

#include <string>

using namespace gemftools;

namespace {

TEST(MapviewJson, StringsAreEscapedAndKeptValid) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\n\x01", "\"tab\\u0009nl\\u000a\\u0001\""},
      {"</script>&", "\"\\u003c/script\\u003e\\u0026\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x97\xba",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x97\xba\""},
      {"bad \xff\xfe end", "\"bad \\ufffd\\ufffd end\""},
      {"cut \xe2\x82", "\"cut \\ufffd\\ufffd\""},
      {"overlong \xc0\xaf", "\"overlong \\ufffd\\ufffd\""},
      {"surrogate \xed\xa0\x80", "\"surrogate \\ufffd\\ufffd\\ufffd\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonstring(c.in), c.out) << c.in;
}

}  // namespace
