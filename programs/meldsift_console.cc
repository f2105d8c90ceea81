/*
 * Decides how a run ends. A Fault's kind is mapped separately to an exit status and to a prompt,
 * and RunEnd holds both until endrun prints the text, waits and returns the status. An empty text
 * is the signal for no wait. finishrun serves runs that got to their end, where the reports still
 * have to be closed.
 */
#include "programs/meldsift_console.h"

#include <cstdio>
#include <utility>

#include "programs/enter_wait.h"
#include "programs/exit_status.h"

namespace gemftools {

namespace {

// The exit status of a run that ends with the failure.
int failurestatus(Failure kind) {
  // With no default label, a compiler can warn when a new Failure kind is missing here; the return
  // after the switch covers values outside the enum.
  switch (kind) {
    case Failure::none:
      return EXIT_OK;
    case Failure::read_past_end:
    case Failure::read_changed:
    case Failure::read_no_memory:
    case Failure::tile_no_memory:
      return EXIT_READ;
    case Failure::write_failed:
    case Failure::tiles_lost:
      return EXIT_WRITE;
    case Failure::merge_no_memory:
      return EXIT_MERGE_MEM;
    case Failure::lookup_failed:
    case Failure::tile_unreadable:
      return EXIT_USAGE;
  }
  return EXIT_USAGE;
}

// The prompt behind a failure's description; none for one the log has said already, which ends
// the run without a wait.
const char* failureprompt(Failure kind) {
  // Prompts with and without a line end are kept apart, since endrun prints the text exactly as it
  // is: write_failed with the message "x" gives "x. Press enter" and a line end, read_changed
  // gives the same without one.
  switch (kind) {
    case Failure::read_past_end:
    case Failure::read_changed:
    case Failure::read_no_memory:
    case Failure::merge_no_memory:
      return ". Press enter";
    case Failure::tile_no_memory:
    case Failure::write_failed:
    case Failure::tiles_lost:
      return ". Press enter\n";
    case Failure::none:
    case Failure::lookup_failed:
    case Failure::tile_unreadable:
      return "";
  }
  return "";
}

}  // namespace

RunEnd::RunEnd(const Fault& fault) : status_(failurestatus(fault.kind)) {
  const char* prompt = failureprompt(fault.kind);
  // Without a prompt the message is dropped too, so that endrun neither prints it nor waits.
  // Failure::none leaves status 0, and the RunEnd then tests false.
  if (prompt[0] != '\0') text_ = fault.message + prompt;
}

RunEnd RunEnd::afterwait(int status, std::string text) {
  RunEnd end;
  end.status_ = status;
  end.text_ = std::move(text);
  return end;
}

int endrun(const RunEnd& end, Console& console) {
  console.beforeoutput();
  if (!end.text().empty()) {
    // fputs adds no line end and may leave the text in the buffer; waitenter flushes it before it
    // reads.
    std::fputs(end.text().c_str(), stdout);
    waitenter();
  }
  return end.status();
}

// The reports are closed whatever the status, and a lost line replaces even a failure: status 6
// becomes 4.
int finishrun(Log& log, int status) { return log.closereports() ? status : EXIT_WRITE; }

void printmapmeldusage(Console& console, const char* program) {
  console.printf("Usage \n");
  console.printf("%s map1 [map2] [map3...] [-switches]\n", program);
  console.printf("Combines .gemf (and Logus sqlitedb) maps into single GEMF map \n");
  console.printf("  (gemf maps are identified by their .GEMF extension, others are sqlite maps)\n");
  console.printf("-onewname.gemf sets the path and name for the outputfile\n");
  console.printf("-znn removes zoomlevel nn from map (gemf zoom level 0...19).\n");
  console.printf("-aApplication;Maptype Includes info for the gemf reading application.\n");
  console.printf("-rn n = number of rounds during empty removal, default = 5.\n");
  // The doubled percent sign prints as one.
  console.printf("-sn n = desired density of map (0..10 * 10%%), default = 8.\n");
  console.printf("-l writes information about conversion to mapname_@.txt file.\n");
  console.printf("-l- runs quietly\n");
  console.printf("-p exit without pause.\n");
  console.printf("-d dump tile tbl data.\n");
  console.printf("Mapmeld beta.005 2011-10-30\n");
  console.printf("PS This program should be run in Win32 (or compatibility mode)!\n");
}

void printmapsiftusage(Console& console, const char* program) {
  console.printf("Usage \n");
  console.printf("%s map.gemf [-switches]\n", program);
  console.printf("Displays info about GEMF map\n");
  console.printf("-l writes information about conversion to mapname_@.txt file.\n");
  console.printf("-l- runs quietly\n");
  console.printf("-p exit without pause.\n");
  console.printf("Mapsift beta.001 2011-10-07\n");
  console.printf("PS This program should be run in Win32 (or compatibility mode)!\n");
}

}  // namespace gemftools
