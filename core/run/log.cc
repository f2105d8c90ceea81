/*
 * Sends formatted lines to the current sink and closes the reports at the end of a run. sink_ is
 * the stream written to, while owned_ only decides what is closed, so each sink setter updates
 * both.
 */
#include "core/run/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace gemftools {

void Log::printf(const char* fmt, ...) {
  if (sink_ == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
}

void Log::vprintf(const char* fmt, va_list ap) {
  if (sink_ == nullptr) return;
  if (sink_ == stdout) console_->beforeoutput();
  std::vfprintf(sink_, fmt, ap);
}

void Log::tostdout() {
  owned_.reset();
  sink_ = stdout;
}

void Log::quiet() {
  owned_.reset();
  sink_ = nullptr;
}

void Log::own(FILE* file) {
  owned_.reset(file);
  sink_ = file;
}

void Log::borrow(FILE* file) {
  owned_.reset();
  sink_ = file;
}

bool Log::closereports() {
  console_->beforeoutput();
  // Cleared because ferror() can report an earlier failed write without setting errno; a stale
  // value would then be printed as the reason.
  errno = 0;
  bool outok = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
  int outerr = errno;
  bool logok = true;
  int logerr = 0;
  if (owned_) {
    errno = 0;
    logok = std::ferror(owned_.get()) == 0;
    // release() comes first so that the deleter cannot close the stream again: fclose() ends it
    // even when it fails.
    if (std::fclose(owned_.release()) != 0) logok = false;
    logerr = errno;
    sink_ = nullptr;
  }
  if (!outok) {
    std::fprintf(stderr, "Cannot write the standard output: %s\n",
                 std::strerror(outerr != 0 ? outerr : EIO));
  }
  if (!logok) {
    std::fprintf(stderr, "Cannot write the log file: %s\n",
                 std::strerror(logerr != 0 ? logerr : EIO));
  }
  return outok && logok;
}

}  // namespace gemftools
