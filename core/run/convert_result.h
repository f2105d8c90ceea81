// The result of converting one input map for the combiner: a GEMF map re-ranged into its
// temporary map, or a tile database converted into a map beside it.
//
// A conversion returns a ConvertOutcome: the name of the map it wrote, the reason it left the
// input out (a ConvertResult), or the fault that ends the run. The combiner's log prints the number
// of a failed conversion ("Failed to created %s, result %d"), so each reason's value is fixed here
// once; the converters share the values whose meaning they share.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "core/run/fault.h"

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

class ConvertOutcome {
 public:
  // The input is left out for this reason (neither done nor failed); its message has been shown.
  ConvertOutcome(ConvertResult why) : state_(why) {}  // NOLINT: a reason is an outcome
  // A failure that ends the run.
  ConvertOutcome(Fault fault) : state_(std::move(fault)) {}  // NOLINT: so is a fault
  // The map was written under this file name (its first file).
  static ConvertOutcome written(std::string mapfile) {
    return ConvertOutcome(Written{std::move(mapfile)});
  }

  bool written() const { return std::holds_alternative<Written>(state_); }
  // The first file of the map written; "" when none was.
  const std::string& map() const {
    static const std::string none;
    return written() ? std::get<Written>(state_).file : none;
  }
  // done, the reason the input was left out, or failed when the run ends.
  ConvertResult result() const {
    if (written()) return ConvertResult::done;
    if (std::holds_alternative<Fault>(state_)) return ConvertResult::failed;
    return std::get<ConvertResult>(state_);
  }
  // The failure that ends the run; a Fault that tests false when there is none.
  Fault fault() const {
    const Fault* f = std::get_if<Fault>(&state_);
    return f != nullptr ? *f : Fault{};
  }

 private:
  struct Written {
    std::string file;
  };
  explicit ConvertOutcome(Written w) : state_(std::move(w)) {}
  std::variant<ConvertResult, Written, Fault> state_;
};

}  // namespace gemftools
