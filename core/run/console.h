// The console of one run: messages on standard output and the progress line on standard error.
//
// Every message meant for standard output goes through Console::printf(), so that a progress line
// shown on a terminal's standard error is erased before anything else is written to the terminal.
// The run (a program's driver, or a test) owns its Console and hands it to the units that print.
#pragma once

#include <cstdint>

namespace gemftools {

class Console {
 public:
  void printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // Erases the progress line if one is shown. Called before any output on stdout or the log.
  void beforeoutput();

  // A one-line progress indicator on standard error, shown only when standard error is a terminal.
  // progressbegin() starts a phase with a label and a total; progressstep() reports work done
  // (cheap: it redraws at most a few times a second); progressend() erases the line.
  void progressbegin(const char* label, uint64_t total);
  void progressstep(uint64_t done) {
    if (!active_) return;
    // Looking at the clock costs a few nanoseconds; redrawing happens at most four times a second.
    if ((done & 63) != 0 && done != total_) return;
    steptimed(done);
  }
  void progressend();

 private:
  void steptimed(uint64_t done);
  void draw(uint64_t done);

  bool enabled_ = false;  // standard error is a terminal
  bool checked_ = false;
  bool shown_ = false;
  bool active_ = false;
  const char* label_ = "";
  uint64_t total_ = 0;
  double start_ = 0;
  double lastdraw_ = 0;
};

}  // namespace gemftools
