/*
 * Declares the options of the verify subcommand and runs it. The parser writes straight into the
 * VerifyArgs given to addverifycommand(), and runverify() later copies those values into the
 * library's settings, prints the report and turns its outcome into the exit status.
 */
#include "gemf/verify_command.h"

#include <cstdio>

#include "gemf/exit_status.h"
#include "verify/verify.h"

namespace gemftools {

CLI::App* addverifycommand(CLI::App& app, VerifyArgs& a) {
  CLI::App* verify = app.add_subcommand(
      "verify",
      "Check a map before it is copied: structure, every tile, what other readers cannot read");
  // The parser keeps references to the fields of a, so a must outlive the parse; an option not
  // given leaves its field at the default set in VerifyArgs.
  verify->add_option("MAP", a.map, "A GEMF map, MBTiles or sqlitedb database, PMTiles archive")
      ->type_name("MAP");
  verify->add_flag("--decode", a.decode, "Decode every image too (on all cores)");
  verify->add_flag("--full", a.full,
                   "Databases: SQLite's integrity_check instead of its quick_check");
  verify->add_flag("--json", a.json, "One JSON object (described in gemf(1)) instead of text");
  verify->add_option("--limit", a.limit, "Findings shown of each kind (default 10)")
      ->type_name("N")
      ->check(CLI::Range(0u, 1000000000u));
  verify->add_option("-j,--threads", a.threads, "Threads that check tiles (0: one per core)")
      ->type_name("N")
      ->check(CLI::Range(0u, 1024u));
  verify->footer(
      "Exit status:\n"
      "  0  clean: no fault and no warning\n"
      "  2  usage: the command line is wrong, nothing was done\n"
      "  3  the file cannot be read at all (missing, unreadable, not a tile set)\n"
      "  4  standard output cannot be written\n"
      "  6  warnings only: the map is sound, but a reader named in the report cannot read all\n"
      "     of it\n"
      "  7  faults found: the map is damaged\n");
  return verify;
}

int runverify(const VerifyArgs& a) {
  VerifySettings settings;
  settings.decode = a.decode;
  settings.full = a.full;
  settings.limit = a.limit;
  settings.threads = a.threads;
  VerifyReport report = verifytileset(a.map, settings);
  std::string text = a.json ? report.json() : report.text();
  // Written by length and not as a format string, so a percent sign in the report comes out as it
  // is.
  std::fwrite(text.data(), 1, text.size(), stdout);
  switch (report.outcome()) {
    case VerifyOutcome::clean:
      return exitcode(GemfExit::ok);
    case VerifyOutcome::warnings:
      return exitcode(GemfExit::warnings);
    case VerifyOutcome::faults:
      return exitcode(GemfExit::faults);
    // Leaves the switch for the return below it, which also gives a result should the outcome hold
    // none of the listed values.
    case VerifyOutcome::unreadable:
      break;
  }
  return exitcode(GemfExit::input);
}

}  // namespace gemftools
