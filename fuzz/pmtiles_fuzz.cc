// Fuzzes the PMTiles reader on arbitrary files: the bytes are written as an archive, opened, and
// listed, and every tile listed is read (up to a budget of positions, after which the listing is
// stopped).
//
// Accepted outcomes: a failure result (damaged, unsupported) or a success, never a fault. After a
// success, every position listed is a valid position of its zoom level, listed once, and every
// listed tile reads whole with the length the listing gave.
#include <cstdint>
#include <set>
#include <tuple>
#include <vector>

#include "containers/pmtiles/pmtiles_reader.h"
#include "fuzz/fuzz_support.h"

using namespace gemftools;

namespace {

// Thrown by the visitor to end a listing that goes on past the budget (its runs are within the
// reader's limits, but too long for a fuzzer's time per input).
struct BudgetSpent {};

constexpr size_t POSITION_BUDGET = 20000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string file = scratchdir() + "/in.pmtiles";
  putfile(file, std::span(data, size));
  auto src = openpmtiles(file);
  if (!src) return 0;
  std::vector<ListedTile> listed;
  std::set<std::tuple<uint32_t, uint32_t, uint32_t>> seen;
  try {
    auto st = src.value()->list([&](const ListedTile& t) {
      if (listed.size() >= POSITION_BUDGET) throw BudgetSpent{};
      FUZZ_CHECK(t.id.zoom <= 31);
      FUZZ_CHECK(t.id.x < (uint64_t{1} << t.id.zoom) && t.id.y < (uint64_t{1} << t.id.zoom));
      FUZZ_CHECK(t.length > 0);
      FUZZ_CHECK(seen.insert({t.id.zoom, t.id.x, t.id.y}).second);
      listed.push_back(t);
    });
    if (!st) return 0;
  } catch (const BudgetSpent&) {
    // The listing stopped early: the positions listed so far are read.
  }
  auto reader = src.value()->reader();
  FUZZ_CHECK(reader);
  std::vector<uint8_t> bytes;
  for (const auto& t : listed) {
    // Every listed tile lies within the tile data, which lies within the file.
    bool ok = static_cast<bool>(reader.value()->read(t, bytes));
    FUZZ_CHECK(ok);
    FUZZ_CHECK(bytes.size() == t.length);
  }
  return 0;
}
