// The result of converting one input map for the combiner: a GEMF map re-ranged into its
// temporary map, or a tile database converted into a map beside it.
//
// The combiner's log prints the number of a failed conversion ("Failed to created %s, result %d"),
// so each value is fixed here once; the converters share the values whose meaning they share.
#pragma once

#include <cstdint>

namespace gemftools {

enum class ConvertResult : int32_t {
  done = 0,
  // The input or its output cannot be opened or made: no such input, an output that cannot be
  // created or would replace the input, or a tile database name that does not fit the 400-byte
  // buffers.
  refused = 1,
  database_unopened = 2,  // the tile database cannot be opened
  // The input cannot be read as a map: a GEMF header that was refused, or a tile database whose
  // tile scan failed or one of whose tiles could not be read.
  unreadable = 3,
  no_ranges = 4,       // the range builder failed
  header_too_big = 5,  // the header would reach the split limit
  no_memory = 6,       // no memory for the header image or the input header's tile lookup
  name_too_long = 7,   // a GEMF input's name or provider does not fit the 400-byte buffers
  failed = 8,          // a failure that ends the run: the fault handed back tells which
};

// The number the log prints for r.
constexpr int32_t resultnumber(ConvertResult r) { return static_cast<int32_t>(r); }

}  // namespace gemftools
