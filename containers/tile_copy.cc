/*
 * Gathers the whole tile list in memory before the first read, so a failed listing or a misplaced
 * tile ends the copy before sink is called.
 */
#include "containers/tile_copy.h"

#include <new>
#include <string>
#include <vector>

#include "containers/tile_extent.h"

namespace gemftools {

TileSetStatus copytiles(TileSource& source, const TileSink& sink) {
  std::vector<ListedTile> tiles;
  std::string misplaced;
  try {
    TileSetStatus listed = source.list([&](const ListedTile& t) {
      // x >> zoom is 0 exactly when x < 2^zoom: on level 2, column 3 passes and column 4 gives 1.
      // The zoom test must come first, as shifting 32 bits by 32 or more is undefined.
      bool inside =
          t.id.zoom <= MAX_TILE_ZOOM && (t.id.x >> t.id.zoom) == 0 && (t.id.y >> t.id.zoom) == 0;
      // visit cannot stop the listing, so the first misplaced position is kept for the message.
      if (!inside && misplaced.empty()) {
        misplaced =
            std::to_string(t.id.zoom) + "/" + std::to_string(t.id.x) + "/" + std::to_string(t.id.y);
      }
      tiles.push_back(t);
    });
    if (!listed) return listed;
  } catch (const std::bad_alloc&) {
    return TileSetError{TileSetFailure::no_memory, source.name() + ": no memory for the tile list"};
  }
  if (!misplaced.empty()) {
    return TileSetError{TileSetFailure::input_damaged,
                        source.name() + ": tile " + misplaced + " lies outside its zoom level"};
  }
  auto reader = source.reader();
  if (!reader) return reader.error();
  // One buffer serves all tiles: the span a sink gets holds only during its call.
  std::vector<uint8_t> bytes;
  for (const ListedTile& t : tiles) {
    if (TileSetStatus r = reader.value()->read(t, bytes); !r) return r;
    if (TileSetStatus w = sink(t.id, bytes); !w) return w;
  }
  return {};
}

}  // namespace gemftools
