/*
 * Turns a `gemf` command line into a run of the engine and an exit status. gemfmain() declares the
 * subcommands on CLI11, parses, hands the words after "--" to the positionals, checks what is
 * missing and calls the subcommand's run function. For the writing subcommands that function
 * passes checkwrite() before the engine is called, so a refusal leaves the output untouched.
 * Validators judge many option texts during the parse; the run functions parse the same texts
 * again and rely on that check when they use a result untested. Results go to standard output,
 * messages and progress to standard error.
 */
#include "gemf/gemf_cli.h"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/blobset.h"
#include "core/files/names.h"
#include "core/run/console.h"
#include "engine/combine.h"
#include "engine/convert.h"
#include "engine/tileset_summary.h"
#include "gemf/exit_status.h"
#include "gemf/info_report.h"
#include "gemf/option_values.h"
#include "gemf/terminal_progress.h"
#include "gemf/verify_command.h"
#include "mapview/cmdline.h"
#include "mapview/mapview.h"

#ifndef GEMF_VERSION
// Used when the build defines no version.
#define GEMF_VERSION "0.0.0"
#endif

namespace gemftools {

namespace {

// The names --format takes. A name added here must also be known to containerfromformat(), or
// checkwrite() ends the run with a usage error.
const std::vector<std::string> FORMATS = {"gemf", "mbtiles", "sqlitedb", "pmtiles", "folder"};

// Shown below the help of the main command and of the subcommands declared here. The numbers are
// typed by hand and must follow GemfExit; 6 and 7 have no member there, as they belong to verify
// alone.
const char* const STATUS_TEXT =
    "Exit status:\n"
    "  0  success\n"
    "  1  a failure not covered below (no memory, an internal error)\n"
    "  2  usage: the command line is wrong, nothing was done\n"
    "  3  an input is missing, unreadable, damaged or of a kind that is not read\n"
    "  4  the output cannot be written (it exists and -f is not given, it is one of the\n"
    "     inputs, disk full, I/O error), standard output cannot be written, or the\n"
    "     server cannot listen on its address\n"
    "  5  partial: the output is written, but some inputs (combine) or tiles that cannot be\n"
    "     read (convert) were left out (--skip-bad)\n"
    "  6  verify: warnings only (the map is sound, a reader named cannot read all of it)\n"
    "  7  verify: faults found (the map is damaged)\n";

// A message of a subcommand on standard error: "gemf combine: ...".
void say(const std::string& command, const std::string& message) {
  // An empty command, when no subcommand was reached, drops the space too: "gemf: ...".
  std::fprintf(stderr, "gemf%s%s: %s\n", command.empty() ? "" : " ", command.c_str(),
               message.c_str());
}

// Gives back the status for the caller to return; it does not exit, so `return usage(...)` is the
// form to use.
int usage(const std::string& command, const std::string& message) {
  say(command, message);
  // The format has no space before --help, so the command brings its own. The temporary string
  // lives until the call ends, which keeps c_str() valid for it.
  std::fprintf(stderr, "Try 'gemf %s--help'.\n", command.empty() ? "" : (command + " ").c_str());
  return exitcode(GemfExit::usage);
}

// For failures the engine reports: the kind picks the status, the message goes out as it is.
int failed(const std::string& command, const TileSetError& e) {
  say(command, e.message);
  return exitcode(exitfor(e.kind));
}

// Results are written to standard output; one that cannot take them (a full disk, a closed pipe)
// fails the run.
int finish(const std::string& command, int status) {
  // stdout is buffered, so a full disk may show up only at this flush; ferror() also catches an
  // earlier write that failed.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    say(command, "standard output cannot be written");
    // A status that already tells of trouble is kept: 5 (partial) stays 5, while 0 becomes 4.
    return status == exitcode(GemfExit::ok) ? exitcode(GemfExit::output) : status;
  }
  return status;
}

// CLI11 takes an empty string from a validator as acceptance and other text as the error message.
// The option's text is left as typed and parsed again after the command line is read. The empty
// description keeps the help to the type name.
CLI::Validator zoomlistcheck() {
  return CLI::Validator(
      [](std::string& text) {
        Parsed<std::vector<uint32_t>> z = parsezoomlist(text);
        return z.value ? std::string() : z.error;
      },
      "");
}

// A whole number lo..hi, with a message that says which of the two it is not.
CLI::Validator wholecheck(int64_t lo, int64_t hi) {
  // Bounds are inclusive. They must fit the type of the variable the option is bound to, since
  // CLI11 converts the text separately after this check.
  return CLI::Validator(
      [lo, hi](std::string& text) {
        int64_t v = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        // Tested first, so that 99999999999999999999, too large for 64 bits, is called out of
        // range and not "not a whole number".
        if (ec == std::errc::result_out_of_range) {
          return "'" + text + "' is outside " + std::to_string(lo) + ".." + std::to_string(hi);
        }
        // from_chars() stops at the first character it cannot use: "12x" reads as 12 with the end
        // before the x, so the end has to be compared as well. It takes no leading space or plus
        // sign, so "+5" is refused here.
        if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
          return "'" + text + "' is not a whole number";
        }
        if (v < lo || v > hi) {
          return "'" + text + "' is outside " + std::to_string(lo) + ".." + std::to_string(hi);
        }
        return std::string();
      },
      "");
}

