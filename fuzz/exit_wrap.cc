// The exit() of the fuzz targets that reach an end of the process, linked with --wrap=exit: while a
// target runs (runended), the end becomes a ProgramEnded exception; outside, exit() is the real
// one.
#include "fuzz/fuzz_support.h"

extern "C" [[noreturn]] void __real_exit(int status);

// Every call of exit() in the target's code comes here.
extern "C" [[noreturn]] void __wrap_exit(int status) {
  if (fuzzdetail::depth > 0) throw ProgramEnded{status};
  __real_exit(status);
}
