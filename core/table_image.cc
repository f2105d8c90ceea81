/*
 * Turns a merged range table into a map header image in memory. tableimage() refuses a header that
 * reaches the limit, copies the table's records behind the image's head and hands the ranges back
 * to the caller as well; packimageranges() then packs those records in place.
 */
#include "core/table_image.h"

#include <cstring>
#include <new>

#include "core/codec.h"
#include "core/log.h"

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
  // The table's records and its (unfilled) index area, as they stand behind its head.
  std::memcpy(img.bytes.get() + img.rangepos, table.at(HEAD_SIZE),
              size_t{RANGE_SIZE} * n + size_t{ENTRY_SIZE} * t);
  if (log.dumplevel() != 0) log.printf("  zoom, min x, max x, min y, max y,  tiles,  offs\n");
  ranges.clear();
  try {
    // Reserving all n here keeps the push_backs below from allocating, so only this step needs the
    // catch.
    ranges.reserve(n);
  } catch (const std::bad_alloc&) {
    log.printf("Memory allocation for header failed\n");
    return ConvertResult::no_memory;
  }
  for (uint32_t i = 0; i < n; i++) {
    uint8_t* rec = img.bytes.get() + img.rangepos + size_t{RANGE_SIZE} * i;
    TileRange r = loadrange(rec);
    // The table's offsets count from its own head, but the image's ranges start at rangepos: were
    // HEAD_SIZE 16 and rangepos 50, offset 1000 would become 1034.
    r.offs += img.rangepos - HEAD_SIZE;
    if (log.dumplevel() != 0) printrec(log, RANGE_FORMAT, reinterpret_cast<const uint8_t*>(&r), 1);
    ranges.push_back(r);
    // The caller's copy, already pushed, keeps the tile count; only the image's record starts from
    // 0.
    r.tiles = 0;
    storerange(rec, r);
  }
  return ConvertResult::done;
}

void packimageranges(HeaderImage& img, uint32_t nranges) {
  for (uint32_t i = 0; i < nranges; i++) {
    uint8_t* rec = img.bytes.get() + img.rangepos + size_t{RANGE_SIZE} * i;
    packrec(RANGE_FORMAT, rec, rec);
  }
}

}  // namespace gemftools