// Uses the same limit as the later parsesize() calls in runcombine() and runconvert(); with a
// higher limit here those would use a result that holds no value.
CLI::Validator sizecheck() {
  return CLI::Validator(
      [](std::string& text) {
        Parsed<uint64_t> s = parsesize(text, MAX_SPLIT_SIZE);
        return s.value ? std::string() : s.error;
      },
      "");
}

// --format goes before the name, so an output with an unknown ending can still be written. No
// value means that neither tells the container.
std::optional<ContainerKind> outputkind(const std::string& format, const std::string& output) {
  if (!format.empty()) return containerfromformat(format);
  return containerfromname(output);
}

// The names a GEMF output may take: its first file and the split files after it.
std::vector<std::string> outputnames(const std::string& output, ContainerKind kind) {
  // The output itself stands for number 0, so the split names start at 1 and the list has
  // MAX_SPLIT_FILES entries for a GEMF map. Other containers give the one name.
  std::vector<std::string> names = {output};
  if (kind == ContainerKind::gemf) {
    std::string base = stripextension(output);
    for (int n = 1; n < MAX_SPLIT_FILES; n++) names.push_back(splitfilename(base, n));
  }
  return names;
}

// lstat() does not follow links, so a symbolic link counts as present even when its target is
// gone. Any failure of the call counts as absent.
bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The checks every writing subcommand makes before anything is done: the output's container, the
// output named as an input, an existing output without --force, and (unless bad inputs may be
// left out) inputs that cannot be opened.
int checkwrite(const std::string& command, const std::vector<std::string>& inputs,
               const std::string& output, const std::string& format, bool force, bool skipbad,
               std::optional<ContainerKind>& kind) {
  // Must come first: the list of output names below depends on the container. The caller gets it
  // through `kind`, which holds a value whenever 0 is returned.
  kind = outputkind(format, output);
  if (!kind) {
    return usage(command, "cannot tell the container of '" + output +
                              "' from its name (.gemf, .mbtiles, .sqlitedb, .pmtiles, or a folder "
                              "ending in /); give --format");
  }
  // Made before the test for an existing output, and whatever --force says. In the other order, a
  // user naming an input as output would be told to add -f. Split names count too, as a large GEMF
  // output could otherwise run over an input that bears one of them.
  for (const std::string& name : outputnames(output, *kind)) {
    for (const std::string& in : inputs) {
      if (samefileorname(name, in)) {
        std::string what = name == output ? "the output " + output
                                          : "the output " + output + "'s split file " + name;
        say(command, what + " is the input " + in + "; an input is never replaced");
        return exitcode(GemfExit::output);
      }
    }
  }
  if (!force && present(output)) {
    say(command, output + " exists; -f (--force) replaces it");
    return exitcode(GemfExit::output);
  }
  // With inputs that may be left out, an unreadable one must not end the run here; the engine then
  // reports it as skipped.
  if (!skipbad) {
    for (const std::string& in : inputs) {
      if (TileSetResult<ContainerKind> k = detectcontainer(in); !k)
        return failed(command, k.error());
    }
  }
  return exitcode(GemfExit::ok);
}

// What goes in: the options of the whole run or of one input.
struct SelectionArgs {
  // The texts as typed; an empty one means the option was not given.
  std::string zoom;
  std::string bbox;
  std::string region;
};

// The selection the options give; error says what is wrong with one.
Parsed<Selection> makeselection(const SelectionArgs& a) {
  // Options that are empty add nothing, so empty arguments give a default Selection. Several that
  // are given are gathered in the same Selection. On an error there is no value, and the message
  // is that of the first option found wrong, in the order zoom, box, region.
  Selection sel;
  if (!a.zoom.empty()) {
    Parsed<std::vector<uint32_t>> z = parsezoomlist(a.zoom);
    if (!z.value) return {std::nullopt, z.error};
    ZoomSet set;
    for (uint32_t level : *z.value) set.add(level);
    sel.zooms = set;
  }
  if (!a.bbox.empty()) {
    TileSetResult<GeoBox> box = GeoBox::parse(a.bbox);
    if (!box) return {std::nullopt, box.error().message};
    sel.boxes.push_back(box.value());
  }
  // The first time the region file is read: --region has no validator, unlike --zoom and --bbox,
  // so a bad file is reported from here and the callers turn it into a usage error.
  if (!a.region.empty()) {
    TileSetResult<GeoRegion> region = GeoRegion::load(a.region);
    if (!region) return {std::nullopt, region.error().message};
    sel.regions.push_back(std::move(region.value()));
  }
  return {std::move(sel), ""};
}

