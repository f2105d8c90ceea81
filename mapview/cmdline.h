// Mapview's command line: maps and switches in any order, in the style of the other two programs
// (a switch is an argument that begins with "-", its letter followed directly by its value). Its
// letters are its own: none of them means anything in Mapmeld or Mapsift.
//   -tPORT     TCP port (default DEFAULT_PORT; a free port when that one is taken)
//   -bADDRESS  address to listen on (default 127.0.0.1, this computer only)
//   -jN        threads that serve requests
//   -c         answers readable by map pages of any origin (CORS), for other map programs' pages
//   --help, --version   as whole arguments
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gemftools {

inline constexpr int DEFAULT_PORT = 8090;

struct ViewOptions {
  std::vector<std::string> maps;
  std::string host = "127.0.0.1";
  int port = DEFAULT_PORT;
  bool portgiven = false;
  uint32_t threads = 0;  // 0: the server's default
  bool cors = false;
  bool help = false;
  bool version = false;
};

struct CmdlineResult {
  ViewOptions options;
  std::vector<std::string> ignored;  // switches with a letter Mapview does not know
  std::string error;                 // a switch whose value is not valid
};

CmdlineResult parsecmdline(int argc, const char* const* argv);

// The usage text, one line per switch.
std::string usagetext(const char* program);

}  // namespace gemftools
