// The --help and --version answers shared by the programs.
//
// Each is recognised only as a whole argument ("--help", "--version"), before anything else of a
// run happens: no map is opened, no log file made, no Enter waited for. Every other argument that
// begins with "-" keeps its meaning as a switch, so "--helpx" or "-help" are handled as before.
#pragma once

#include <optional>
#include <string_view>

namespace gemftools {

enum class InfoRequest { none, help, version };

// The first argument after the program name that is exactly "--help" or "--version".
InfoRequest findinforequest(int argc, const char* const* argv);

// The version shared by all programs, set once by the build.
std::string_view toolsversion();

// Answers a --help (with the program's help text) or --version ("NAME VERSION") on standard output.
// Returns the exit status when there was a request to answer: 0, or EXIT_WRITE when standard
// output could not be written; nothing when the run should go on as usual.
std::optional<int> answerinforequest(int argc, const char* const* argv, std::string_view name,
                                     std::string_view helptext);

}  // namespace gemftools
