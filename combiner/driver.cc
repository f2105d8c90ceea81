#include "combiner/driver.h"

#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "combiner/file_guard.h"
#include "combiner/gemfrerange.h"
#include "combiner/input_checks.h"
#include "combiner/inputs.h"
#include "combiner/merge.h"
#include "core/files/map_writer.h"
#include "core/files/names.h"
#include "core/format/codec.h"
#include "core/format/header_reader.h"
#include "core/run/console.h"
#include "core/run/log.h"
#include "core/run/options.h"
#include "programs/enter_wait.h"
#include "programs/exit_status.h"
#include "programs/meldsift_console.h"
#include "tiledatabase/mbtconvert.h"
#include "tiledatabase/mbtiles_reader.h"
#include "tiledatabase/sqlconvert.h"

namespace gemftools {

namespace {

// The state of one run: its settings and map arguments (the command line, read once), its console
// and log, the files it must not replace, its inputs and their merge tables, and the name of the
// output once it is known.
struct CombineRun {
  CombineRun(const ToolOptions& o, std::vector<std::string> m, Log& l)
      : options(o), maps(std::move(m)), log(l), guard(guardmaps(maps)) {}
  const ToolOptions& options;
  const std::vector<std::string> maps;
  Log& log;
  // Every map argument with its split files, and the temporary map of every input converted.
  FileGuard guard;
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

// Converts map argument number k; on success opens its temporary map as the next input. Sets left
// when the map is left out. The conversions see the settings without the -a text: it belongs to the
// combined map's provider alone.
RunEnd convertinput(CombineRun& run, const ToolOptions& convopts, size_t k, uint64_t splitlimit,
                    bool& left) {
  Log& log = run.log;
  CombineInputs& in = run.in;
  left = true;
  const std::string& arg = run.maps[k];
  if (arg.size() >= NAME_SIZE) {
    log.console().printf("Map name too long, left out: %s\n", arg.c_str());
    log.printf("Failed to created %s, result %d\n\n", arg.c_str(),
               resultnumber(ConvertResult::refused));
    return {};
  }
  if (leftoutbeforeconversion(log.console(), run.maps, k, run.guard)) {
    log.printf("Failed to created %s, result %d\n\n", arg.c_str(),
               resultnumber(ConvertResult::refused));
    return {};
  }
  ConvertHooks hooks;
  hooks.splitlimit = splitlimit;
  // The converted map is read through the files the conversion wrote, never again by name: another
  // run may rename its own map of the same name into place meanwhile.
  SplitReader& written = in.insets[in.ninputs];
  ConvertOutcome outcome = isgemfname(arg) ? gemfrerange(convopts, log, arg, splitlimit, &written)
                           : ismbtiles(arg.c_str())
                               ? mbtconvert(convopts, log, arg, hooks, &written)
                               : sqlconvert(convopts, log, arg, hooks, &written);
  if (RunEnd end = outcome.fault()) return end;
  if (!outcome.written()) {
    log.printf("Failed to created %s, result %d\n\n", arg.c_str(), resultnumber(outcome.result()));
    return {};
  }
  const std::string& mapfile = outcome.map();
  guardset(run.guard, stripextension(mapfile));
  int32_t j = in.ninputs++;
  int files = in.insets[j].files();
  if (files == 0) {
    log.console().printf("Cannot init rd blob files: %s\n", in.insets[j].name().c_str());
    return RunEnd::pressenter(EXIT_USAGE);
  }
  log.printf("Created(%d) %s, %d split files\n\n", j, mapfile.c_str(), files);
  left = false;
  return {};
}

RunEnd refuseoutput(Console& console, const std::string& outname, const std::string& clash) {
  console.printf("Output %s would replace %s, choose another name with -o\n", outname.c_str(),
                 clash.c_str());
  return RunEnd::pressenter(EXIT_USAGE);
}

// An output named with -o that would replace an input or the temporary map of one is refused
// before any conversion starts.
RunEnd checkoutputname(CombineRun& run) {
  if (run.options.outname[0] == '\0') return {};
  std::string clash = earlyoutputclash(run.guard, run.maps, run.options.outname);
  if (!clash.empty()) return refuseoutput(run.log.console(), run.options.outname, clash);
  return {};
}

// Converts the inputs; counts in leftout the maps left out (not converted, or beyond the tenth).
RunEnd convertall(CombineRun& run, uint64_t splitlimit, int32_t& leftout) {
  ToolOptions convopts = run.options;
  convopts.apptext[0] = '\0';
  leftout = 0;
  for (size_t k = 0; k < run.maps.size(); k++) {
    if (run.in.ninputs < MAX_INPUTS) {
      bool left = false;
      if (RunEnd end = convertinput(run, convopts, k, splitlimit, left)) return end;
      if (left) leftout++;
    } else {
      run.log.console().printf("Map %s left out: at most %d maps are combined\n",
                               run.maps[k].c_str(), MAX_INPUTS);
      leftout++;
    }
  }
  return {};
}

RunEnd readheaders(CombineRun& run, char* provider) {
  Log& log = run.log;
  CombineInputs& in = run.in;
  for (int32_t j = 0; j < in.ninputs; j++) {
    log.printf("Combining %s, fno=%d", in.insets[j].name().c_str(), j);
    HeaderRead read = readheader(in.insets[j], run.options.apptext);
    if (read.fault) return read.fault;
    if (!read) {
      log.console().printf("Bad Gemf header\n");
      return RunEnd::afterwait(EXIT_USAGE, "Bad header! Press enter");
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

RunEnd planoutput(Log& log, const MergeTables& m, OutputPlan& plan) {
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
        return RunEnd::quiet(EXIT_HEADER_MEM);
      }
      live++;
    }
    log.printf("Zoom %d: %d(%d) ranges, %llu tiles\n", z, live, t.ngathered,
               static_cast<unsigned long long>(t.ntiles));
  }
  return {};
}

// The output header image: fixed fields, provider, R, then the range records in file order.
RunEnd buildoutputimage(Log& log, const char* provider, OutputPlan& plan, HeaderImage& img) {
  uint64_t size = headerimagesize(std::strlen(provider), plan.ranges.size(), plan.ntiles);
  if (size > 0xFFFFFFFFull ||
      !allocheaderimage(img, provider, static_cast<uint32_t>(plan.ranges.size()),
                        static_cast<uint32_t>(plan.ntiles), 'z')) {
    log.printf("Memory allocation for header failed\n");
    return RunEnd::quiet(EXIT_HEADER_MEM);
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
RunEnd openoutput(CombineRun& run, SplitWriter& out, uint64_t splitlimit) {
  Console& console = run.log.console();
  run.outname = run.options.outname;
  if (run.outname.empty()) {
    std::string def = run.in.insets[0].name() + "_";
    if (def.size() >= NAME_SIZE) {
      console.printf("Cannot init wr blob files: %s\n", def.c_str());
      return RunEnd::pressenter(EXIT_USAGE);
    }
    run.outname = def;
  }
  std::string clash = setclash(run.guard, stripextension(run.outname));
  if (!clash.empty()) return refuseoutput(console, run.outname, clash);
  if (!out.create(run.outname, run.log, splitlimit)) {
    console.printf("Cannot init wr blob files: %s\n", out.name().c_str());
    return RunEnd::pressenter(EXIT_USAGE);
  }
  return {};
}

// Sets density to that of the output: 100 less the percentage of positions without a tile.
RunEnd copyoutput(CombineRun& run, SplitWriter& out, OutputPlan& plan, HeaderImage& img,
                  uint64_t& density) {
  Console& console = run.log.console();
  uint64_t running = img.size;
  console.progressbegin(out.name().c_str(), plan.ntiles);
  // Each tile is located in its input's files and copied from there (SplitWriter::appendfrom).
  Fault fault;
  uint32_t empty = copytiles(
      console, out, plan.ranges, img, running, fault,
      [&](const OutputRange& r, uint32_t x, uint32_t y, FetchedBytes& bytes) {
        return gettileplace(run.in, run.merge, static_cast<int32_t>(r.zoom), x, y, bytes, fault);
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

// The run after the switches are read: its exit status when it goes to its end, else how it ends
// early.
RunEnd combine(CombineRun& run, const MapmeldHooks& hooks, int& status) {
  Log& log = run.log;
  Console& console = log.console();
  if (run.options.outnametoolong) {
    console.printf("The output name does not fit in %zu characters\n", NAME_SIZE - 1);
    return RunEnd::pressenter(EXIT_USAGE);
  }
  if (RunEnd end = checkoutputname(run)) return end;
  int32_t leftout = 0;
  if (RunEnd end = convertall(run, hooks.splitlimit, leftout)) return end;
  if (hooks.afterconversions != nullptr) hooks.afterconversions();
  if (run.in.ninputs == 0)
    return RunEnd::afterwait(EXIT_NO_INPUT, "No good input maps, press enter");

  char provider[NAME_SIZE];
  if (RunEnd end = readheaders(run, provider)) return end;
  if (RunEnd end = Combine(log, run.in, run.merge, static_cast<uint32_t>(run.options.density)))
    return end;
  OutputPlan plan;
  if (RunEnd end = planoutput(log, run.merge, plan)) return end;
  HeaderImage img;
  if (RunEnd end = buildoutputimage(log, provider, plan, img)) return end;

  SplitWriter out;
  if (RunEnd end = openoutput(run, out, hooks.splitlimit)) return end;
  if (RunEnd end = writeplaceholder(out, img)) return end;
  uint64_t density = 0;
  if (RunEnd end = copyoutput(run, out, plan, img, density)) return end;
  // The map is done only once its header is written and every file closed: a write that fails
  // there ends the run before the done line.
  if (RunEnd end = finishmap(out, img)) return end;
  log.printf("%s done, file density (100*non_empty_tiles/all) %d\n", out.name().c_str(),
             static_cast<int>(density));
  for (auto& h : run.in.inhdrs) h = MapHeader{};
  if (run.options.pause != 0) pressenter(console);
  // The output is written either way; a script tells by the status whether it lacks a map.
  status = leftout == 0 ? EXIT_OK : EXIT_MAPS_LEFT_OUT;
  return {};
}

}  // namespace

int runmapmeld(int argc, const char* const* argv, const MapmeldHooks& hooks) {
  Console console;
  Log log(console);
  ToolOptions options = defaultoptions();
  std::vector<std::string> maps = parseswitches(argc, argv, options, log);
  if (maps.empty()) {
    printmapmeldusage(console, argc > 0 && argv[0] != nullptr ? argv[0] : "Mapmeld");
    return endrun(RunEnd::pressenter(EXIT_USAGE), console);
  }
  CombineRun run(options, std::move(maps), log);
  int status = EXIT_OK;
  if (RunEnd end = combine(run, hooks, status)) return endrun(end, console);
  return finishrun(log, status);
}

}  // namespace gemftools
