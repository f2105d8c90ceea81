/*
 * Shows how far a run has come on one terminal line that is rewritten in place. begin() stores the
 * stage and its totals and zeroes the counters; advance() adds to them and tries to draw; draw()
 * takes a snapshot and has formatprogress() turn it into text, and end() wipes the line. The
 * counters are atomic so that several threads can advance at once, while the drawing_ mutex guards
 * the stage, the totals and the output.
 */
#include "gemf/terminal_progress.h"

#include <unistd.h>

#include <chrono>
#include <cmath>

#include "gemf/number_text.h"

namespace gemftools {

namespace {

constexpr double REDRAW_SECONDS = 0.1;
constexpr double RATE_AFTER_SECONDS = 0.25;
constexpr size_t BAR_COLUMNS = 20;
// One column short of the usual 80: a line that wrapped could not be overwritten by going back to
// its start.
constexpr size_t LINE_WIDTH = 79;

std::string clock(double seconds) {
  // Rounded to whole seconds before the split, so 59.6 becomes 60 and prints 1:00 instead of 0:60.
  auto s = static_cast<uint64_t>(std::llround(seconds));
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60),
                  static_cast<unsigned long long>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  }
  return buf;
}

}  // namespace

std::string humanbytes(double bytes) {
  static const char* const units[] = {"B", "kB", "MB", "GB", "TB", "PB"};
  size_t u = 0;
  while (bytes >= 1000.0 && u + 1 < std::size(units)) {
    bytes /= 1000.0;
    u++;
  }
  char buf[32];
  if (u == 0) {
    std::snprintf(buf, sizeof buf, "%.0f B", bytes);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", bytes, units[u]);
  }
  return buf;
}

std::string formatprogress(std::string_view stage, const ProgressCounts& c, size_t width) {
  std::string line(stage);
  // The fraction done: by bytes where their total is known, else by items.
  double fraction = -1;
  if (c.totalbytes != 0) {
    fraction = static_cast<double>(c.bytes) / static_cast<double>(c.totalbytes);
  } else if (c.totalitems != 0) {
    fraction = static_cast<double>(c.items) / static_cast<double>(c.totalitems);
  }
  // Without this cap, counts past their total would make filled exceed BAR_COLUMNS, and the
  // unsigned subtraction below would wrap.
  if (fraction > 1) fraction = 1;
  if (fraction >= 0) {
    // Both casts cut off: 0.456 gives 9 of 20 marks and 45%, and 100% appears only when the total
    // is reached.
    auto filled = static_cast<size_t>(fraction * BAR_COLUMNS);
    line.append(" [").append(filled, '#').append(BAR_COLUMNS - filled, ' ').append("]");
    char pct[8];
    std::snprintf(pct, sizeof pct, " %3d%%", static_cast<int>(fraction * 100));
    line += pct;
  }
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "x" + std::string.
  line.append(" ").append(grouped(c.items));
  if (c.totalitems != 0) line.append("/").append(grouped(c.totalitems));
  line.append(" tiles ").append(humanbytes(static_cast<double>(c.bytes)));
  if (c.totalbytes != 0) line.append("/").append(humanbytes(static_cast<double>(c.totalbytes)));
  if (c.seconds >= RATE_AFTER_SECONDS) {
    double rate = static_cast<double>(c.bytes) / c.seconds;
    line.append(" ").append(humanbytes(rate)).append("/s");
    if (fraction > 0 && fraction < 1) {
      // Assumes the pace so far holds: 10 s for a quarter of the work leaves 10 * 0.75 / 0.25 = 30
      // s. A fraction of 0 would divide by zero.
      line.append(" ").append(clock(c.seconds * (1 - fraction) / fraction)).append(" left");
    }
  }
  if (line.size() > width) line.resize(width);
  return line;
}

TerminalProgress::TerminalProgress(FILE* out, bool enabled) : out_(out), enabled_(enabled) {}

TerminalProgress::~TerminalProgress() {
  if (shown_) end();
}

double TerminalProgress::now() const {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void TerminalProgress::begin(std::string_view stage, uint64_t items, uint64_t bytes) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(drawing_);
  stage_ = stage;
  totalitems_ = items;
  totalbytes_ = bytes;
  items_ = 0;
  bytes_ = 0;
  start_ = now();
  lastdraw_ = 0;
}

void TerminalProgress::advance(uint64_t items, uint64_t bytes) {
  if (!enabled_) return;
  items_.fetch_add(items, std::memory_order_relaxed);
  bytes_.fetch_add(bytes, std::memory_order_relaxed);
  draw(false);
}

void TerminalProgress::end() {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(drawing_);
  if (shown_) {
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
    shown_ = false;
  }
}

void TerminalProgress::draw(bool force) {
  double t = now();
  if (!force && t - lastdraw_.load(std::memory_order_relaxed) < REDRAW_SECONDS) return;
  // A thread that advances never waits for another one's drawing: its counts are already added,
  // and a later draw shows them.
  std::unique_lock<std::mutex> lock(drawing_, std::try_to_lock);
  if (!lock.owns_lock()) return;  // another thread draws right now
  lastdraw_ = t;
  ProgressCounts c{items_.load(), totalitems_, bytes_.load(), totalbytes_, t - start_};
  std::string line = formatprogress(stage_, c, LINE_WIDTH);
  // The new text goes over the old one and only then is the rest of the line cleared, which
  // removes the tail of a longer earlier line.
  std::fprintf(out_, "\r%s\033[K", line.c_str());
  std::fflush(out_);
  shown_ = true;
}

std::unique_ptr<Progress> makeprogress(FILE* out, bool quiet) {
  return std::make_unique<TerminalProgress>(out, !quiet && ::isatty(::fileno(out)) == 1);
}

}  // namespace gemftools
