// The combiner's inputs: the temporary map of every converted input, opened for reading, and its
// header. Input numbers count only the inputs that were converted and opened, in command-line order.
#pragma once

#include <cstdint>

#include "core/blobset.h"
#include "core/gemf_layout.h"

inline constexpr int MAX_INPUTS = 10;

extern int32_t ninputs;
extern BlobSet insets[MAX_INPUTS];
extern MapHeader inhdrs[MAX_INPUTS];
