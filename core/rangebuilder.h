// The range builder: rebuilds the ranges of one map so that large empty areas are cut out.
#pragma once

#include <cstdint>

#include "core/gemf_layout.h"

// Builds the ZoomRangeTable of a header (a MapHeader, or a tile database grid in the same layout):
// ranges of zooms 0..19 in zoom order, each record's offs counted from the table's first byte,
// the index area allocated but not filled. Returns an empty table after a failure whose message
// has been printed.
ZoomRangeTable makeranges(const MapHeader& hdr, int32_t rounds, int32_t density);
