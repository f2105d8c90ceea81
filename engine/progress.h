// How long work tells its progress: the engine reports items and bytes done against the totals it
// planned; the program decides how (a bar on a terminal, nothing otherwise).
#pragma once

#include <cstdint>
#include <string_view>

namespace gemftools {

class Progress {
 public:
  virtual ~Progress() = default;
  // A stage begins: what it does ("copying tiles") and its totals (0 where unknown).
  virtual void begin(std::string_view stage, uint64_t items, uint64_t bytes) = 0;
  // Work done since the last call. May be called from several threads at once.
  virtual void advance(uint64_t items, uint64_t bytes) = 0;
  // The stage is over (successfully or not).
  virtual void end() = 0;
};

// Progress that shows nothing.
class NoProgress final : public Progress {
 public:
  void begin(std::string_view, uint64_t, uint64_t) override {}
  void advance(uint64_t, uint64_t) override {}
  void end() override {}
};

}  // namespace gemftools
