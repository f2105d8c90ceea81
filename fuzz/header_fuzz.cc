// Fuzzes the header reader: readsources() on the raw bytes, and readheader() over the bytes written
// as a map's file set (one file, or two split at a chosen position).
//
// Accepted outcomes: a refused header (with its reason), a MapHeader whose layout is consistent, or
// the read's Fault of status 3 (a header that claims more bytes than the files hold).
#include <cstring>

#include "core/files/split_reader.h"
#include "core/format/gemf_layout.h"
#include "core/format/header_reader.h"
#include "core/format/limits.h"
#include "core/run/options.h"
#include "fuzz/fuzz_support.h"
#include "programs/meldsift_console.h"

using namespace gemftools;

namespace {

void checksources(std::span<const uint8_t> image) {
  SourcesHead values;
  char provider[NAME_SIZE];
  std::memset(provider, 'x', sizeof provider);
  uint64_t need = 0;
  bool cut = false;
  uint32_t used = readsources(values, provider, image, &need, &cut);
  if (used != 0) {
    FUZZ_CHECK(used <= image.size());
    FUZZ_CHECK(used >= 16);
    // The provider is terminated inside its buffer when there is a first source.
    if (values.nsources > 0) FUZZ_CHECK(std::memchr(provider, 0, NAME_SIZE) != nullptr);
  } else {
    FUZZ_CHECK(need > image.size());
  }
  SourcesHead again;
  FUZZ_CHECK(readsources(again, nullptr, image, &need, nullptr) == used);
}

// The block holds the head, the records with their recomputed counts and offsets, and the index.
void checkheader(const MapHeader& h) {
  HeadFields head = h.head();
  uint64_t index = HEAD_SIZE + uint64_t{RANGE_SIZE} * head.nranges;
  FUZZ_CHECK(head.indexofs == index);
  FUZZ_CHECK(h.size == index + uint64_t{ENTRY_SIZE} * head.ntiles);
  uint64_t total = 0;
  for (uint32_t i = 0; i < head.nranges; i++) {
    TileRange r = h.range(i);
    FUZZ_CHECK(r.min_x <= r.max_x && r.min_y <= r.max_y);
    FUZZ_CHECK(r.tiles == rangepositions(r));
    FUZZ_CHECK(r.offs == index + ENTRY_SIZE * total);
    total += r.tiles;
  }
  FUZZ_CHECK(total == head.ntiles);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MapInput in = parsemapinput(data, size);
  checksources(in.map);

  std::string file = writemapset(scratchdir() + "/h", in);
  FuzzRun run(true);
  if ((in.settings & 1) != 0) std::strcpy(run.options.apptext, "<Fuzz>");
  SplitReader set;
  if (set.open(file, run.log) == 0) return 0;
  HeaderRead read = readheader(set, run.options.apptext);
  if (read.fault) {
    FUZZ_CHECK(!read && read.refused == HeaderRefusal::none && RunEnd(read.fault).status() == 3);
    return 0;
  }
  if (!read) {
    FUZZ_CHECK(read.refused != HeaderRefusal::none);
    return 0;
  }
  checkheader(read.header);
  FUZZ_CHECK(read.provider.size() < NAME_SIZE);
  return 0;
}
