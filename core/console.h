// Console output and the progress line.
//
// Every message meant for standard output goes through conprintf(), so that a progress line shown
// on a terminal's standard error is erased before anything else is written to the terminal.
#pragma once

#include <cstdint>

namespace gemftools {

void conprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Erases the progress line if one is shown. Called before any output on stdout or the log.
void consolebeforeoutput();

// A one-line progress indicator on standard error, shown only when standard error is a terminal.
// progressbegin() starts a phase with a label and a total; progressstep() reports work done (cheap:
// it redraws at most a few times a second); progressend() erases the line.
void progressbegin(const char* label, uint64_t total);
void progressstep(uint64_t done);
void progressend();

}  // namespace gemftools
