// The combiner's inputs: the temporary map of every converted input, read through the files the
// conversion wrote, and its header. Input numbers count only the inputs that were converted and
// opened, in command-line order. A run owns its inputs (runmapmeld) and hands them to the units
// that read them.
#pragma once

#include <cstdint>

#include "core/files/split_reader.h"
#include "core/format/gemf_layout.h"

namespace gemftools {

inline constexpr int MAX_INPUTS = 10;

struct CombineInputs {
  int32_t ninputs = 0;
  SplitReader insets[MAX_INPUTS];
  MapHeader inhdrs[MAX_INPUTS];
};

}  // namespace gemftools
