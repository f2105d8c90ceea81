// The console conventions of Mapmeld and Mapsift: their usage texts, how a run ends early (the
// message on standard output, "Press enter" and the wait, the exit status) and how it ends when
// its report could not be written whole.
//
// These are the two programs' own. The library below them hands back a Fault that says what
// failed; the programs decide here what status it gives and which prompt goes behind its text.
#pragma once

#include <string>

#include "core/run/console.h"
#include "core/run/fault.h"
#include "core/run/log.h"

namespace gemftools {

// How a run ends before it is done: its exit status, and the text printed on standard output before
// the wait for Enter (no text: no wait). A default RunEnd is no end; it tests true when it is one.
class RunEnd {
 public:
  RunEnd() = default;
  // A failure of the library ends the run: its description with the prompt its kind takes, and its
  // status; a failure the log has said already ends it without a text or a wait.
  RunEnd(const Fault& fault);  // NOLINT: every Fault that reaches a driver ends its run

  // The text, then the wait, then the status.
  static RunEnd afterwait(int status, std::string text);
  // "Press enter", the wait, then the status.
  static RunEnd pressenter(int status) { return afterwait(status, "Press enter\n"); }
  // Neither text nor wait: what the run printed before is all.
  static RunEnd quiet(int status) { return afterwait(status, ""); }

  explicit operator bool() const { return status_ != 0; }
  int status() const { return status_; }
  const std::string& text() const { return text_; }

 private:
  int status_ = 0;
  std::string text_;
};

// The one end of a run that failed, called by the drivers only: prints the end's text on stdout and
// waits for Enter when it has one, then returns the end's exit status, which the driver returns.
int endrun(const RunEnd& end, Console& console);

// The end of a run that went as far as status says: closes the reports (Log::closereports) and
// returns status, or EXIT_WRITE when a line of them was lost, for a report that is not whole is a
// failed run.
int finishrun(Log& log, int status);

// The usage texts, printed on stdout with the program's name.
void printmapmeldusage(Console& console, const char* program);
void printmapsiftusage(Console& console, const char* program);

}  // namespace gemftools