CLI::Validator boxcheck() {
  return CLI::Validator(
      [](std::string& text) {
        TileSetResult<GeoBox> b = GeoBox::parse(text);
        return b ? std::string() : b.error().message;
      },
      "");
}

// CLI11 keeps references to the fields, so `a` must outlive the parse. The same holds for the
// other add functions here.
void addselection(CLI::App& sub, SelectionArgs& a) {
  sub.add_option("--zoom", a.zoom, "Only these zoom levels, such as 0-12 or 3,5-7")
      ->type_name("LIST")
      ->check(zoomlistcheck());
  sub.add_option("--bbox", a.bbox,
                 "Only tiles that meet this box in degrees (west > east crosses 180)")
      ->type_name("W,S,E,N")
      ->check(boxcheck());
  sub.add_option("--region", a.region, "Only tiles that meet a GeoJSON Polygon or MultiPolygon")
      ->type_name("FILE");
}

// Overviews: --overviews alone makes them down to zoom 0, --overviews=N down to zoom N.
struct OverviewArgs {
  // Text, because the flag may carry a value; it stays empty when the flag is not given and
  // becomes "0" when it stands alone.
  std::string minzoom;
  int32_t jpegquality = 85;
};

void addoverviews(CLI::App& sub, OverviewArgs& a) {
  // A flag with a value only in the form --overviews=N: a word after it is never taken for one.
  sub.add_flag("--overviews{0}", a.minzoom,
               "Make the missing tiles of lower levels from the four below, down to MINZOOM "
               "(--overviews=MINZOOM; default 0)")
      ->check(wholecheck(0, 32));
  sub.add_option("--jpeg-quality", a.jpegquality, "Quality of JPEG tiles made (default 85)")
      ->type_name("N")
      ->check(wholecheck(1, 100));
}

// No value means no overviews are wanted, which is not the same as 0: `--overviews` gives 0,
// `--overviews=6` gives 6, and leaving it out gives nothing.
std::optional<uint32_t> overviewsasked(CLI::App& sub, const OverviewArgs& a) {
  if (sub.count("--overviews") == 0) return std::nullopt;
  uint32_t zoom = 0;
  // The validator has already held the text to a number in 0..32, so the result of the conversion
  // is not looked at.
  std::from_chars(a.minzoom.data(), a.minzoom.data() + a.minzoom.size(), zoom);
  return zoom;
}

// Each name must be known to overlapfromname(), whose result runcombine() uses without a test.
CLI::Validator rulecheck() {
  return CLI::IsMember(std::vector<std::string>{"replace", "keep", "blend"});
}

void printnotes(const std::vector<std::string>& notes, const std::string& command, bool quiet) {
  if (quiet) return;
  for (const std::string& n : notes) say(command, n);
}

// A count of zero prints no line; runconvert() passes 0 for blended tiles.
void printmade(const std::string& command, uint64_t blended, uint64_t overviews, bool quiet) {
  if (quiet) return;
  if (blended != 0) say(command, std::to_string(blended) + " tiles blended");
  if (overviews != 0) say(command, std::to_string(overviews) + " overview tiles made");
}

struct CombineArgs {
  std::vector<std::string> inputs;
  std::string output;
  bool force = false;
  bool skipbad = false;
  // Taken from the engine's settings so that the defaults have one source; the numbers in the help
  // texts of --rounds and --density are written out and have to be changed with them.
  int32_t rounds = CombineSettings{}.rounds;
  int32_t density = CombineSettings{}.density;
  std::string name;
  std::string excludezoom;
  std::string inputsfrom;
  std::string format;
  std::string splitsize;
  uint32_t threads = 0;
  bool quiet = false;
  SelectionArgs selection;
  std::string overlap = "replace";
  std::string blendformat = "png";
  OverviewArgs overviews;
  // Options of the next input, gathered where they stand (see inputoptions).
  std::vector<std::string> inzoom, inbbox, inregion, inoverlap;
};

