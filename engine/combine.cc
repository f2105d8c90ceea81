/*
 * Checks the output, plans the combination and has it written. combinetilesets() settles the
 * container and refuses an unusable output before any input is opened, then lets CombinedPlan do
 * the reading and merging. A GEMF output is written straight from the plan's ranges through
 * callbacks, while other containers see the plan as one merged source. Each step returns its error
 * at once, so a report reaches the caller only after a finished write.
 */
#include "engine/combine.h"

#include <algorithm>
#include <thread>

#include "core/files/names.h"
#include "engine/combined_plan.h"
#include "engine/gemf_output.h"
#include "engine/merged_source.h"
#include "engine/threads.h"
#include "engine/tileset_output.h"

namespace gemftools {

// The words must match exactly, so "Keep" gives nothing.
std::optional<OverlapRule> overlapfromname(std::string_view name) {
  if (name == "replace") return OverlapRule::replace;
  if (name == "keep") return OverlapRule::keep;
  if (name == "blend") return OverlapRule::blend;
  return std::nullopt;
}

TileSetResult<ContainerKind> outputkind(const std::optional<ContainerKind>& format,
                                        const std::string& output) {
  // A given format wins over the name: "out.gemf" with another format set is written in that other
  // format.
  if (format) return *format;
  if (auto k = containerfromname(output)) return *k;
  return TileSetError{TileSetFailure::unsupported,
                      output +
                          ": its name tells no container (end it in .gemf, .mbtiles, "
                          ".sqlitedb or .pmtiles, or in / for a folder, or give the format)"};
}

TileSetStatus checkoutput(const std::string& output, ContainerKind kind,
                          const std::vector<std::string>& inputs, bool replace) {
  // File 0 is compared whether or not it exists. For GEMF the loop goes on while split files
  // exist: with 0, 1 and 2 on disk it compares all three and ends at 3.
  for (const std::string& in : inputs) {
    // Every split file that a GEMF output would write or remove.
    for (uint32_t n = 0;
         n == 0 || (kind == ContainerKind::gemf && fileexists(outputsplitname(output, n))); n++) {
      if (samefile(outputsplitname(output, n), in))
        return TileSetError{TileSetFailure::output_unwritable,
                            output + ": would replace the input " + in};
    }
  }
  // Replacing lifts only this check; the one above, against overwriting an input, holds either
  // way.
  if (!replace && fileexists(output))
    return TileSetError{TileSetFailure::output_exists,
                        output + ": exists (use --force to replace it)"};
  return {};
}

TileSetResult<CombineReport> combinetilesets(const CombineSettings& settings, Progress& progress) {
  CombineReport report;
  TileSetResult<ContainerKind> asked = outputkind(settings.format, settings.output);
  if (!asked) return asked.error();
  ContainerKind kind = asked.value();
  if (TileSetStatus st = checkoutput(settings.output, kind, settings.inputs, settings.replace); !st)
    return st.error();
  TileSetResult<std::unique_ptr<CombinedPlan>> made =
      CombinedPlan::make(settings, progress, report.skipped);
  if (!made) return made.error();
  const CombinedPlan& plan = *made.value();
  report.blended = plan.blended();
  report.overviewtiles = plan.overviewtiles();
  report.notes = plan.notes();
  report.losttiles = plan.losttiles();
  uint32_t threads = threadcount(settings.threads);

  if (kind != ContainerKind::gemf) {
    MergedSource merged(settings.output, plan);
    TileSetOutput out{settings.output, kind,        settings.replace, threads, settings.splitsize,
                      settings.osmand, settings.tms};
    TileSetResult<OutputReport> written = writetileset(merged, out, progress);
    if (!written) return written.error();
    report.tiles = written.value().tiles;
    report.bytes = written.value().bytes;
    return report;
  }
  // The callbacks hold the plan by reference, so they are usable only until this function returns
  // and made frees it.
  PickTile pick = [&](uint32_t zoom, uint32_t x, uint32_t y, TileOrigin& origin) {
    return plan.pick(zoom, x, y, origin);
  };
  OpenTileReader open = [&](uint32_t input) { return plan.openreader(input); };
  // The last member lets the writer ask whether an input changed during the copy, which would make
  // the planned lengths and addresses wrong.
  GemfWriteSettings write{settings.splitsize, threads, settings.replace,
                          [&] { return plan.checkunchanged(); }};
  TileSetResult<GemfWriteReport> written = writeplannedgemf(
      settings.output, plan.provider(), plan.ranges(), pick, open, write, progress);
  if (!written) return written.error();
  report.tiles = written.value().tiles;
  report.bytes = written.value().bytes;
  return report;
}

}  // namespace gemftools
