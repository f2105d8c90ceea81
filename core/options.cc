/*
 * Turns the command line into the process-wide settings and log stream, and handles how a run
 * waits, reports and ends. parseswitches resets everything, then hands each switch in turn to
 * firsttest and secondtest, whose letters do not overlap, so a later switch can override an
 * earlier one. logprintf writes to whatever stream the switches chose. closereports checks that
 * stdout and the log were written whole, and endrun ends the process after a fault.
 */
#include "core/options.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/console.h"
#include "core/names.h"
#include "core/status.h"

namespace gemftools {

// Zero until parseswitches runs; the nonzero defaults are set there and not here.
ToolOptions options;
FILE* logfile = stdout;

namespace {

// The log file opened by -l, owned here; logfile points at it while it is in use.
FILE* openedlog = nullptr;

void closeopenedlog() {
  if (openedlog != nullptr) {
    std::fclose(openedlog);
    openedlog = nullptr;
  }
}

// The number after a switch letter: leading blanks and a sign, then digits; 0 when there are none.
// Values beyond 32 bits are held at the nearest 32-bit limit.
int32_t switchnumber(const char* text) {
  errno = 0;
  long long v = std::strtoll(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// The log file is named after argv[1]: a leading "-L" dropped, cut at its last ".", "_@.txt" added.
void openlog(int argc, const char* const* argv) {
  // argv[1] exists, since this is reached only from a switch found at index 1 or later. An argv[1]
  // of "trip.gemf" gives "trip_@.txt".
  const char* first = argv[1];
  if (std::strncmp(first, "-L", 2) == 0) first += 2;
  std::string name = first;
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  name += "_@.txt";

  // A name that does not fit its buffer, or that is one of the maps named on the command line,
  // is refused: the log must never replace an input.
  bool refused = name.size() >= NAME_SIZE;
  // This must come before fopen, because mode "w" empties an existing file at once.
  for (int i = 1; i < argc && !refused; i++) {
    if (argv[i][0] != '-' && samefile(name, argv[i])) refused = true;
  }
  // An earlier -l may have opened the same name, so that stream is closed before the file is
  // opened again.
  closeopenedlog();
  FILE* f = refused ? nullptr : std::fopen(name.c_str(), "w");
  if (f == nullptr) {
    conprintf("Cannot open log file: %s\n", name.c_str());
    // The earlier log is already closed, so logfile must not keep pointing at it; log lines are
    // discarded from here on.
    logfile = nullptr;
    return;
  }
  openedlog = f;
  logfile = f;
  for (int i = 0; i < argc; i++) std::fprintf(f, "%s ", argv[i]);
  std::fputc('\n', f);
}

// Repeated switches add up: "-aOne" and "-aTwo" leave "<One><Two>". The two brackets take the
// place of the two characters "-a", so the length of arg is also the length added, and have + len
// below NAME_SIZE leaves room for the terminator.
void applyappend(const char* arg) {
  size_t have = std::strlen(options.apptext);
  size_t len = std::strlen(arg);
  if (have + len >= NAME_SIZE) {
    conprintf("switch %s ignored\n", arg);
    return;
  }
  std::string add = std::string("<") + (arg + 2) + ">";
  std::memcpy(options.apptext + have, add.c_str(), add.size() + 1);
}

void applyoutname(const char* arg) {
  const char* name = arg + 2;
  if (std::strlen(name) >= NAME_SIZE) {
    conprintf("switch %s ignored\n", arg);
    // Clears a name set by an earlier -o too, so the run cannot fall back on it. A later -o that
    // fits clears the flag again.
    options.outname[0] = '\0';
    options.outnametoolong = true;
    return;
  }
  std::strcpy(options.outname, name);
  options.outnametoolong = false;
}

void firsttest(const char* arg) {
  switch (arg[1]) {
    case 'z': {
      int32_t z = switchnumber(arg + 2);
      // The number indexes zoomoff, so -z20 or a negative one is dropped, while -z19 marks the
      // last level.
      if (z >= 0 && z < ZOOM_LEVELS) options.zoomoff[z] = 1;
      break;
    }
    case 's': {
      int32_t s = switchnumber(arg + 2);
      options.density = s > 10 ? 10 : (s < 0 ? 0 : s);
      break;
    }
    case 'a':
      applyappend(arg);
      break;
    case 'o':
      applyoutname(arg);
      break;
    default:
      break;
  }
}

void secondtest(int argc, const char* const* argv, const char* arg) {
  switch (arg[1]) {
    case 'p':
      options.pause = 0;
      break;
    case 'd':
      // A bare "-d" means level 1, which switchnumber would read as 0; "-d3" gives 3.
      options.dumplevel = std::strlen(arg) > 2 ? switchnumber(arg + 2) : 1;
      break;
    case 'r': {
      int32_t r = switchnumber(arg + 2);
      options.rounds = r < 0 ? 0 : r;
      break;
    }
    case 'l':
      if (arg[2] == '-') {
        closeopenedlog();
        logfile = nullptr;
      } else {
        openlog(argc, argv);
      }
      break;
    default:
      break;
  }
}

}  // namespace

int32_t parseswitches(int argc, const char* const* argv) {
  closeopenedlog();
  logfile = stdout;
  // Value initialization zeroes the dump level and zoom flags and empties both texts, so only the
  // nonzero defaults follow.
  options = ToolOptions{};
  options.pause = 1;
  options.rounds = 5;
  options.density = 8;

  int32_t maps = 0;
  for (int i = 1; i < argc; i++) {
    if (argv[i][0] != '-') maps++;
  }
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    // A lone "-" is skipped here and is not counted as a map above either.
    if (arg[0] != '-' || arg[1] == '\0') continue;
    firsttest(arg);
    secondtest(argc, argv, arg);
  }
  return maps;
}

// The flush shows a pending prompt before the read blocks. End of input also ends the loop, so a
// run with no input left does not hang.
void waitenter() {
  std::fflush(stdout);
  int c;
  do {
    c = std::getchar();
  } while (c != '\n' && c != EOF);
}

void logprintf(const char* fmt, ...) {
  if (logfile == nullptr) return;
  if (logfile == stdout) consolebeforeoutput();
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(logfile, fmt, ap);
  va_end(ap);
}

int closereports(int status) {
  consolebeforeoutput();
  errno = 0;
  // ferror catches a write that failed earlier, even when this last flush succeeds.
  bool outok = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
  // Saved at once, because closing the log below resets errno.
  int outerr = errno;
  bool logok = true;
  int logerr = 0;
  if (openedlog != nullptr) {
    errno = 0;
    // Asked before fclose, after which the stream may no longer be used. The close still runs when
    // an error is already known.
    logok = std::ferror(openedlog) == 0;
    if (std::fclose(openedlog) != 0) logok = false;
    logerr = errno;
    // Later logprintf calls then return early instead of writing to a closed stream.
    if (logfile == openedlog) logfile = nullptr;
    openedlog = nullptr;
  }
  if (!outok) {
    std::fprintf(stderr, "Cannot write the standard output: %s\n",
                 std::strerror(outerr != 0 ? outerr : EIO));
  }
  if (!logok) {
    std::fprintf(stderr, "Cannot write the log file: %s\n",
                 std::strerror(logerr != 0 ? logerr : EIO));
  }
  return outok && logok ? status : EXIT_WRITE;
}

void pressenter() {
  conprintf("Press enter\n");
  waitenter();
}

void endrun(const Fault& fault) {
  consolebeforeoutput();
  if (!fault.message.empty()) {
    // fputs prints the message as it is, so a percent sign in it is not taken as a format.
    std::fputs(fault.message.c_str(), stdout);
    waitenter();
  }
  std::exit(fault.status());
}

void printmapmeldusage(const char* program) {
  conprintf("Usage \n");
  conprintf("%s map1 [map2] [map3...] [-switches]\n", program);
  conprintf("Combines .gemf (and Logus sqlitedb) maps into single GEMF map \n");
  conprintf("  (gemf maps are identified by their .GEMF extension, others are sqlite maps)\n");
  conprintf("-onewname.gemf sets the path and name for the outputfile\n");
  conprintf("-znn removes zoomlevel nn from map (gemf zoom level 0...19).\n");
  conprintf("-aApplication;Maptype Includes info for the gemf reading application.\n");
  conprintf("-rn n = number of rounds during empty removal, default = 5.\n");
  // The text is a format string, so the doubled percent sign prints as one.
  conprintf("-sn n = desired density of map (0..10 * 10%%), default = 8.\n");
  conprintf("-l writes information about conversion to mapname_@.txt file.\n");
  conprintf("-l- runs quietly\n");
  conprintf("-p exit without pause.\n");
  conprintf("-d dump tile tbl data.\n");
  conprintf("Mapmeld beta.005 2011-10-30\n");
  conprintf("PS This program should be run in Win32 (or compatibility mode)!\n");
}

void printmapsiftusage(const char* program) {
  conprintf("Usage \n");
  conprintf("%s map.gemf [-switches]\n", program);
  conprintf("Displays info about GEMF map\n");
  conprintf("-l writes information about conversion to mapname_@.txt file.\n");
  conprintf("-l- runs quietly\n");
  conprintf("-p exit without pause.\n");
  conprintf("Mapsift beta.001 2011-10-07\n");
  conprintf("PS This program should be run in Win32 (or compatibility mode)!\n");
}

}  // namespace gemftools