// The options that stand before an input apply to it: walking the command line in the order
// CLI11 met its words, each --in-* value is kept for the next INPUT.
Parsed<std::vector<InputOptions>> inputoptions(const CombineArgs& a, const CLI::App& sub) {
  // One entry is made per INPUT met. For `--in-zoom 0-5 a.gemf b.gemf --in-zoom 7 c.gemf` the
  // result has three: levels 0-5, no limit, level 7.
  std::vector<InputOptions> out;
  SelectionArgs pending;
  std::optional<std::string> overlap;
  bool any = false;
  // Next unread value of each --in-* list. parse_order() names an option once for each time it
  // stands on the line, and the options are declared to take exactly one value, so the counters
  // keep in step with the lists.
  size_t z = 0, b = 0, r = 0, o = 0;
  for (const CLI::Option* opt : sub.parse_order()) {
    // Compared with the names gemfmain() declares; an option renamed there alone would fall to the
    // last branch and be ignored.
    const std::string name = opt->get_name();
    if (name == "--in-zoom") {
      // Given twice before one input, the later value replaces the earlier.
      pending.zoom = a.inzoom[z++];
    } else if (name == "--in-bbox") {
      pending.bbox = a.inbbox[b++];
    } else if (name == "--in-region") {
      pending.region = a.inregion[r++];
    } else if (name == "--in-overlap") {
      overlap = a.inoverlap[o++];
    } else if (name == "INPUT") {
      Parsed<Selection> sel = makeselection(pending);
      if (!sel.value) return {std::nullopt, sel.error};
      InputOptions in;
      in.selection = std::move(*sel.value);
      // Left unset when the input has no rule of its own.
      if (overlap) in.overlap = overlapfromname(*overlap);
      out.push_back(std::move(in));
      // Options hold for one input only, so the next starts with none.
      pending = SelectionArgs{};
      overlap.reset();
      // Skips the mark below: an input by itself does not count as an option given.
      continue;
    } else {
      // Options of the whole run, such as --zoom, have no place in the per-input order.
      continue;
    }
    any = true;
  }
  // Values still pending have no input to apply to; going on would drop them silently.
  if (!pending.zoom.empty() || !pending.bbox.empty() || !pending.region.empty() || overlap)
    return {std::nullopt,
            "an --in-zoom, --in-bbox, --in-region or --in-overlap stands after the last input; "
            "such options apply to the input that follows them"};
  // Without a single --in-* option the list is emptied, so the engine gets no per-input options at
  // all instead of a row of defaults.
  if (!any) out.clear();
  return {std::move(out), ""};
}

int runcombine(CombineArgs& a, CLI::App& sub) {
  const std::string command = "combine";
  std::vector<std::string> inputs = a.inputs;
  if (!a.inputsfrom.empty()) {
    Parsed<std::vector<std::string>> list = readnamelist(a.inputsfrom);
    if (!list.value) {
      say(command, "cannot read the list of inputs: " + list.error);
      return exitcode(GemfExit::input);
    }
    // Names from the list go behind those of the command line, which makes them the later inputs:
    // under the default rule "replace" they win where tiles overlap.
    inputs.insert(inputs.end(), list.value->begin(), list.value->end());
  }
  // Tested here and not by CLI11, because inputs can also come from the list or from behind "--".
  if (inputs.empty()) return usage(command, "no input named (INPUT... or --inputs-from FILE)");
  std::optional<ContainerKind> kind;
  if (int s = checkwrite(command, inputs, a.output, a.format, a.force, a.skipbad, kind); s != 0) {
    return s;
  }
  CombineSettings settings;
  settings.inputs = std::move(inputs);
  settings.output = a.output;
  settings.format = kind;
  settings.replace = a.force;
  settings.skipbad = a.skipbad;
  settings.rounds = a.rounds;
  settings.density = a.density;
  // count() tells an empty --name from none: `--name ""` does set the name.
  if (sub.count("--name") != 0) settings.name = a.name;
  // The value is used without a test because zoomlistcheck() accepted the same text during the
  // parse. The split size and the overlap rule below rest on their validators in the same way.
  if (!a.excludezoom.empty()) settings.excludezooms = *parsezoomlist(a.excludezoom).value;
  if (!a.splitsize.empty()) settings.splitsize = *parsesize(a.splitsize, MAX_SPLIT_SIZE).value;
  settings.threads = a.threads;
  // Region files and misplaced --in-* options are found wrong only here, still ahead of
  // combinetilesets(), so status 2 keeps its meaning that nothing was done.
  Parsed<Selection> sel = makeselection(a.selection);
  if (!sel.value) return usage(command, sel.error);
  settings.selection = std::move(*sel.value);
  Parsed<std::vector<InputOptions>> own = inputoptions(a, sub);
  if (!own.value) return usage(command, own.error);
  settings.inputoptions = std::move(*own.value);
  settings.overlap = *overlapfromname(a.overlap);
  settings.blendwebp = a.blendformat == "webp";
  settings.overviews = overviewsasked(sub, a.overviews);
  settings.jpegquality = a.overviews.jpegquality;
  // Drawn on standard error, which keeps standard output to the result line.
  std::unique_ptr<Progress> progress = makeprogress(stderr, a.quiet);
  TileSetResult<CombineReport> done = combinetilesets(settings, *progress);
  if (!done) return failed(command, done.error());
  const CombineReport& report = done.value();
  printnotes(report.notes, command, a.quiet);
  printmade(command, report.blended, report.overviewtiles, a.quiet);
  // Said even with --quiet, as the map lacks these inputs and the status becomes 5.
  for (const SkippedInput& s : report.skipped) say(command, "left out: " + s.why.message);
  if (!a.quiet) {
    std::printf("%s: %llu tiles, %llu bytes\n", a.output.c_str(),
                static_cast<unsigned long long>(report.tiles),
                static_cast<unsigned long long>(report.bytes));
  }
  return finish(command, exitcode(report.skipped.empty() ? GemfExit::ok : GemfExit::partial));
}

