// The plan of a combination: every input opened and planned (planned_input.h), their ranges
// merged zoom level by zoom level as Mapmeld merges those of its temporary maps, and the output's
// ranges. Where inputs overlap, the later input that has a tile at a position supplies it; a
// position is empty only when no input has a tile there.
//
// The plan is what both kinds of output are made from: a GEMF map takes its ranges and picks its
// tiles through it; any other container reads it as one tile source (merged_source.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "combiner/merge.h"
#include "engine/combine.h"
#include "engine/gemf_output.h"
#include "engine/generated_tiles.h"
#include "engine/planned_input.h"

namespace gemftools {

// The merged tables' live entries, zoom by zoom, in table order: the ranges of an output.
std::vector<OutputRange> outputranges(const MergeTables& m);

class CombinedPlan {
 public:
  // Opens and plans every input. An input that cannot be read fails the plan, or with skipbad is
  // left out and named in skipped. Fails when no input is left.
  static TileSetResult<std::unique_ptr<CombinedPlan>> make(const CombineSettings& settings,
                                                           Progress& progress,
                                                           std::vector<SkippedInput>& skipped);

  const std::vector<OutputRange>& ranges() const { return ranges_; }
  // The output's name: --name, else the first input's provider.
  const std::string& provider() const { return provider_; }
  // The metadata of the first input, under the output's name.
  const TileSetMetadata& metadata() const { return metadata_; }
  uint32_t inputcount() const { return static_cast<uint32_t>(inputs_.size()); }
  // The tile at a position (see PickTile); safe on any number of threads.
  bool pick(uint32_t zoom, uint32_t x, uint32_t y, TileOrigin& origin) const;
  TileSetResult<std::unique_ptr<TileReader>> openreader(uint32_t input) const;
  // Fails when an input's files changed while they were read.
  TileSetStatus checkunchanged() const;
  uint64_t blended() const { return blended_; }
  uint64_t overviewtiles() const { return overviewtiles_; }
  const std::vector<std::string>& notes() const { return notes_; }
  // With skipbadtiles: the tiles of the inputs that could not be read and are left out.
  uint64_t losttiles() const { return losttiles_; }

 private:
  CombinedPlan() = default;
  // The tiles that blending and overviews make (tile_making.cc), added as the last input.
  TileSetStatus blendpass(const CombineSettings& settings, Progress& progress);
  TileSetStatus overviewpass(const CombineSettings& settings, Progress& progress);
  // Reads the tile at a position as the plan picks it, the made tiles first.
  TileSetStatus readpicked(class ReaderCache& readers, const TileId& id, std::vector<uint8_t>& out,
                           bool& found) const;
  std::unique_ptr<GeneratedTiles> generated_;
  uint64_t blended_ = 0;
  uint64_t overviewtiles_ = 0;
  std::vector<std::string> notes_;
  uint64_t losttiles_ = 0;
  std::vector<PlannedInput> inputs_;
  std::vector<OverlapRule> rules_;  // input j's at j
  bool anykeep_ = false;
  std::vector<MapHeader> plans_;  // the inputs' plans, input number j at j
  MergeTables tables_;
  std::vector<OutputRange> ranges_;
  std::string provider_;
  TileSetMetadata metadata_;
};

}  // namespace gemftools
