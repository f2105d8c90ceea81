#include "engine/combine.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "combiner/merge.h"
#include "core/console.h"
#include "core/log.h"
#include "core/names.h"
#include "engine/convert.h"
#include "engine/gemf_output.h"
#include "engine/planned_input.h"

namespace gemftools {

namespace {

uint32_t threadcount(uint32_t asked) {
  if (asked != 0) return asked;
  return std::max(1u, std::thread::hardware_concurrency());
}

// True when both names are one existing file, or the same text.
bool sameoutput(const std::string& output, const std::string& input) {
  return samefile(output, input);
}

// The merged tables' live entries, zoom by zoom, in table order: the output's ranges.
std::vector<OutputRange> outputranges(const MergeTables& m) {
  std::vector<OutputRange> out;
  for (uint32_t z = 0; z < GEMF_ZOOM_LEVELS; z++) {
    if (m.zoomcount[z] == 0 || !m.zoomtable[z]) continue;
    for (const MergeEntry& e : m.zoomtable[z]->entries) {
      if (e.live()) out.push_back(OutputRange{z, e.min_x, e.max_x, e.min_y, e.max_y});
    }
  }
  return out;
}

}  // namespace

TileSetResult<CombineReport> combinetilesets(const CombineSettings& settings, Progress& progress) {
  CombineReport report;
  ContainerKind kind = ContainerKind::gemf;
  if (settings.format) {
    kind = *settings.format;
  } else if (auto k = containerfromname(settings.output)) {
    kind = *k;
  }
  if (kind != ContainerKind::gemf)
    return TileSetError{TileSetFailure::unsupported, settings.output + ": combining into " +
                                                         std::string(containername(kind)) +
                                                         " is not available yet"};
  for (const std::string& in : settings.inputs) {
    for (uint32_t n = 0; n == 0 || fileexists(outputsplitname(settings.output, n)); n++) {
      if (sameoutput(outputsplitname(settings.output, n), in))
        return TileSetError{TileSetFailure::output_unwritable,
                            settings.output + ": would replace the input " + in};
    }
  }
  if (!settings.replace && fileexists(settings.output))
    return TileSetError{TileSetFailure::output_exists,
                        settings.output + ": exists (use --force to replace it)"};

  Console console;
  Log log(console);
  log.quiet();
  RangeSettings ranges{settings.rounds, settings.density, settings.excludezooms};
  std::vector<PlannedInput> inputs;
  std::vector<MapHeader> plans;
  progress.begin("reading inputs", settings.inputs.size(), 0);
  for (const std::string& name : settings.inputs) {
    TileSetResult<std::unique_ptr<TileSource>> src = opentileset(name, settings.excludezooms);
    TileSetResult<PlannedInput> planned = src ? planinput(log, std::move(src.value()), ranges)
                                              : TileSetResult<PlannedInput>(src.error());
    progress.advance(1, 0);
    if (!planned) {
      if (!settings.skipbad) {
        progress.end();
        return planned.error();
      }
      report.skipped.push_back(SkippedInput{name, planned.error()});
      continue;
    }
    plans.push_back(std::move(planned.value().plan));
    inputs.push_back(std::move(planned.value()));
  }
  progress.end();
  if (inputs.empty()) return TileSetError{TileSetFailure::input_damaged, "no input could be read"};

  MergeTables tables;
  if (Combine(log, plans, tables, static_cast<uint32_t>(settings.density)))
    return TileSetError{TileSetFailure::no_memory, "no memory for the merge of the inputs' ranges"};
  std::vector<OutputRange> out = outputranges(tables);
  std::string provider = settings.name ? *settings.name : inputs.front().provider;

  std::span<const MapHeader> headers(plans);
  PickTile pick = [&](uint32_t zoom, uint32_t x, uint32_t y, TileOrigin& origin) {
    PickedTile p;
    if (zoom >= GEMF_ZOOM_LEVELS || !pickinput(headers, tables, zoom, x, y, p)) return false;
    origin = TileOrigin{p.input, headers[p.input].entryat(p.tile.entrypos())};
    return true;
  };
  OpenTileReader open = [&](uint32_t input) { return inputs[input].source->reader(); };
  GemfWriteSettings write{settings.splitsize, threadcount(settings.threads), settings.replace};
  TileSetResult<GemfWriteReport> written =
      writeplannedgemf(settings.output, provider, out, pick, open, write, progress);
  if (!written) return written.error();
  report.tiles = written.value().tiles;
  report.bytes = written.value().bytes;
  return report;
}

}  // namespace gemftools
