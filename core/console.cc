/*
 * Keeps a progress line on standard error from mixing with other output. One static record holds
 * the state: progressbegin arms it, progressstep redraws through draw, and shown tells
 * consolebeforeoutput whether there is a line to erase. Without a terminal active stays false, so
 * each step returns at once.
 */
#include "core/console.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace gemftools {

namespace {

struct Progress {
  bool enabled = false;  // standard error is a terminal
  bool checked = false;
  bool shown = false;
  bool active = false;
  const char* label = "";
  uint64_t total = 0;
  double start = 0;
  double lastdraw = 0;
};
Progress progress;

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void draw(uint64_t done) {
  double t = now();
  double elapsed = t - progress.start;
  double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  char left[32] = "?";
  // total >= done keeps the unsigned subtraction from wrapping. With 100 of 1000 done in 10 s the
  // rate is 10, so 90 s remain and left reads 1:30.
  if (rate > 0 && progress.total >= done) {
    auto secs = static_cast<unsigned long long>(static_cast<double>(progress.total - done) / rate);
    std::snprintf(left, sizeof left, "%llu:%02llu", secs / 60, secs % 60);
  }
  // Buffered standard output goes out first, so that it cannot land on the progress line later.
  std::fflush(stdout);
  std::fprintf(stderr, "\r\033[K%s: %llu of %llu tiles, %.0f tiles/s, %s left", progress.label,
               static_cast<unsigned long long>(done),
               static_cast<unsigned long long>(progress.total), rate, left);
  std::fflush(stderr);
  progress.shown = true;
  progress.lastdraw = t;
}

}  // namespace

void conprintf(const char* fmt, ...) {
  consolebeforeoutput();
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
}

void consolebeforeoutput() {
  if (!progress.shown) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  progress.shown = false;
}

void progressbegin(const char* label, uint64_t total) {
  if (!progress.checked) {
    progress.enabled = isatty(STDERR_FILENO) == 1;
    progress.checked = true;
  }
  progress.active = progress.enabled;
  if (!progress.active) return;
  progress.label = label;
  progress.total = total;
  progress.start = now();
  // Counting from the start holds the first draw back by a quarter second, so a very short phase
  // shows nothing.
  progress.lastdraw = progress.start;
}

void progressstep(uint64_t done) {
  if (!progress.active) return;
  // Looking at the clock costs a few nanoseconds; redrawing happens at most four times a second.
  if ((done & 63) != 0 && done != progress.total) return;
  double t = now();
  if (t - progress.lastdraw < 0.25) return;
  draw(done);
}

void progressend() {
  consolebeforeoutput();
  progress.active = false;
}

}  // namespace gemftools
