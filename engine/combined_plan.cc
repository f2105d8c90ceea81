/*
 * Opens and plans the inputs, merges their ranges and answers which input supplies a position.
 * make() is the only way to a plan: it plans the inputs one by one, merges them, runs the blend
 * and overview passes if asked for, and merges again when these made tiles. inputs_, plans_ and
 * rules_ run in parallel, one index meaning the same input in each, so they must grow together.
 * Once made, the plan is only read, through const methods.
 */
#include "engine/combined_plan.h"

#include "core/run/console.h"
#include "core/run/log.h"
#include "engine/convert.h"
#include "engine/readable_tiles.h"
#include "engine/threads.h"

namespace gemftools {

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

TileSetResult<std::unique_ptr<CombinedPlan>> CombinedPlan::make(
    const CombineSettings& settings, Progress& progress, std::vector<SkippedInput>& skipped) {
  std::unique_ptr<CombinedPlan> plan(new CombinedPlan);
  Console console;
  Log log(console);
  // planinput() and Combine() want a Log; with no sink their lines are dropped, and the user hears
  // of problems through notes, skipped inputs and errors.
  log.quiet();
  progress.begin("reading inputs", settings.inputs.size(), 0);
  for (size_t i = 0; i < settings.inputs.size(); i++) {
    const std::string& name = settings.inputs[i];
    RangeSettings ranges{settings.rounds, settings.density, {}, settings.selection};
    if (i < settings.inputoptions.size())
      ranges.selection = intersect(settings.selection, settings.inputoptions[i].selection);
    // Levels no selection keeps, and those left out, are not even read.
    std::vector<uint32_t> excluded = settings.excludezooms;
    // With only zooms 10 to 12 selected, every other level is added here; one already in
    // excludezooms may then be listed twice.
    for (uint32_t z = 0; z < GEMF_ZOOM_LEVELS; z++)
      if (!ranges.selection.haszoom(z)) excluded.push_back(z);
    ranges.excludedzooms = excluded;
    TileSetResult<std::unique_ptr<TileSource>> src =
        opentileset(name, OpenSettings{excluded, false, threadcount(settings.threads)});
    ReadableTiles* readable = nullptr;
    if (src && settings.skipbadtiles) {
      auto wrapped = std::make_unique<ReadableTiles>(std::move(src.value()));
      // Moving the unique_ptr does not move the object, so this pointer still reaches the wrapper
      // after planinput() has taken over the source.
      readable = wrapped.get();
      src = std::unique_ptr<TileSource>(std::move(wrapped));
    }
    TileSetResult<PlannedInput> planned = src ? planinput(log, std::move(src.value()), ranges)
                                              : TileSetResult<PlannedInput>(src.error());
    // planned is tested first because after a failure the source, and readable with it, may be
    // gone.
    if (planned && readable != nullptr && !readable->lostnote().empty()) {
      plan->notes_.push_back(readable->lostnote());
      plan->losttiles_ += readable->lost();
    }
    progress.advance(1, 0);
    if (!planned) {
      if (!settings.skipbad) {
        progress.end();
        return planned.error();
      }
      skipped.push_back(SkippedInput{name, planned.error()});
      continue;
    }
    // i counts the listed inputs, the plan's vectors only those kept: if input 1 of 0, 1, 2 is
    // skipped, input 2 becomes number 1 in the plan but still takes inputoptions[2].
    OverlapRule rule = settings.overlap;
    if (i < settings.inputoptions.size() && settings.inputoptions[i].overlap)
      rule = *settings.inputoptions[i].overlap;
    // The first input's rule never matters: there is nothing below it.
    if (!plan->inputs_.empty() && rule == OverlapRule::keep) plan->anykeep_ = true;
    plan->rules_.push_back(rule);
    if (planned.value().abovetop != 0)
      plan->notes_.push_back(name + ": " + std::to_string(planned.value().abovetop) +
                             " tiles left out: zoom levels above 32 cannot be kept");
    // Combine() needs the headers in one vector, so the plan is moved out before the rest; read it
    // from plans_[j] afterwards, not from inputs_[j].
    plan->plans_.push_back(std::move(planned.value().plan));
    plan->inputs_.push_back(std::move(planned.value()));
  }
  progress.end();
  if (plan->inputs_.empty())
    return TileSetError{TileSetFailure::input_damaged, "no input could be read"};
  if (Combine(log, plan->plans_, plan->tables_, static_cast<uint32_t>(settings.density)))
    return TileSetError{TileSetFailure::no_memory, "no memory for the merge of the inputs' ranges"};
  bool anyblend = false;
  // Starts at 1 because the first input has nothing below it to blend with.
  for (size_t j = 1; j < plan->rules_.size(); j++)
    if (plan->rules_[j] == OverlapRule::blend) anyblend = true;
  if (anyblend || settings.overviews) {
    std::string folder = settings.output;
    size_t slash = folder.find_last_of('/');
    // "maps/out.gemf" gives "maps", "/out.gemf" gives "/" and "out.gemf" gives ".".
    folder = slash == std::string::npos ? "." : folder.substr(0, slash + (slash == 0 ? 1 : 0));
    TileSetResult<std::unique_ptr<GeneratedTiles>> store = GeneratedTiles::create(folder);
    if (!store) return store.error();
    plan->generated_ = std::move(store.value());
    // Blending goes before the overviews so that these can be made from tiles already blended.
    if (anyblend)
      if (TileSetStatus st = plan->blendpass(settings, progress); !st) return st.error();
    if (settings.overviews)
      if (TileSetStatus st = plan->overviewpass(settings, progress); !st) return st.error();
    if (plan->generated_->count() > 0) {
      RangeSettings made{settings.rounds, settings.density, {}, {}};
      TileSetResult<PlannedInput> planned =
          planinput(log, plan->generated_->source("tiles made by this run"), made);
      if (!planned) return planned.error();
      // As the last input with the replace rule, a made tile wins over all others at its position.
      // The first merge knows nothing of this input, hence the second one.
      plan->rules_.push_back(OverlapRule::replace);
      plan->plans_.push_back(std::move(planned.value().plan));
      plan->inputs_.push_back(std::move(planned.value()));
      if (Combine(log, plan->plans_, plan->tables_, static_cast<uint32_t>(settings.density)))
        return TileSetError{TileSetFailure::no_memory,
                            "no memory for the merge of the inputs' ranges"};
    }
  }
  plan->ranges_ = outputranges(plan->tables_);
  // front() is the first input kept, which with skipbad need not be the first listed. It is not
  // the made tiles, as those are added only after the check for an empty plan.
  plan->provider_ = settings.name ? *settings.name : plan->inputs_.front().provider;
  plan->metadata_ = plan->inputs_.front().source->metadata();
  plan->metadata_.name = plan->provider_;
  return plan;
}

bool CombinedPlan::pick(uint32_t zoom, uint32_t x, uint32_t y, TileOrigin& origin) const {
  if (zoom >= GEMF_ZOOM_LEVELS || !tables_.zoomtable[zoom]) return false;
  PickedTile p;
  if (!anykeep_) {
    if (!pickinput(plans_, tables_, zoom, x, y, p)) return false;
  } else {
    // Taken in input order, a tile replaces the one so far unless its input keeps what lies below;
    // the first tile is taken whatever its rule. So the latest replacing input with a tile wins,
    // and without one the earliest input with a tile.
    bool found = false;
    // Returning true asks for the next lower input. With rules replace, replace, keep and a tile
    // in each, input 2 is taken first, then input 1 overwrites it and ends the walk.
    eachtileat(plans_, tables_, zoom, x, y, [&](const PickedTile& t) {
      p = t;
      found = true;
      // Blending inputs count as replacing here: where a blend made a tile, that tile is the last
      // input's, which replaces everything below it.
      return rules_[t.input] == OverlapRule::keep;
    });
    if (!found) return false;
  }
  // origin is set only on success, so a caller must test the result before using it.
  origin = TileOrigin{p.input, plans_[p.input].entryat(p.tile.entrypos())};
  return true;
}

TileSetStatus CombinedPlan::checkunchanged() const {
  for (const PlannedInput& in : inputs_)
    if (TileSetStatus st = in.source->checkunchanged(); !st) return st;
  return {};
}

// input is the plan's own number, as a TileOrigin carries it, and must be below inputcount().
TileSetResult<std::unique_ptr<TileReader>> CombinedPlan::openreader(uint32_t input) const {
  return inputs_[input].source->reader();
}

}  // namespace gemftools
