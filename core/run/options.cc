#include "core/run/options.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/files/names.h"
#include "core/run/console.h"

namespace gemftools {

namespace {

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
void openlog(int argc, const char* const* argv, Log& log) {
  const char* first = argv[1];
  if (std::strncmp(first, "-L", 2) == 0) first += 2;
  std::string name = first;
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  name += "_@.txt";

  // A name that does not fit its buffer, or that is one of the maps named on the command line,
  // is refused: the log must never replace an input.
  bool refused = name.size() >= NAME_SIZE;
  for (int i = 1; i < argc && !refused; i++) {
    if (argv[i][0] != '-' && samefile(name, argv[i])) refused = true;
  }
  log.quiet();
  FILE* f = refused ? nullptr : std::fopen(name.c_str(), "w");
  if (f == nullptr) {
    log.console().printf("Cannot open log file: %s\n", name.c_str());
    return;
  }
  log.own(f);
  for (int i = 0; i < argc; i++) std::fprintf(f, "%s ", argv[i]);
  std::fputc('\n', f);
}

void applyappend(ToolOptions& options, Console& console, const char* arg) {
  size_t have = std::strlen(options.apptext);
  size_t len = std::strlen(arg);
  if (have + len >= NAME_SIZE) {
    console.printf("switch %s ignored\n", arg);
    return;
  }
  std::string add = std::string("<") + (arg + 2) + ">";
  std::memcpy(options.apptext + have, add.c_str(), add.size() + 1);
}

void applyoutname(ToolOptions& options, Console& console, const char* arg) {
  const char* name = arg + 2;
  if (std::strlen(name) >= NAME_SIZE) {
    console.printf("switch %s ignored\n", arg);
    options.outname[0] = '\0';
    options.outnametoolong = true;
    return;
  }
  std::strcpy(options.outname, name);
  options.outnametoolong = false;
}

void firsttest(ToolOptions& options, Console& console, const char* arg) {
  switch (arg[1]) {
    case 'z': {
      int32_t z = switchnumber(arg + 2);
      if (z >= 0 && z < ZOOM_LEVELS) options.zoomoff[z] = 1;
      break;
    }
    case 's': {
      int32_t s = switchnumber(arg + 2);
      options.density = s > 10 ? 10 : (s < 0 ? 0 : s);
      break;
    }
    case 'a':
      applyappend(options, console, arg);
      break;
    case 'o':
      applyoutname(options, console, arg);
      break;
    default:
      break;
  }
}

void secondtest(int argc, const char* const* argv, const char* arg, ToolOptions& options,
                Log& log) {
  switch (arg[1]) {
    case 'p':
      options.pause = 0;
      break;
    case 'd':
      log.setdumplevel(std::strlen(arg) > 2 ? switchnumber(arg + 2) : 1);
      break;
    case 'r': {
      int32_t r = switchnumber(arg + 2);
      options.rounds = r < 0 ? 0 : r;
      break;
    }
    case 'l':
      if (arg[2] == '-') {
        log.quiet();
      } else {
        openlog(argc, argv, log);
      }
      break;
    default:
      break;
  }
}

}  // namespace

ToolOptions defaultoptions() {
  ToolOptions options{};
  options.pause = 1;
  options.rounds = 5;
  options.density = 8;
  return options;
}

std::vector<std::string> parseswitches(int argc, const char* const* argv, ToolOptions& options,
                                       Log& log) {
  log.tostdout();
  log.setdumplevel(0);
  options = defaultoptions();

  std::vector<std::string> maps;
  for (int i = 1; i < argc; i++) {
    if (argv[i][0] != '-') maps.emplace_back(argv[i]);
  }
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (arg[0] != '-' || arg[1] == '\0') continue;
    firsttest(options, log.console(), arg);
    secondtest(argc, argv, arg, options, log);
  }
  return maps;
}

}  // namespace gemftools
