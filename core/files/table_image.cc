#include "core/files/table_image.h"

#include <cstring>
#include <new>

#include "core/format/codec.h"
#include "core/run/log.h"

namespace gemftools {

ConvertResult tableimage(Log& log, HeaderImage& img, std::vector<TileRange>& ranges,
                         const char* kind, const char* provider, const ZoomRangeTable& table,
                         uint64_t limit) {
  HeadFields head = table.head();
  uint32_t n = head.nranges, t = head.ntiles;
  uint64_t h = headerimagesize(std::strlen(provider), n, t);
  log.printf("%s: %d ranges, %d tiles at %llu\n", kind, n, t, static_cast<unsigned long long>(h));
  if (h >= limit) {
    log.printf("Map header too big(%llu bytes), reduce zooms or size!\n",
               static_cast<unsigned long long>(h));
    return ConvertResult::header_too_big;
  }
  if (!allocheaderimage(img, provider, n, t, 0)) {
    log.printf("Memory allocation for header failed\n");
    return ConvertResult::no_memory;
  }
  if (log.dumplevel() != 0) log.printf("  zoom, min x, max x, min y, max y,  tiles,  offs\n");
  ranges.clear();
  try {
    ranges.reserve(n);
  } catch (const std::bad_alloc&) {
    log.printf("Memory allocation for header failed\n");
    return ConvertResult::no_memory;
  }
  for (uint32_t i = 0; i < n; i++) {
    const TileRange r = table.range(i);
    ranges.push_back(r);
    // The table counts its offsets from its head; the image's index begins rangepos bytes into the
    // file, past the fixed fields and the provider.
    const uint64_t indexpos = r.offs + img.rangepos - HEAD_SIZE;
    // The listing shows each range with its slot count and the set offset of its first entry.
    if (log.dumplevel() != 0)
      printrange(log, TileRange{r.zoom, r.min_x, r.max_x, r.min_y, r.max_y, r.tiles, indexpos},
                 true);
    putimagerange(img, i, filerecord(r.zoom, r.min_x, r.max_x, r.min_y, r.max_y, indexpos));
  }
  return ConvertResult::done;
}

}  // namespace gemftools
