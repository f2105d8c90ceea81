// The tiles of a damaged tile set that can still be read: a source over another one that lists
// only the tiles whose bytes its readers read whole, and counts the others as lost. `gemf convert
// --skip-bad` copies a damaged map through it into a new, sound one. Listing reads every tile once.
#pragma once

#include <cstdint>
#include <memory>

#include "containers/tileset.h"

namespace gemftools {

class ReadableTiles final : public TileSource {
 public:
  explicit ReadableTiles(std::unique_ptr<TileSource> inner) : inner_(std::move(inner)) {}

  const std::string& name() const override { return inner_->name(); }
  const TileSetMetadata& metadata() const override { return inner_->metadata(); }
  // Lists the tiles that read whole; a listing that fails part way keeps what it listed.
  TileSetStatus list(const std::function<void(const ListedTile&)>& visit) override;
  TileSetResult<std::unique_ptr<TileReader>> reader() override { return inner_->reader(); }

  // The tiles left out by the last listing, and whether the listing itself stopped part way.
  uint64_t lost() const { return lost_; }
  bool listingcut() const { return listingcut_; }
  // "N tiles lost: ..." for the run's notes, or "" when none was lost.
  std::string lostnote() const;

 private:
  std::unique_ptr<TileSource> inner_;
  uint64_t lost_ = 0;
  bool listingcut_ = false;
};

}  // namespace gemftools
