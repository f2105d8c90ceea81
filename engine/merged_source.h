// A combination read as one tile source, for the containers that are written from a source
// (MBTiles, sqlitedb, PMTiles, folders). It lists the tiles of the plan's ranges in their order,
// each position once with the tile the plan picks there; a tile's address is its position's slot
// in the plan, and its reader reads it from the input that supplies it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/format/rect_index.h"
#include "engine/combined_plan.h"

namespace gemftools {

class MergedSource final : public TileSource {
 public:
  MergedSource(std::string name, const CombinedPlan& plan);

  const std::string& name() const override { return name_; }
  const TileSetMetadata& metadata() const override { return plan_.metadata(); }
  TileSetStatus list(const std::function<void(const ListedTile&)>& visit) override;
  TileSetResult<std::unique_ptr<TileReader>> reader() override;

 private:
  // True when no range before range i of the same level holds the position.
  bool firstrangeof(size_t i, uint32_t zoom, uint32_t x, uint32_t y) const;

  std::string name_;
  const CombinedPlan& plan_;
  std::vector<uint64_t> rangestart_;  // the slot of each range's first position
  // Per level, the ranges of that level (their numbers, ascending) and an index over them.
  struct Level {
    std::vector<uint32_t> range;
    RectIndex index;
  };
  std::vector<Level> levels_;
};

}  // namespace gemftools
