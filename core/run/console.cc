/*
 * Writes messages to standard output and redraws one progress line in place on standard error,
 * with a shared flag telling whether that line must be erased before other output.
 */
#include "core/run/console.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace gemftools {

namespace {

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

void Console::draw(uint64_t done) {
  double t = now();
  double elapsed = t - start_;
  double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  char left[32] = "?";
  // The second test keeps the unsigned subtraction from wrapping. With 300 tiles left at 4 per
  // second, 75 seconds show as "1:15".
  if (rate > 0 && total_ >= done) {
    auto secs = static_cast<unsigned long long>(static_cast<double>(total_ - done) / rate);
    std::snprintf(left, sizeof left, "%llu:%02llu", secs / 60, secs % 60);
  }
  // Pushes out buffered messages first, so they cannot land on the progress line later.
  std::fflush(stdout);
  std::fprintf(stderr, "\r\033[K%s: %llu of %llu tiles, %.0f tiles/s, %s left", label_,
               static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_), rate,
               left);
  std::fflush(stderr);
  shown_ = true;
  lastdraw_ = t;
}

void Console::printf(const char* fmt, ...) {
  beforeoutput();
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
}

void Console::beforeoutput() {
  if (!shown_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  shown_ = false;
}

void Console::progressbegin(const char* label, uint64_t total) {
  if (!checked_) {
    enabled_ = isatty(STDERR_FILENO) == 1;
    checked_ = true;
  }
  active_ = enabled_;
  if (!active_) return;
  // Only the pointer is kept, so the label must outlive the phase.
  label_ = label;
  total_ = total;
  start_ = now();
  // Counts as a draw, so a phase shorter than a quarter second shows no line.
  lastdraw_ = start_;
}

void Console::steptimed(uint64_t done) {
  double t = now();
  if (t - lastdraw_ < 0.25) return;
  draw(done);
}

void Console::progressend() {
  beforeoutput();
  active_ = false;
}

}  // namespace gemftools
