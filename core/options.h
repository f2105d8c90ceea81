// Command line, settings, log stream and the Enter wait, shared by both programs.
//
// parseswitches() fills the process-wide `options` and `logfile` once at start-up; every other unit
// only reads them. logfile is stdout, a log file opened by -l, or nullptr (-l-): lines written with
// logprintf() while it is nullptr are discarded. Messages meant for the console go to stdout with
// plain printf() whatever logfile is.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/fault.h"
#include "core/limits.h"

namespace gemftools {

struct ToolOptions {
  int32_t dumplevel;
  int32_t pause;
  int32_t rounds;
  int32_t density;
  int32_t zoomoff[ZOOM_LEVELS];
  char apptext[NAME_SIZE];
  char outname[NAME_SIZE];
  // Set when an -o name did not fit in outname; the combiner refuses to run then.
  bool outnametoolong;
};

extern ToolOptions options;
extern FILE* logfile;

// Resets the settings and the log, applies every switch (an argument beginning with "-") and
// returns the number of arguments from argv[1] on that are not switches. Never ends the program.
int32_t parseswitches(int argc, const char* const* argv);

// Reads standard input up to and including a newline, or to its end. Prints nothing.
void waitenter();

// Writes to logfile when there is one.
void logprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The one end of a run that failed, called by the programs' drivers only: prints the fault's
// message on stdout and waits for Enter when it has one, then ends the process with its status.
[[noreturn]] void endrun(const Fault& fault);

// The end of a run that went as far as its status says: flushes standard output and closes the log
// file. When either lost a line (a write, flush or close failed: a full disk, a closed pipe), says
// so on standard error and returns EXIT_WRITE instead of status, for a report that is not whole is
// a failed run; otherwise returns status.
int closereports(int status);

// Prints "Press enter" and a line end, then waits.
void pressenter();

// The usage texts, printed on stdout with the program's name.
void printmapmeldusage(const char* program);
void printmapsiftusage(const char* program);

}  // namespace gemftools