// Serves both convert and extract, with one object for each.
struct ConvertArgs {
  std::string input;
  std::string output;
  std::string format;
  bool force = false;
  bool osmand = false;
  bool tms = false;
  std::string splitsize;
  uint32_t threads = 0;
  bool quiet = false;
  // Set by convert's --skip-bad; extract declares no such option, so it stays false there.
  bool skipbad = false;
  SelectionArgs selection;
  OverviewArgs overviews;
};

// The two subcommands differ in how their options are declared, not in the work done; `command`
// serves for the messages.
int runconvert(ConvertArgs& a, CLI::App& sub, const std::string& command) {
  std::optional<ContainerKind> kind;
  // Passes false for skipbad even when --skip-bad is given: for this command the option is about
  // single tiles, and its only input must still be recognised.
  if (int s = checkwrite(command, {a.input}, a.output, a.format, a.force, false, kind); s != 0) {
    return s;
  }
  ConvertSettings settings;
  settings.input = a.input;
  settings.output = a.output;
  settings.format = kind;
  settings.replace = a.force;
  settings.osmand = a.osmand;
  settings.tms = a.tms;
  if (!a.splitsize.empty()) settings.splitsize = *parsesize(a.splitsize, MAX_SPLIT_SIZE).value;
  settings.threads = a.threads;
  Parsed<Selection> sel = makeselection(a.selection);
  if (!sel.value) return usage(command, sel.error);
  settings.selection = std::move(*sel.value);
  settings.overviews = overviewsasked(sub, a.overviews);
  settings.jpegquality = a.overviews.jpegquality;
  settings.skipbadtiles = a.skipbad;
  std::unique_ptr<Progress> progress = makeprogress(stderr, a.quiet);
  TileSetResult<ConvertReport> done = converttileset(settings, *progress);
  if (!done) return failed(command, done.error());
  // Tiles lost to damage are said even with --quiet.
  printnotes(done.value().notes, command, a.quiet && done.value().losttiles == 0);
  printmade(command, 0, done.value().overviewtiles, a.quiet);
  if (!a.quiet) {
    std::printf("%s: %llu tiles, %llu bytes\n", a.output.c_str(),
                static_cast<unsigned long long>(done.value().tiles),
                static_cast<unsigned long long>(done.value().bytes));
  }
  // One lost tile is enough for status 5, also when the copy otherwise succeeded.
  return finish(command, exitcode(done.value().losttiles == 0 ? GemfExit::ok : GemfExit::partial));
}

struct InfoArgs {
  std::string map;
  bool json = false;
};

int runinfo(const InfoArgs& a) {
  const std::string command = "info";
  TileSetResult<TileSetSummary> summary = summarizetileset(a.map);
  if (!summary) return failed(command, summary.error());
  std::string text = a.json ? infojson(summary.value(), false) : infotext(summary.value());
  // The result is not tested here, as finish() finds a failed write through ferror().
  std::fwrite(text.data(), 1, text.size(), stdout);
  return finish(command, exitcode(GemfExit::ok));
}

struct ServeArgs {
  std::vector<std::string> maps;
  int port = DEFAULT_PORT;
  std::string bind = "127.0.0.1";
  uint32_t threads = 0;
  bool quiet = false;
};

int runserve(const ServeArgs& a, CLI::App& sub) {
  const std::string command = "serve";
  for (const std::string& m : a.maps) {
    // The first map that is not recognised ends the run before the server starts.
    if (TileSetResult<ContainerKind> k = detectcontainer(m); !k) return failed(command, k.error());
  }
  ViewOptions options;
  options.maps = a.maps;
  options.host = a.bind;
  options.port = a.port;
  // Lets the server tell `-p 8090` from no option at all, though the number is the same: by the
  // help text, only the default may give way to a free port.
  options.portgiven = sub.count("--port") != 0;
  options.threads = a.threads;
  Console console;
  ServeOutcome served = servemaps(options, !a.quiet, console);
  if (served.status == VIEW_EXIT_OK) return finish(command, exitcode(GemfExit::ok));
  say(command, served.error);
  // A bad map gives 3; other failures, such as an address that cannot be listened on, give 4.
  return exitcode(served.status == VIEW_EXIT_MAP ? GemfExit::input : GemfExit::output);
}

