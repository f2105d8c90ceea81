// The `gemf` command: its subcommands (combine, convert, info, serve), their options in the GNU
// form (CLI11), the checks made before anything is done, and the exit statuses of exit_status.h.
// It never reads standard input and never waits: results go to standard output, messages and
// warnings to standard error.
#pragma once

namespace gemftools {

int gemfmain(int argc, const char* const* argv);

// The version, as the build defines it.
const char* gemfversion();

}  // namespace gemftools
