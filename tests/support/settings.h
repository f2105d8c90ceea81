// Test helpers for code that runs inside the test process: a capture of the log stream, and the
// settings reset to their start-up values.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "core/options.h"

using namespace gemftools;

// Redirects the log to a temporary file for the life of the object; given a dump level, also sets
// that level for the same time.
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()), saved_(logfile) { logfile = file_; }
  explicit LogCapture(int32_t dumplevel) : LogCapture() {
    saveddump_ = options.dumplevel;
    options.dumplevel = dumplevel;
  }
  ~LogCapture() {
    logfile = saved_;
    if (saveddump_) options.dumplevel = *saveddump_;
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

 private:
  FILE* file_;
  FILE* saved_;
  std::optional<int32_t> saveddump_;
};

// The settings as Mapmeld starts with them (rounds 5, density 8, nothing left out, log on stdout).
inline void resetoptions() {
  const char* argv[] = {"Mapmeld", "map"};
  parseswitches(2, argv);
}
