// The text that "Mapmeld --help" prints: the synopsis and every switch, as the manual page gives
// them.
#pragma once

#include <string_view>

namespace gemftools {

std::string_view mapmeldhelp();

}  // namespace gemftools
