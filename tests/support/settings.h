// Test helpers for code that runs inside the test process: a log whose lines are captured, and the
// settings a run starts with.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/run/console.h"
#include "core/run/log.h"
#include "core/run/options.h"

using namespace gemftools;

// A log writing to a temporary file, for the units under test to be handed (the capture stands for
// its log where a Log& is taken); given a dump level, the log has it. Given a log of the test's own
// (on standard output or quiet), the capture takes that log's lines instead for its lifetime.
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()), log_(console_), target_(&log_) { log_.borrow(file_); }
  explicit LogCapture(int32_t dumplevel) : LogCapture() { log_.setdumplevel(dumplevel); }
  explicit LogCapture(Log& target)
      : file_(std::tmpfile()),
        log_(console_),
        target_(&target),
        savedsink_(target.sink()),
        saveddump_(target.dumplevel()) {
    target.borrow(file_);
  }
  ~LogCapture() {
    if (target_ != &log_) {
      if (savedsink_ == stdout) {
        target_->tostdout();
      } else {
        target_->borrow(savedsink_);
      }
      target_->setdumplevel(saveddump_);
    }
    log_.quiet();
    if (file_ != nullptr) std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() {
    std::fflush(file_);
    std::string all;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) all.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return all;
  }

  // The text so far, which the capture then forgets.
  std::string take() {
    std::string all = text();
    std::rewind(file_);
    if (ftruncate(fileno(file_), 0) != 0) all += "(the log capture could not be emptied)";
    return all;
  }

  Log& log() { return *target_; }
  operator Log&() { return *target_; }  // NOLINT: a capture is handed where a log is taken
  Console& console() { return target_->console(); }

 private:
  FILE* file_;
  Console console_;
  Log log_;
  Log* target_;
  FILE* savedsink_ = nullptr;
  int32_t saveddump_ = 0;
};

// The settings, console and log of a run inside a test, as a program's driver owns them. They
// start as Mapmeld starts without switches (rounds 5, density 8, nothing left out, log on stdout).
struct TestRun {
  Console console;
  Log log{console};
  ToolOptions options = defaultoptions();

  // Applies the switches as the programs do; argv[0] is the program.
  int32_t parse(int argc, const char* const* argv) {
    return static_cast<int32_t>(parseswitches(argc, argv, options, log).size());
  }
  // Back to the start: the settings of a run without switches (a log file opened is closed).
  void reset() {
    const char* argv[] = {"Mapmeld", "map"};
    parse(2, argv);
  }
};
