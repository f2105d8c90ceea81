/*
 * Copies tiles end to end into one buffer until it holds at least 32 MiB, then checks them in
 * parallel. Each verdict goes to the slot of its own index, and the report is filled afterwards by
 * the calling thread alone, so neither needs a lock.
 */
#include "verify/tile_batch.h"

#include "engine/threads.h"
#include "verify/tile_check.h"

namespace gemftools {

namespace {
// Enough bytes that a batch keeps every core busy, few enough to stay small beside the map.
constexpr size_t BATCH_BYTES = size_t{32} << 20;
}  // namespace

void TileBatch::add(std::span<const uint8_t> bytes, FindingPlace place) {
  // The start is kept as an offset because bytes_ may move when it grows.
  items_.push_back(Item{bytes_.size(), bytes.size(), std::move(place)});
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  if (bytes_.size() >= BATCH_BYTES) finish();
}

void TileBatch::finish() {
  std::vector<TileVerdict> verdicts(items_.size());
  FirstError never;
  parallelfor(items_.size(), threads_, never, [&](size_t i) {
    verdicts[i] = checktile({bytes_.data() + items_[i].start, items_[i].length}, decode_);
  });
  for (size_t i = 0; i < items_.size(); i++) {
    report_.tiles().add(verdicts[i].kind, items_[i].length);
    if (verdicts[i].decoded) report_.tiles().decoded++;
    if (verdicts[i].problem) {
      report_.fault(verdicts[i].problem->kind, verdicts[i].problem->message,
                    std::move(items_[i].place));
    }
  }
  items_.clear();
  bytes_.clear();
}

}  // namespace gemftools
