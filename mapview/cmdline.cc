/*
 * Turns the argument list into a CmdlineResult in one pass from left to right, and builds the
 * usage text. Maps and unknown switches pile up in order, while a repeated switch overwrites its
 * earlier value. The first bad value ends the pass with error set, leaving options half filled, so
 * error has to be looked at first.
 */
#include "mapview/cmdline.h"

#include "mapview/numbers.h"

namespace gemftools {

namespace {

constexpr uint32_t MAX_THREADS = 1024;

}  // namespace

CmdlineResult parsecmdline(int argc, const char* const* argv) {
  CmdlineResult r;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg.empty() || arg[0] != '-') {
      r.options.maps.push_back(arg);
      continue;
    }
    // Whole words are matched before letters; further down, "--help" would have the letter '-' and
    // land in ignored.
    if (arg == "--help") {
      r.options.help = true;
      continue;
    }
    if (arg == "--version") {
      r.options.version = true;
      continue;
    }
    // "-t8091" splits into letter t and value "8091"; a lone "-" gets the letter '\0' and ends up
    // in ignored.
    std::string value = arg.size() > 2 ? arg.substr(2) : "";
    char letter = arg.size() > 1 ? arg[1] : '\0';
    if (letter == 't') {
      std::optional<uint32_t> port = parseu32(value);
      if (!port || *port == 0 || *port > 65535) {
        r.error = "Bad port in " + arg + " (1 to 65535)";
        return r;
      }
      r.options.port = static_cast<int>(*port);
      r.options.portgiven = true;
    } else if (letter == 'b') {
      if (value.empty()) {
        r.error = "No address in " + arg;
        return r;
      }
      r.options.host = value;
    } else if (letter == 'j') {
      std::optional<uint32_t> n = parseu32(value);
      // Zero is refused here because threads == 0 already stands for the server's default.
      if (!n || *n == 0 || *n > MAX_THREADS) {
        r.error = "Bad thread count in " + arg + " (1 to " + std::to_string(MAX_THREADS) + ")";
        return r;
      }
      r.options.threads = *n;
    } else if (letter == 'c') {
      // Text after the letter is an error, so "-cors" stops the parse instead of counting as -c.
      if (!value.empty()) {
        r.error = "No value after -c in " + arg;
        return r;
      }
      r.options.cors = true;
    } else {
      r.ignored.push_back(arg);
    }
  }
  return r;
}

std::string usagetext(const char* program) {
  std::string t = "Usage \n";
  t += std::string(program) + " map [more ...] [-switches]\n";
  t += "Shows maps (GEMF, MBTiles, sqlitedb, PMTiles) in a web browser: serves them on this "
       "computer and prints the address to open\n";
  t += "-tnnnn TCP port to listen on, default " + std::to_string(DEFAULT_PORT) +
       " (a free port when that one is taken).\n";
  t += "-baddress address to listen on, default 127.0.0.1 (this computer only).\n";
  t += "-jn n = number of threads that serve requests.\n";
  t += "-c lets web pages from other addresses read the tiles (CORS), e.g. a MapLibre page using "
       "/maps/n.tilejson.\n";
  t += "--help shows this text, --version the program's version.\n";
  t += "Ctrl-C stops the server.\n";
  return t;
}

}  // namespace gemftools
