// The input readers of one thread, opened when first needed and kept open up to a budget, so that
// a run over hundreds of inputs on many threads stays within the process's file descriptors.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <utility>

#include "containers/tileset.h"
#include "engine/gemf_output.h"

namespace gemftools {

// Readers all threads together keep open; each may hold a file or a database connection (up to
// three descriptors with its journal). With the split files that GEMF inputs keep open, hundreds
// of inputs stay below the usual limit of 1,024 descriptors per process.
inline constexpr size_t OPEN_READERS_BUDGET = 160;

// The budget of one thread among n.
inline size_t readerbudget(uint32_t threads) {
  return std::max<size_t>(2, OPEN_READERS_BUDGET / std::max<uint32_t>(1, threads));
}

// At most `budget` readers open at once; the least recently used is closed first.
class ReaderCache {
 public:
  ReaderCache(const OpenTileReader& open, size_t budget) : open_(open), budget_(budget) {}

  TileSetResult<TileReader*> get(uint32_t input) {
    for (auto it = open_readers_.begin(); it != open_readers_.end(); ++it) {
      if (it->first == input) {
        if (it != open_readers_.begin())
          open_readers_.splice(open_readers_.begin(), open_readers_, it);
        return open_readers_.front().second.get();
      }
    }
    TileSetResult<std::unique_ptr<TileReader>> r = open_(input);
    if (!r) return r.error();
    if (open_readers_.size() >= budget_) open_readers_.pop_back();
    open_readers_.emplace_front(input, std::move(r.value()));
    return open_readers_.front().second.get();
  }

 private:
  const OpenTileReader& open_;
  size_t budget_;
  std::list<std::pair<uint32_t, std::unique_ptr<TileReader>>> open_readers_;
};

}  // namespace gemftools
