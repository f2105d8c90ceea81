/*
 * Looks for a whole --help or --version among the arguments and, when one is there, prints the
 * answer and gives an exit status; an empty optional lets the run go on.
 */
#include "programs/helpversion.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "programs/exit_status.h"

namespace gemftools {

#ifndef TOOLS_VERSION
#error "TOOLS_VERSION is set by the build from the project's version"
#endif

InfoRequest findinforequest(int argc, const char* const* argv) {
  // Starts at 1 to pass over the program name; the first match wins, so "--version --help" prints
  // the version.
  for (int i = 1; i < argc; i++) {
    if (argv[i] == nullptr) break;
    if (std::strcmp(argv[i], "--help") == 0) return InfoRequest::help;
    if (std::strcmp(argv[i], "--version") == 0) return InfoRequest::version;
  }
  return InfoRequest::none;
}

std::string_view toolsversion() { return TOOLS_VERSION; }

std::optional<int> answerinforequest(int argc, const char* const* argv, std::string_view name,
                                     std::string_view helptext) {
  InfoRequest request = findinforequest(argc, argv);
  if (request == InfoRequest::none) return std::nullopt;
  std::string text = request == InfoRequest::help
                         ? std::string(helptext)
                         : std::string(name) + " " + std::string(toolsversion()) + "\n";
  // A help that could not be written (a full disk, a closed pipe) must not end as a success.
  bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  // fflush stands before && so that it runs even after a short write; buffered text may fail only
  // here.
  written = std::fflush(stdout) == 0 && written;
  if (!written) {
    // A string_view need not end in a null byte, so its length is passed.
    std::fprintf(stderr, "%.*s: cannot write to standard output\n", static_cast<int>(name.size()),
                 name.data());
    return EXIT_WRITE;
  }
  return EXIT_OK;
}

}  // namespace gemftools
