// The log of one run: where its report lines go and how much of the dump it writes.
//
// The sink is standard output (the start), a log file opened by -l, which the Log owns and closes,
// or none (-l-): lines written while there is no sink are discarded. The dump level (-d) says which
// of the detail lines the units write. The run owns its Log and hands it to the units that write to
// it; the Log prints through the run's Console, so that a progress line is erased first.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "core/run/console.h"

namespace gemftools {

class Log {
 public:
  // A log on standard output at dump level 0.
  explicit Log(Console& console) : console_(&console) {}

  // Writes to the sink when there is one.
  void printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void vprintf(const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));

  int32_t dumplevel() const { return dumplevel_; }
  void setdumplevel(int32_t level) { dumplevel_ = level; }

  Console& console() const { return *console_; }

  // The sink: standard output, none, a file the Log then owns (closing a file owned before), or a
  // stream of the caller's that the Log only writes to (a test's capture).
  void tostdout();
  void quiet();
  void own(FILE* file);
  void borrow(FILE* file);
  FILE* sink() const { return sink_; }

  // The end of a run's reports: flushes standard output and closes the log file. False when either
  // lost a line (a write, flush or close failed: a full disk, a closed pipe), which it says on
  // standard error. The log has no sink afterwards.
  bool closereports();

 private:
  struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
  };

  Console* console_;
  FILE* sink_ = stdout;
  std::unique_ptr<FILE, FileCloser> owned_;
  int32_t dumplevel_ = 0;
};

}  // namespace gemftools
