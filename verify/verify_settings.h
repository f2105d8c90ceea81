// What `gemf verify` is asked to do.
#pragma once

#include <cstdint>

namespace gemftools {

struct VerifySettings {
  bool decode = false;   // decode every image
  bool full = false;     // databases: SQLite's integrity_check instead of quick_check
  uint32_t limit = 10;   // findings shown per kind
  uint32_t threads = 0;  // 0: one per core
};

}  // namespace gemftools
