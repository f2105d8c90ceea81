// The progress bar of `gemf` on standard error: the stage, a bar, items and bytes done against
// their totals, the rate and the time left. Drawn only on a terminal and never with --quiet.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/progress.h"

namespace gemftools {

struct ProgressCounts {
  uint64_t items = 0;
  uint64_t totalitems = 0;  // 0: unknown
  uint64_t bytes = 0;
  uint64_t totalbytes = 0;  // 0: unknown
  double seconds = 0;       // since the stage began
};

// One line of the bar, at most width columns: "copying tiles [#####     ]  45% 1,234/2,700 tiles
// 12.3 MB/27.0 MB 5.1 MB/s 0:03 left". The rate and the time left appear once a quarter of a
// second has passed; the time left needs a total.
std::string formatprogress(std::string_view stage, const ProgressCounts& counts, size_t width);

// "1.5 kB", "12.3 MB", "2.0 GB": sizes as a person reads them (powers of 1000).
std::string humanbytes(double bytes);

class TerminalProgress final : public Progress {
 public:
  // Draws on out when enabled; otherwise every call does nothing.
  TerminalProgress(FILE* out, bool enabled);
  ~TerminalProgress() override;
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;

  void begin(std::string_view stage, uint64_t items, uint64_t bytes) override;
  void advance(uint64_t items, uint64_t bytes) override;
  void end() override;

 private:
  void draw(bool force);
  double now() const;

  FILE* out_;
  bool enabled_;
  std::mutex drawing_;  // held while a line is drawn; advance() skips the draw when it is taken
  std::string stage_;
  uint64_t totalitems_ = 0;
  uint64_t totalbytes_ = 0;
  std::atomic<uint64_t> items_{0};
  std::atomic<uint64_t> bytes_{0};
  double start_ = 0;
  std::atomic<double> lastdraw_{0};
  bool shown_ = false;
};

// The progress of a run on out (standard error): a bar when out is a terminal and quiet is not
// set; otherwise one that draws nothing.
std::unique_ptr<Progress> makeprogress(FILE* out, bool quiet);

}  // namespace gemftools
