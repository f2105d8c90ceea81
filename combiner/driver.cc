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
#include "core/map_writer.h"
#include "core/names.h"
#include "core/options.h"
#include "core/status.h"
#include "tiledatabase/mbtconvert.h"
#include "tiledatabase/mbtiles_reader.h"
#include "tiledatabase/sqlconvert.h"

namespace gemftools {

namespace {

// The state of one run: its inputs and their merge tables.
struct CombineRun {
  CombineInputs in;
  MergeTables merge;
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

// "Press enter", the wait, and the end of the run with the status of kind.
[[noreturn]] void failwait(Failure kind) {
  pressenter();
  endrun(quietend(kind));
}

// Converts map argument number k; on success opens its temporary map as the next input. Returns
// false when the map is left out.
bool convertinput(CombineInputs& in, const std::vector<std::string>& maps, size_t k,
                  FileGuard& guard, uint64_t splitlimit) {
  const char* arg = maps[k].c_str();
  if (std::strlen(arg) >= NAME_SIZE) {
    conprintf("Map name too long, left out: %s\n", arg);
    logprintf("Failed to created %s, result %d\n\n", arg, resultnumber(ConvertResult::refused));
    return false;
  }
  if (leftoutbeforeconversion(maps, k, guard)) {
    logprintf("Failed to created %s, result %d\n\n", arg, resultnumber(ConvertResult::refused));
    return false;
  }
  bool gemf = isgemfname(arg);
  char namebuf[NAME_SIZE];
  std::strcpy(namebuf, arg);
  Fault fault;
  ConvertHooks hooks;
  hooks.splitlimit = splitlimit;
  ConvertResult result = gemf                 ? gemfrerange(namebuf, splitlimit, fault)
                         : ismbtiles(namebuf) ? mbtconvert(namebuf, hooks, fault)
                                              : sqlconvert(namebuf, hooks, fault);
  if (fault) endrun(fault);
  if (result != ConvertResult::done) {
    logprintf("Failed to created %s, result %d\n\n", arg, resultnumber(result));
    return false;
  }
  guardset(guard, stripextension(namebuf));
  int32_t j = in.ninputs++;
  int files = initrdblob(in.insets[j], namebuf);
  if (files == 0) {
    conprintf("Cannot init rd blob files: %s\n", in.insets[j].name);
    failwait(Failure::usage);
  }
  logprintf("Created(%d) %s, %d split files\n\n", j, namebuf, files);
  return true;
}

FileGuard guardinputs(int argc, const char* const* argv) { return guardmaps(mapargs(argc, argv)); }

void refuseoutput(const std::string& clash) {
  conprintf("Output %s would replace %s, choose another name with -o\n", options.outname,
            clash.c_str());
  failwait(Failure::usage);
}

// An output named with -o that would replace an input or the temporary map of one is refused
// before any conversion starts.
void checkoutputname(int argc, const char* const* argv) {
  if (options.outname[0] == '\0') return;
  std::string clash = earlyoutputclash(mapargs(argc, argv), options.outname);
  if (!clash.empty()) refuseoutput(clash);
}

// Converts the inputs; returns the number of maps left out (not converted, or beyond the tenth).
int32_t convertall(CombineInputs& in, int argc, const char* const* argv, uint64_t splitlimit) {
  FileGuard guard = guardinputs(argc, argv);
  std::vector<std::string> maps = mapargs(argc, argv);
  int32_t leftout = 0;
  for (size_t k = 0; k < maps.size(); k++) {
    if (in.ninputs < MAX_INPUTS) {
      if (!convertinput(in, maps, k, guard, splitlimit)) leftout++;
    } else {
      conprintf("Map %s left out: at most %d maps are combined\n", maps[k].c_str(), MAX_INPUTS);
      leftout++;
    }
  }
  return leftout;
}

void readheaders(CombineInputs& in, char* provider) {
  for (int32_t j = 0; j < in.ninputs; j++) {
    logprintf("Combining %s, fno=%d", in.insets[j].name, j);
    bool cut = false;
    Fault fault;
    in.inhdrs[j] = readhdr(in.insets[j], j == 0 ? provider : nullptr, fault, &cut);
    if (fault) endrun(fault);
    if (!in.inhdrs[j]) {
      conprintf("Bad header! Press enter");
      waitenter();
      endrun(quietend(Failure::usage));
    }
    if (j == 0) {
      logprintf(", provider=%s\n", provider);
      if (cut) logprintf("Provider text cut to %zu characters\n", NAME_SIZE - 1);
    } else {
      logprintf("\n");
    }
  }
}

OutputPlan planoutput(const MergeTables& m) {
  OutputPlan plan;
  for (uint32_t z = 0; z < GEMF_ZOOM_LEVELS; z++) {
    if (m.zoomcount[z] == 0 || !m.zoomtable[z]) continue;
    const ZoomMergeTable& t = *m.zoomtable[z];
    plan.ntiles += t.ntiles;
    uint32_t live = 0;
    for (const MergeEntry& e : t.entries) {
      if (!e.live()) continue;
      if (options.dumplevel != 0) printrange(dumpform(e, z), true);
      try {
        plan.ranges.push_back(OutputRange{z, e.min_x, e.max_x, e.min_y, e.max_y, e.tiles});
      } catch (const std::bad_alloc&) {
        logprintf("Memory allocation for header failed\n");
        endrun(quietend(Failure::header_no_memory));
      }
      live++;
    }
    logprintf("Zoom %d: %d(%d) ranges, %llu tiles\n", z, live, t.ngathered,
              static_cast<unsigned long long>(t.ntiles));
  }
  return plan;
}

// The output header image: fixed fields, provider, R, then the range records in file order.
HeaderImage buildoutputimage(const char* provider, OutputPlan& plan) {
  HeaderImage img;
  uint64_t size = headerimagesize(std::strlen(provider), plan.ranges.size(), plan.ntiles);
  if (size > 0xFFFFFFFFull ||
      !allocheaderimage(img, provider, static_cast<uint32_t>(plan.ranges.size()),
                        static_cast<uint32_t>(plan.ntiles), 'z')) {
    logprintf("Memory allocation for header failed\n");
    endrun(quietend(Failure::header_no_memory));
  }
  uint64_t index = img.indexpos;
  for (uint32_t i = 0; i < plan.ranges.size(); i++) {
    const OutputRange& r = plan.ranges[i];
    putimagerange(img, i, filerecord(r.zoom, r.min_x, r.max_x, r.min_y, r.max_y, index));
    index += uint64_t{ENTRY_SIZE} * r.tiles;
  }
  return img;
}

// The output's base name, refused when one of its files would replace an input or a temporary map.
void openoutput(const CombineInputs& in, BlobSet& out, int argc, const char* const* argv,
                uint64_t splitlimit) {
  if (options.outname[0] == '\0') {
    std::string def = std::string(in.insets[0].name) + "_";
    if (def.size() >= NAME_SIZE) {
      conprintf("Cannot init wr blob files: %s\n", def.c_str());
      failwait(Failure::usage);
    }
    std::memcpy(options.outname, def.c_str(), def.size() + 1);
  }
  FileGuard guard = guardinputs(argc, argv);
  for (int32_t j = 0; j < in.ninputs; j++) guardset(guard, in.insets[j].name);
  std::string clash = setclash(guard, stripextension(options.outname));
  if (!clash.empty()) refuseoutput(clash);
  if (initwrblob(out, options.outname) == 0) {
    conprintf("Cannot init wr blob files: %s\n", out.name);
    failwait(Failure::usage);
  }
  out.splitlimit = splitlimit;
}

// Returns the density of the output: 100 less the percentage of positions without a tile.
uint64_t copyoutput(CombineRun& run, BlobSet& out, OutputPlan& plan, HeaderImage& img) {
  uint64_t running = img.size;
  progressbegin(out.name, plan.ntiles);
  // Each tile is read as a view of its input's read buffer and written from there: it is used
  // before that input is read again.
  Fault fault;
  uint32_t empty =
      copytiles(out, plan.ranges, img, running, fault,
                [&](const OutputRange& r, uint32_t x, uint32_t y, const uint8_t*& data) {
                  std::span<const uint8_t> view;
                  auto len = static_cast<uint32_t>(gettileview(
                      run.in, run.merge, static_cast<int32_t>(r.zoom), x, y, view, fault));
                  data = view.data();
                  return len;
                });
  if (fault) endrun(fault);
  progressend();
  // With no positions at all nothing is empty: the density is full.
  return plan.ntiles == 0 ? 100 : 100 - (uint64_t{100} * empty) / plan.ntiles;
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
  if (parseswitches(argc, argv) < 1) {
    printmapmeldusage(argc > 0 && argv[0] != nullptr ? argv[0] : "Mapmeld");
    failwait(Failure::usage);
  }
  if (options.outnametoolong) {
    conprintf("The output name does not fit in %zu characters\n", NAME_SIZE - 1);
    failwait(Failure::usage);
  }
  char apptext[NAME_SIZE];
  std::memcpy(apptext, options.apptext, NAME_SIZE);
  options.apptext[0] = '\0';
  checkoutputname(argc, argv);
  CombineRun run;
  int32_t leftout = convertall(run.in, argc, argv, hooks.splitlimit);
  std::memcpy(options.apptext, apptext, NAME_SIZE);
  if (hooks.afterconversions != nullptr) hooks.afterconversions();
  if (run.in.ninputs == 0) {
    conprintf("No good input maps, press enter");
    waitenter();
    endrun(quietend(Failure::no_input));
  }

  char provider[NAME_SIZE];
  readheaders(run.in, provider);
  if (Fault fault = Combine(run.in, run.merge, static_cast<uint32_t>(options.density)))
    endrun(fault);
  OutputPlan plan = planoutput(run.merge);
  HeaderImage img = buildoutputimage(provider, plan);

  BlobSet out;
  openoutput(run.in, out, argc, argv, hooks.splitlimit);
  if (Fault fault = writeplaceholder(out, img)) endrun(fault);
  uint64_t density = copyoutput(run, out, plan, img);
  // The map is done only once its header is written and every file closed: a write that fails
  // there ends the run before the done line.
  if (Fault fault = finishmap(out, img)) endrun(fault);
  logprintf("%s done, file density (100*non_empty_tiles/all) %d\n", out.name,
            static_cast<int>(density));
  for (auto& h : run.in.inhdrs) h = MapHeader{};
  if (options.pause != 0) pressenter();
  // The output is written either way; a script tells by the status whether it lacks a map.
  return closereports(leftout == 0 ? EXIT_OK : EXIT_MAPS_LEFT_OUT);
}

}  // namespace gemftools
