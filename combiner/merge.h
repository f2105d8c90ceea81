// The cross-map range merge and the tile lookup of the combiner.
//
// Combine() gathers the ranges of every input into one ZoomMergeTable per zoom level (gathered
// entries, each with the input it comes from) and merges, in one greedy pass, pairs whose bounding
// rectangle is dense enough into a new entry (merged, counted as fully dense). An entry merged into
// another is absorbed and stays in the table. The output map gets exactly the live entries.
//
// gettile() picks, among the inputs whose gathered entries hold the position, the last one (the
// latest on the command line) that has a tile there and returns that tile; the position is empty
// only when none of them has one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "combiner/inputs.h"
#include "core/files/blobset.h"
#include "core/files/map_writer.h"
#include "core/format/gemf_layout.h"
#include "core/format/limits.h"
#include "core/format/readtile.h"
#include "core/format/rect_index.h"
#include "core/run/fault.h"

namespace gemftools {

// Where an entry of a merge table comes from: a range of one input, or the merge of two entries.
enum class EntryOrigin : uint8_t { gathered, merged };
// Whether the entry is one of the zoom's output ranges, or has been merged into a later entry.
enum class EntryState : uint8_t { live, absorbed };

struct MergeEntry {
  uint32_t min_x = 0, max_x = 0, min_y = 0, max_y = 0;  // inclusive bounds
  uint32_t tiles = 0;  // positions of the rectangle (the merge test counts a merged one as dense)
  EntryOrigin origin = EntryOrigin::gathered;
  EntryState state = EntryState::live;
  uint32_t input = 0;      // gathered: the input number; merged: 0
  uint64_t inputoffs = 0;  // gathered: its first index entry in the input's header block; merged: 0

  bool live() const { return state == EntryState::live; }
};

// The entry as the dump lists it, in the table's range form: the input number (gathered) or the
// zoom level plus 256 (merged) in place of the zoom, tiles 0 once absorbed, offs the input offset.
TileRange dumpform(const MergeEntry& e, uint32_t zoom);

struct ZoomMergeTable {
  uint32_t ngathered = 0;
  uint64_t ntiles = 0;  // positions covered by the live entries (held wide: it is a sum)
  std::vector<MergeEntry> entries;  // gathered ones (0..ngathered-1) first, merged ones after
  RectIndex gathered;  // lookup over entries 0..ngathered-1, built once after the merge

  uint32_t nranges() const { return static_cast<uint32_t>(entries.size()); }
  // The table's length in the range layout: a 16-byte head and 32 bytes per entry.
  uint32_t nbytes() const {
    return static_cast<uint32_t>(std::min<uint64_t>(16 + uint64_t{32} * entries.size(), LIMIT32));
  }
};

// The merge tables of one combine: per zoom level the number of input ranges and, where there are
// any, the table. Owned by the run, like its inputs.
struct MergeTables {
  int32_t zoomcount[GEMF_ZOOM_LEVELS] = {};
  std::unique_ptr<ZoomMergeTable> zoomtable[GEMF_ZOOM_LEVELS];
};

// Fills the tables from the inputs' headers (any earlier contents replaced) and builds the inputs'
// tile lookups. Returns no Fault, or mergenomemory() when a table or a lookup cannot be had.
// headers[j] is input number j; an input's tiles are those its header's entries give.
[[nodiscard]] Fault Combine(Log& log, std::span<const MapHeader> headers, MergeTables& m,
                            uint32_t density);
[[nodiscard]] Fault Combine(Log& log, const CombineInputs& in, MergeTables& m, uint32_t density);

// The input that supplies (z, x, y): among the inputs whose gathered entries hold the position, the
// last one in input order that has a tile there, with that tile's entry in its header.
struct PickedTile {
  uint32_t input = 0;
  FoundTile tile;
};

// False when no covering input has a tile at (z, x, y). The tables must come from Combine() over
// the same headers; any number of threads may pick at once.
bool pickinput(std::span<const MapHeader> headers, const MergeTables& m, uint32_t z, uint32_t x,
               uint32_t y, PickedTile& picked);

// Calls visit(PickedTile) for every input whose gathered entries hold (z, x, y) and that has a tile
// there, the latest input first, until visit returns false. (pickinput() is the first of them.)
template <class Visit>
void eachtileat(std::span<const MapHeader> headers, const MergeTables& m, uint32_t z, uint32_t x,
                uint32_t y, Visit&& visit) {
  const ZoomMergeTable& t = *m.zoomtable[z];
  std::span<const uint32_t> ids = rectcandidates(t.gathered, x, y);
  int64_t tried = -1;
  // Gathered entries are in input order: walked backwards, consecutive entries of one input are
  // looked up once.
  for (size_t k = ids.size(); k-- > 0;) {
    uint32_t id = ids[k];
    if (!rectholds(t.gathered.rects[id], x, y)) continue;
    uint32_t input = t.entries[id].input;
    if (input == tried) continue;
    tried = input;
    FoundTile found = findtile(headers[input], z, x, y);
    if (found && !visit(PickedTile{input, found})) return;
  }
}

// The tile at (z, x, y): its length with the bytes in out, or 0 for none. A read that fails sets
// fault and returns 0.
int32_t gettile(CombineInputs& in, const MergeTables& m, int32_t z, uint32_t x, uint32_t y,
                Blob& out, Fault& fault);

// The same lookup without the read: the tile's length, with where its bytes lie in the chosen
// input's files (located as the read locates them: the same traces and failures), or 0 for none.
uint32_t gettileplace(CombineInputs& in, const MergeTables& m, int32_t z, uint32_t x, uint32_t y,
                      FetchedBytes& bytes, Fault& fault);

// Whether two entries merge at the density; false also when the bounding rectangle or the test's
// products do not fit 32 bits. On true, merged is the merged entry: the bounding rectangle with its
// area, live.
bool mergepair(const MergeEntry& a, const MergeEntry& b, uint32_t density, MergeEntry& merged);

}  // namespace gemftools
