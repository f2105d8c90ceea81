// Strict decimal numbers, for the parts of a URL and the values of switches.
//
// A number is one or more ASCII digits and nothing else: no sign, no blank, no leading zero (except
// "0" itself), no more than fits the result. Anything else is refused, so that "-1", "+1", "1e3",
// " 1", "0x10" and a number of 30 digits never reach the code that uses the value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace gemftools {

std::optional<uint32_t> parseu32(std::string_view text);

}  // namespace gemftools
