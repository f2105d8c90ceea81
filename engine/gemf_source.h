// A GEMF map as a tile source: its header read once, its tiles read from its split files, which are
// opened once with the map and read through those descriptors by every reader (positioned reads,
// any number of threads at once), so the tiles are those of the version whose header was read.
//
// The listing gives every position once, with the tile that the map's readers show there (the first
// range in header order with a non-empty entry), in header order. Addresses are set offsets.
#pragma once

#include <memory>
#include <string>

#include "containers/tileset.h"
#include "core/files/split_reader.h"
#include "core/format/gemf_layout.h"

namespace gemftools {

class GemfSource final : public TileSource {
 public:
  // Opens the map (its split files up to the first missing number) and reads its header.
  static TileSetResult<std::unique_ptr<GemfSource>> open(const std::string& path);

  const std::string& name() const override { return path_; }
  const TileSetMetadata& metadata() const override { return metadata_; }
  TileSetStatus list(const std::function<void(const ListedTile&)>& visit) override;
  TileSetResult<std::unique_ptr<TileReader>> reader() override;
  TileSetStatus checkunchanged() const override;

  // The parsed header, with its lookup index built.
  const MapHeader& header() const { return header_; }
  // The map's split files, open as one set.
  const SplitReader& set() const { return *set_; }
  // Every source name of the header, in its order (the first is the provider).
  const std::vector<std::string>& sources() const { return sources_; }

 private:
  GemfSource() = default;
  std::string path_;
  TileSetMetadata metadata_;
  std::vector<std::string> sources_;
  MapHeader header_;
  std::shared_ptr<const SplitReader> set_;
};

}  // namespace gemftools
