#include "combiner/driver.h"

#include <cctype>
#include <cstring>
#include <new>
#include <vector>

#include "combiner/file_guard.h"
#include "combiner/gemfrerange.h"
#include "combiner/input_checks.h"
#include "combiner/inputs.h"
#include "combiner/merge.h"
#include "core/codec.h"
#include "core/console.h"
#include "core/header_reader.h"
#include "core/log.h"
#include "core/map_writer.h"
#include "core/names.h"
#include "core/options.h"
#include "core/status.h"
#include "tiledatabase/mbtconvert.h"
#include "tiledatabase/mbtiles_reader.h"
#include "tiledatabase/sqlconvert.h"

namespace gemftools {

namespace {

// The state of one run: its settings, its console and log, its inputs and their merge tables, and
// the name of the output once it is known.
struct CombineRun {
  CombineRun(const ToolOptions& o, Log& l) : options(o), log(l) {}
  const ToolOptions& options;
  Log& log;
  CombineInputs in;
  MergeTables merge;
  std::string outname;
};

// One range of the output map: a live merge entry placed on its zoom level.
struct OutputRange {
  uint32_t zoom = 0;
  uint32_t min_x = 0, max_x = 0, min_y = 0, max_y = 0;  // inclusive bounds
  uint32_t tiles = 0;                                   // its positions, each an index entry
};

// The output map's ranges in output order (zoom by zoom, table order within a zoom) and the number
// of their positions.
struct OutputPlan {
  std::vector<OutputRange> ranges;
  uint64_t ntiles = 0;
};

// "Press enter", the wait, and the end of the run with the status of kind (see endrun).
Fault failwait(Failure kind) { return Fault{kind, "Press enter\n"}; }

// Converts map argument number k; on success opens its temporary map as the next input. Sets left
// when the map is left out. The conversions see the settings without the -a text: it belongs to the
// combined map's provider alone.
Fault convertinput(CombineRun& run, const ToolOptions& convopts,
                   const std::vector<std::string>& maps, size_t k, FileGuard& guard,
                   uint64_t splitlimit, bool& left) {
  Log& log = run.log;
  CombineInputs& in = run.in;
  left = true;
  const char* arg = maps[k].c_str();
  if (std::strlen(arg) >= NAME_SIZE) {
    log.console().printf("Map name too long, left out: %s\n", arg);
    log.printf("Failed to created %s, result %d\n\n", arg, resultnumber(ConvertResult::refused));
    return {};
  }
  if (leftoutbeforeconversion(log.console(), maps, k, guard)) {
    log.printf("Failed to created %s, result %d\n\n", arg, resultnumber(ConvertResult::refused));
    return {};
  }
  bool gemf = isgemfname(arg);
  char namebuf[NAME_SIZE];
  std::strcpy(namebuf, arg);
  Fault fault;
  ConvertHooks hooks;
  hooks.splitlimit = splitlimit;
  // The converted map is read through the files the conversion wrote, never again by name: another
  // run may rename its own map of the same name into place meanwhile.
  SplitReader& written = in.insets[in.ninputs];
  ConvertResult result = gemf ? gemfrerange(convopts, log, namebuf, splitlimit, fault, &written)
                         : ismbtiles(namebuf)
                             ? mbtconvert(convopts, log, namebuf, hooks, fault, &written)
                             : sqlconvert(convopts, log, namebuf, hooks, fault, &written);
  if (fault) return fault;
  if (result != ConvertResult::done) {
    log.printf("Failed to created %s, result %d\n\n", arg, resultnumber(result));
    return {};
  }
  guardset(guard, stripextension(namebuf));
  int32_t j = in.ninputs++;
  int files = in.insets[j].files();
  if (files == 0) {
    log.console().printf("Cannot init rd blob files: %s\n", in.insets[j].name().c_str());
    return failwait(Failure::usage);
  }
  log.printf("Created(%d) %s, %d split files\n\n", j, namebuf, files);
  left = false;
  return {};
}

FileGuard guardinputs(int argc, const char* const* argv) { return guardmaps(mapargs(argc, argv)); }

Fault refuseoutput(Console& console, const std::string& outname, const std::string& clash) {
  console.printf("Output %s would replace %s, choose another name with -o\n", outname.c_str(),
                 clash.c_str());
  return failwait(Failure::usage);
}

// An output named with -o that would replace an input or the temporary map of one is refused
// before any conversion starts.
Fault checkoutputname(CombineRun& run, int argc, const char* const* argv) {
  if (run.options.outname[0] == '\0') return {};
  std::string clash = earlyoutputclash(mapargs(argc, argv), run.options.outname);
  if (!clash.empty()) return refuseoutput(run.log.console(), run.options.outname, clash);
  return {};
}

// Converts the inputs; counts in leftout the maps left out (not converted, or beyond the tenth).
Fault convertall(CombineRun& run, int argc, const char* const* argv, uint64_t splitlimit,
                 int32_t& leftout) {
  ToolOptions convopts = run.options;
  convopts.apptext[0] = '\0';
  FileGuard guard = guardinputs(argc, argv);
  std::vector<std::string> maps = mapargs(argc, argv);
  leftout = 0;
  for (size_t k = 0; k < maps.size(); k++) {
    if (run.in.ninputs < MAX_INPUTS) {
      bool left = false;
      if (Fault fault = convertinput(run, convopts, maps, k, guard, splitlimit, left)) return fault;
      if (left) leftout++;
    } else {
      run.log.console().printf("Map %s left out: at most %d maps are combined\n", maps[k].c_str(),
                               MAX_INPUTS);
      leftout++;
    }
  }
  return {};
}

Fault readheaders(CombineRun& run, char* provider) {
  Log& log = run.log;
  CombineInputs& in = run.in;
  for (int32_t j = 0; j < in.ninputs; j++) {
    log.printf("Combining %s, fno=%d", in.insets[j].name().c_str(), j);
    HeaderRead read = readheader(in.insets[j], run.options.apptext);
    if (read.fault) return read.fault;
    if (!read) {
      log.console().printf("Bad Gemf header\n");
      return Fault{Failure::usage, "Bad header! Press enter"};
    }
    in.inhdrs[j] = std::move(read.header);
    if (j == 0) {
      std::memcpy(provider, read.provider.c_str(), read.provider.size() + 1);
      log.printf(", provider=%s\n", provider);
      if (read.providercut) log.printf("Provider text cut to %zu characters\n", NAME_SIZE - 1);
    } else {
      log.printf("\n");
    }
  }
  return {};
}

Fault planoutput(Log& log, const MergeTables& m, OutputPlan& plan) {
  for (uint32_t z = 0; z < GEMF_ZOOM_LEVELS; z++) {
    if (m.zoomcount[z] == 0 || !m.zoomtable[z]) continue;
    const ZoomMergeTable& t = *m.zoomtable[z];
    plan.ntiles += t.ntiles;
    uint32_t live = 0;
    for (const MergeEntry& e : t.entries) {
      if (!e.live()) continue;
      if (log.dumplevel() != 0) printrange(log, dumpform(e, z), true);
      try {
        plan.ranges.push_back(OutputRange{z, e.min_x, e.max_x, e.min_y, e.max_y, e.tiles});
      } catch (const std::bad_alloc&) {
        log.printf("Memory allocation for header failed\n");
        return quietend(Failure::header_no_memory);
      }
      live++;
    }
    log.printf("Zoom %d: %d(%d) ranges, %llu tiles\n", z, live, t.ngathered,
               static_cast<unsigned long long>(t.ntiles));
  }
  return {};
}

// The output header image: fixed fields, provider, R, then the range records in file order.
Fault buildoutputimage(Log& log, const char* provider, OutputPlan& plan, HeaderImage& img) {
  uint64_t size = headerimagesize(std::strlen(provider), plan.ranges.size(), plan.ntiles);
  if (size > 0xFFFFFFFFull ||
      !allocheaderimage(img, provider, static_cast<uint32_t>(plan.ranges.size()),
                        static_cast<uint32_t>(plan.ntiles), 'z')) {
    log.printf("Memory allocation for header failed\n");
    return quietend(Failure::header_no_memory);
  }
  uint64_t index = img.indexpos;
  for (uint32_t i = 0; i < plan.ranges.size(); i++) {
    const OutputRange& r = plan.ranges[i];
    putimagerange(img, i, filerecord(r.zoom, r.min_x, r.max_x, r.min_y, r.max_y, index));
    index += uint64_t{ENTRY_SIZE} * r.tiles;
  }
  return {};
}

// The output's base name (-o, else the first input's name with "_"), refused when one of its files
// would replace an input or a temporary map.
Fault openoutput(CombineRun& run, SplitWriter& out, int argc, const char* const* argv,
                 uint64_t splitlimit) {
  Console& console = run.log.console();
  run.outname = run.options.outname;
  if (run.outname.empty()) {
    std::string def = run.in.insets[0].name() + "_";
    if (def.size() >= NAME_SIZE) {
      console.printf("Cannot init wr blob files: %s\n", def.c_str());
      return failwait(Failure::usage);
    }
    run.outname = def;
  }
  FileGuard guard = guardinputs(argc, argv);
  for (int32_t j = 0; j < run.in.ninputs; j++) guardset(guard, run.in.insets[j].name());
  std::string clash = setclash(guard, stripextension(run.outname));
  if (!clash.empty()) return refuseoutput(console, run.outname, clash);
  if (!out.create(run.outname, run.log, splitlimit)) {
    console.printf("Cannot init wr blob files: %s\n", out.name().c_str());
    return failwait(Failure::usage);
  }
  return {};
}

// Sets density to that of the output: 100 less the percentage of positions without a tile.
Fault copyoutput(CombineRun& run, SplitWriter& out, OutputPlan& plan, HeaderImage& img,
                 uint64_t& density) {
  Console& console = run.log.console();
  uint64_t running = img.size;
  console.progressbegin(out.name().c_str(), plan.ntiles);
  // Each tile is read as a view of its input's read buffer and written from there: it is used
  // before that input is read again.
  Fault fault;
  uint32_t empty =
      copytiles(console, out, plan.ranges, img, running, fault,
                [&](const OutputRange& r, uint32_t x, uint32_t y, const uint8_t*& data) {
                  std::span<const uint8_t> view;
                  auto len = static_cast<uint32_t>(gettileview(
                      run.in, run.merge, static_cast<int32_t>(r.zoom), x, y, view, fault));
                  data = view.data();
                  return len;
                });
  if (fault) return fault;
  console.progressend();
  // Every input read whole as one version, or the output is never named.
  for (int32_t j = 0; j < run.in.ninputs; j++) {
    if (Fault changed = run.in.insets[j].checkunchanged()) return changed;
  }
  // With no positions at all nothing is empty: the density is full.
  density = plan.ntiles == 0 ? 100 : 100 - (uint64_t{100} * empty) / plan.ntiles;
  return {};
}

// The run after the switches are read: its exit status when it goes to its end, else the fault
// that ends it.
Fault combine(CombineRun& run, int argc, const char* const* argv, const MapmeldHooks& hooks,
              int& status) {
  Log& log = run.log;
  Console& console = log.console();
  if (run.options.outnametoolong) {
    console.printf("The output name does not fit in %zu characters\n", NAME_SIZE - 1);
    return failwait(Failure::usage);
  }
  if (Fault fault = checkoutputname(run, argc, argv)) return fault;
  int32_t leftout = 0;
  if (Fault fault = convertall(run, argc, argv, hooks.splitlimit, leftout)) return fault;
  if (hooks.afterconversions != nullptr) hooks.afterconversions();
  if (run.in.ninputs == 0) return Fault{Failure::no_input, "No good input maps, press enter"};

  char provider[NAME_SIZE];
  if (Fault fault = readheaders(run, provider)) return fault;
  if (Fault fault = Combine(log, run.in, run.merge, static_cast<uint32_t>(run.options.density)))
    return fault;
  OutputPlan plan;
  if (Fault fault = planoutput(log, run.merge, plan)) return fault;
  HeaderImage img;
  if (Fault fault = buildoutputimage(log, provider, plan, img)) return fault;

  SplitWriter out;
  if (Fault fault = openoutput(run, out, argc, argv, hooks.splitlimit)) return fault;
  if (Fault fault = writeplaceholder(out, img)) return fault;
  uint64_t density = 0;
  if (Fault fault = copyoutput(run, out, plan, img, density)) return fault;
  // The map is done only once its header is written and every file closed: a write that fails
  // there ends the run before the done line.
  if (Fault fault = finishmap(out, img)) return fault;
  log.printf("%s done, file density (100*non_empty_tiles/all) %d\n", out.name().c_str(),
             static_cast<int>(density));
  for (auto& h : run.in.inhdrs) h = MapHeader{};
  if (run.options.pause != 0) pressenter(console);
  // The output is written either way; a script tells by the status whether it lacks a map.
  status = leftout == 0 ? EXIT_OK : EXIT_MAPS_LEFT_OUT;
  return {};
}

}  // namespace

bool isgemfname(const std::string& name) {
  std::string file = filepart(name);
  size_t dot = file.rfind('.');
  if (dot == std::string::npos || file.size() - dot - 1 < 4) return false;
  const char* want = "gemf";
  for (size_t i = 0; i < 4; i++) {
    if (std::tolower(static_cast<unsigned char>(file[dot + 1 + i])) != want[i]) return false;
  }
  return true;
}

int runmapmeld(int argc, const char* const* argv, const MapmeldHooks& hooks) {
  Console console;
  Log log(console);
  ToolOptions options = defaultoptions();
  if (parseswitches(argc, argv, options, log) < 1) {
    printmapmeldusage(console, argc > 0 && argv[0] != nullptr ? argv[0] : "Mapmeld");
    return endrun(failwait(Failure::usage), console);
  }
  CombineRun run(options, log);
  int status = EXIT_OK;
  if (Fault fault = combine(run, argc, argv, hooks, status)) return endrun(fault, console);
  return log.closereports(status);
}

}  // namespace gemftools