// The subcommand the command line named, or "" for none.
std::string chosen(CLI::App& app) {
  // At most one subcommand is allowed, so the first one found is the answer. It is also asked
  // after a failed parse, to name the subcommand in the message.
  for (CLI::App* sub : app.get_subcommands([](CLI::App* s) { return s->parsed(); })) {
    return sub->get_name();
  }
  return "";
}

void addquiet(CLI::App& sub, bool& quiet) {
  sub.add_flag("-q,--quiet", quiet, "No progress bar, notes or result line");
}

void addthreads(CLI::App& sub, uint32_t& threads) {
  // Not used by serve, which declares its own -j because its threads answer requests instead of
  // copying tiles.
  sub.add_option("-j,--threads", threads, "Threads that copy tiles (0: one per core)")
      ->type_name("N")
      ->check(wholecheck(0, 1024));
}

}  // namespace

const char* gemfversion() { return GEMF_VERSION; }

int gemfmain(int argc, const char* const* argv) {
  CLI::App app(
      "Combines, converts, cuts, checks, describes and serves offline raster tile maps (GEMF, "
      "MBTiles, sqlitedb, PMTiles, folders of tiles).",
      "gemf");
  app.set_version_flag("--version", std::string("gemf ") + gemfversion(),
                       "Print the version and exit");
  app.set_help_flag("-h,--help", "Print this help and exit");
  // Zero is allowed so that a missing subcommand gets this program's own message after the parse.
  app.require_subcommand(0, 1);
  app.footer(std::string("Run 'gemf SUBCOMMAND --help' for a subcommand's options.\n\n") +
             STATUS_TEXT);

  // This and the other argument structs are bound to CLI11 by reference and must live as long as
  // `app` is used.
  CombineArgs c;
  CLI::App* combine = app.add_subcommand(
      "combine", "Combine tile sets into one map; where they overlap the later input wins");
  // Not marked as required, here or for the other positionals: CLI11 would refuse `combine -o
  // out.gemf -- a.gemf` before the words behind the dashes are handed over.
  combine->add_option("INPUT", c.inputs, "GEMF maps, MBTiles and sqlitedb databases")
      ->type_name("INPUT");
  combine->add_option("-o,--output", c.output, "The map to write (required)")->type_name("FILE");
  combine->add_flag("-f,--force", c.force, "Replace an existing output");
  combine->add_flag("--skip-bad", c.skipbad,
                    "Leave out inputs that cannot be read (exit status 5) instead of stopping");
  combine->add_option("--rounds", c.rounds, "Rounds of empty-area removal (default 5)")
      ->type_name("N")
      ->check(wholecheck(0, 1000000));
  combine->add_option("--density", c.density, "Desired range density in tenths, 0..10 (default 8)")
      ->type_name("N")
      ->check(wholecheck(0, 10));
  combine->add_option("--name", c.name, "The output's provider (default: the first input's)")
      ->type_name("TEXT");
  combine->add_option("--exclude-zoom", c.excludezoom, "Zoom levels left out, such as 3,5-7")
      ->type_name("LIST")
      ->check(zoomlistcheck());
  combine->add_option("--inputs-from", c.inputsfrom, "More inputs, one name a line")
      ->type_name("FILE");
  combine->add_option("--format", c.format, "The output's container (default: from its name)")
      ->type_name("FORMAT")
      ->check(CLI::IsMember(FORMATS));
  combine
      ->add_option("--split-size", c.splitsize,
                   "GEMF split files below SIZE bytes (K, M, G; at most 2G = 2,000,000,000)")
      ->type_name("SIZE")
      ->check(sizecheck());
  addselection(*combine, c.selection);
  combine
      ->add_option("--overlap", c.overlap,
                   "Where inputs overlap: replace (the later wins, default), keep (the "
                   "earlier wins), blend (transparent tiles over the one below)")
      ->type_name("RULE")
      ->check(rulecheck());
  combine->add_option("--blend-format", c.blendformat, "Blended tiles as png (default) or webp")
      ->type_name("FORMAT")
      ->check(CLI::IsMember(std::vector<std::string>{"png", "webp"}));
  // One value each time, with no extra ones: an option bound to a vector would otherwise take the
  // INPUT names after it as more values, and the counters in inputoptions() would lose step.
  combine->add_option("--in-zoom", c.inzoom, "The next input: only these zoom levels")
      ->expected(1)
      ->allow_extra_args(false)
      ->type_name("LIST")
      ->check(zoomlistcheck());
  combine->add_option("--in-bbox", c.inbbox, "The next input: only tiles that meet this box")
      ->expected(1)
      ->allow_extra_args(false)
      ->type_name("W,S,E,N")
      ->check(boxcheck());
  combine->add_option("--in-region", c.inregion, "The next input: only tiles in this region")
      ->expected(1)
      ->allow_extra_args(false)
      ->type_name("FILE");
  combine->add_option("--in-overlap", c.inoverlap, "The next input: its overlap rule")
      ->expected(1)
      ->allow_extra_args(false)
      ->type_name("RULE")
      ->check(rulecheck());
  addoverviews(*combine, c.overviews);
  addthreads(*combine, c.threads);
  addquiet(*combine, c.quiet);
  combine->footer(STATUS_TEXT);

  ConvertArgs v;
  CLI::App* convert = app.add_subcommand("convert", "Copy a tile set into another container");
  convert->add_option("IN", v.input, "The tile set to read")->type_name("IN");
  convert->add_option("OUT", v.output, "The tile set to write")->type_name("OUT");
  convert->add_option("--format", v.format, "The output's container (default: from its name)")
      ->type_name("FORMAT")
      ->check(CLI::IsMember(FORMATS));
  convert->add_flag("-f,--force", v.force, "Replace an existing output");
  convert->add_flag("--osmand", v.osmand, "sqlitedb output in OsmAnd's form");
  convert->add_flag("--tms", v.tms, "Folders: rows counted from the south");
  convert->add_flag("--skip-bad", v.skipbad,
                    "A damaged input: copy every tile that can be read, say how many were lost "
                    "(exit status 5)");
  convert
      ->add_option("--split-size", v.splitsize,
                   "GEMF split files below SIZE bytes (K, M, G; at most 2G = 2,000,000,000)")
      ->type_name("SIZE")
      ->check(sizecheck());
  addselection(*convert, v.selection);
  addoverviews(*convert, v.overviews);
  addthreads(*convert, v.threads);
  addquiet(*convert, v.quiet);
  convert->footer(STATUS_TEXT);

  // Separate from convert's arguments; only the one belonging to the parsed subcommand is filled.
  ConvertArgs x;
  CLI::App* extract = app.add_subcommand(
      "extract", "Copy the part of a tile set that --zoom, --bbox and --region select");
  extract->add_option("IN", x.input, "The tile set to read")->type_name("IN");
  extract->add_option("-o,--output", x.output, "The tile set to write (required)")
      ->type_name("OUT");
  extract->add_option("--format", x.format, "The output's container (default: from its name)")
      ->type_name("FORMAT")
      ->check(CLI::IsMember(FORMATS));
  extract->add_flag("-f,--force", x.force, "Replace an existing output");
  extract->add_flag("--osmand", x.osmand, "sqlitedb output in OsmAnd's form");
  extract->add_flag("--tms", x.tms, "Folders: rows counted from the south");
  extract
      ->add_option("--split-size", x.splitsize,
                   "GEMF split files below SIZE bytes (K, M, G; at most 2G = 2,000,000,000)")
      ->type_name("SIZE")
      ->check(sizecheck());
  addselection(*extract, x.selection);
  addoverviews(*extract, x.overviews);
  addthreads(*extract, x.threads);
  addquiet(*extract, x.quiet);
  extract->footer(STATUS_TEXT);

  InfoArgs i;
  CLI::App* info = app.add_subcommand(
      "info", "Describe a map: name, sources, zoom levels, ranges, tiles, bounds, tile kinds");
  info->add_option("MAP", i.map, "A GEMF map, MBTiles or sqlitedb database")

      ->type_name("MAP");
  info->add_flag("--json", i.json, "One JSON object (described in gemf(1)) instead of text");
  info->footer(STATUS_TEXT);

  ServeArgs s;
  CLI::App* serve =
      app.add_subcommand("serve", "Show maps in a web browser on this computer (Ctrl-C stops)");
  serve->add_option("MAP", s.maps, "GEMF maps, MBTiles, sqlitedb or PMTiles files")
      ->type_name("MAP");
  serve
      ->add_option("-p,--port", s.port,
                   "TCP port (default 8090, or a free one when that is taken); 0: any free port")
      ->type_name("N")
      ->check(wholecheck(0, 65535));
  serve->add_option("-b,--bind", s.bind, "Address to listen on (default 127.0.0.1)")
      ->type_name("ADDR");
  serve->add_option("-j,--threads", s.threads, "Threads that serve requests")
      ->type_name("N")
      ->check(wholecheck(0, 1024));
  serve->add_flag("-q,--quiet", s.quiet, "No line per map");
  serve->footer(STATUS_TEXT);

  VerifyArgs vf;
  CLI::App* verify = addverifycommand(app, vf);

  // "--" ends the options: what follows it are arguments, whatever they look like. CLI11 2.1 hands
  // a "--" inside a subcommand back to the main command once the subcommand's positionals have
  // their minimum, so the line is cut there and the rest given to the positionals below.
  std::vector<std::string> words;
  std::vector<std::string> afterdashes;
  bool dashes = false;
  for (int k = 1; k < argc; k++) {
    // Only the first "--" divides the line; a second is an argument like the rest, so `-- a -- b`
    // leaves three words: a, -- and b.
    if (!dashes && std::string_view(argv[k]) == "--") {
      dashes = true;
    } else {
      (dashes ? afterdashes : words).emplace_back(argv[k]);
    }
  }
  std::reverse(words.begin(), words.end());  // CLI11 takes the arguments from the back
  try {
    app.parse(words);
  } catch (const CLI::ParseError& e) {
    // Help and version arrive as exceptions with code 0; exit() prints their text, and finish()
    // then checks that it could be written.
    if (e.get_exit_code() == 0) {  // --help, --version
      app.exit(e, std::cout, std::cerr);
      return finish(chosen(app), exitcode(GemfExit::ok));
    }
    return usage(chosen(app), e.what());
  }
  if (!afterdashes.empty()) {
    // Holds one word that found no place, enough for the message.
    std::string unexpected;
    if (combine->parsed()) {
      c.inputs.insert(c.inputs.end(), afterdashes.begin(), afterdashes.end());
    } else if (convert->parsed()) {
      for (const std::string& w : afterdashes) {
        // Fills IN, then OUT: for `convert a.gemf -- -b.gemf c`, the input is already a.gemf,
        // -b.gemf becomes the output and c is unexpected.
        std::string& slot = v.input.empty() ? v.input : v.output;
        if (slot.empty()) {
          slot = w;
        } else if (unexpected.empty()) {
          unexpected = w;
        }
      }
    } else if (extract->parsed()) {
      // One word at most has a place here, as the output comes from -o. `extract -o o.gemf -- a b`
      // takes a as the input; then 2 > 1 leaves b unexpected. With another input named before the
      // dashes, the allowance is 0. The branches for info and verify count alike.
      if (x.input.empty()) x.input = afterdashes.front();
      if (afterdashes.size() > (x.input == afterdashes.front() ? 1u : 0u))
        unexpected = afterdashes.back();
    } else if (info->parsed()) {
      if (i.map.empty()) i.map = afterdashes.front();
      if (afterdashes.size() > (i.map == afterdashes.front() ? 1u : 0u)) {
        unexpected = afterdashes.back();
      }
    } else if (serve->parsed()) {
      s.maps.insert(s.maps.end(), afterdashes.begin(), afterdashes.end());
    } else if (verify->parsed()) {
      if (vf.map.empty()) vf.map = afterdashes.front();
      if (afterdashes.size() > (vf.map == afterdashes.front() ? 1u : 0u)) {
        unexpected = afterdashes.back();
      }
    } else {
      // Without a subcommand there is nothing to give the words to.
      unexpected = afterdashes.front();
    }
    if (!unexpected.empty()) {
      return usage(chosen(app), "The following argument was not expected: " + unexpected);
    }
  }
  // Done after the words behind "--" are placed, since they may supply what seemed missing.
  std::string missing;
  if (combine->parsed() && combine->count("--output") == 0) missing = "-o/--output FILE";
  if (convert->parsed() && v.input.empty()) missing = "the input IN";
  // Asks for the output only once the input is there, so the message names the first gap.
  if (convert->parsed() && !v.input.empty() && v.output.empty()) missing = "the output OUT";
  if (extract->parsed() && x.input.empty()) missing = "the input IN";
  if (extract->parsed() && !x.input.empty() && extract->count("--output") == 0)
    missing = "-o/--output OUT";
  if (info->parsed() && i.map.empty()) missing = "the map MAP";
  if (serve->parsed() && s.maps.empty()) missing = "a map MAP";
  if (verify->parsed() && vf.map.empty()) missing = "the map MAP";
  if (!missing.empty()) return usage(chosen(app), "missing " + missing);
  if (chosen(app).empty())
    return usage("", "no subcommand given (combine, convert, extract, info, serve, verify)");
  if (combine->parsed()) return runcombine(c, *combine);
  if (convert->parsed()) return runconvert(v, *convert, "convert");
  if (extract->parsed()) return runconvert(x, *extract, "extract");
  if (info->parsed()) return runinfo(i);
  // verify returns its own status, and finish() replaces it only when that is 0 and standard
  // output failed.
  if (verify->parsed()) return finish("verify", runverify(vf));
  // By now a subcommand is known to be present and the others have returned, so this is serve. A
  // new subcommand needs its own line above, or it would end up here.
  return runserve(s, *serve);
}

}  // namespace gemftools
