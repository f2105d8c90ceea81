/*
 * Converts range records and the start of a header to and from big-endian bytes, and prints
 * records on the log. The encoders check no sizes: the caller provides the room. Both
 * decodesources() forms share one forward pass over an image that may be cut short; it either
 * reaches the range count or returns 0 with the total size needed so far.
 */
#include "core/format/codec.h"

#include <cstring>

#include "core/run/log.h"

namespace gemftools {

void encoderange(RangeBytes dst, const RangeRecord& r) {
  uint8_t* p = dst.data();
  putbe32(p, r.zoom);
  putbe32(p + 4, r.min_x);
  putbe32(p + 8, r.max_x);
  putbe32(p + 12, r.min_y);
  putbe32(p + 16, r.max_y);
  putbe32(p + 20, r.source);
  putbe64(p + 24, r.indexpos);
}

RangeRecord decoderange(ConstRangeBytes src) {
  const uint8_t* p = src.data();
  return RangeRecord{getbe32(p),      getbe32(p + 4),  getbe32(p + 8), getbe32(p + 12),
                     getbe32(p + 16), getbe32(p + 20), getbe64(p + 24)};
}

void encodemaphead(uint8_t* dst, std::string_view provider, uint32_t nranges) {
  auto provlen = static_cast<uint32_t>(provider.size());
  putbe32(dst, MAP_VERSION);
  putbe32(dst + 4, MAP_TILE_SIZE);
  putbe32(dst + 8, 1);
  putbe32(dst + 12, 0);
  putbe32(dst + 16, provlen);
  // An empty string_view may hold a null pointer, which memcpy must not get even for zero bytes.
  if (provlen != 0) std::memcpy(dst + 20, provider.data(), provlen);
  putbe32(dst + 20 + provlen, nranges);
}

uint32_t decodesources(std::span<const uint8_t> image, SourcesHead& head,
                       std::span<const uint8_t>* name, uint64_t* need) {
  if (name == nullptr) {
    return decodesources(image, head, std::function<void(uint32_t, std::span<const uint8_t>)>{},
                         need);
  }
  // The span handed out points into image, so it lasts only as long as those bytes; with no
  // sources, *name keeps its old value.
  return decodesources(
      image, head,
      [name](uint32_t s, std::span<const uint8_t> n) {
        if (s == 0) *name = n;
      },
      need);
}

// A result of 0 can come after head was partly filled and each was called for earlier sources; a
// new call starts again from source 0.
uint32_t decodesources(std::span<const uint8_t> image, SourcesHead& head,
                       const std::function<void(uint32_t, std::span<const uint8_t>)>& each,
                       uint64_t* need) {
  const uint8_t* p = image.data();
  const uint64_t size = image.size();
  *need = 0;
  if (size < 12) {
    *need = size < 4 ? 4 : size < 8 ? 8 : 12;
    return 0;
  }
  head.version = getbe32(p);
  head.tilesize = getbe32(p + 4);
  head.nsources = getbe32(p + 8);
  uint64_t pos = 12;
  // Every source takes 8 bytes at least: a count that the image cannot hold asks for more bytes
  // than there are (a count of 0xFFFFFFFF among them), and the header reader refuses it.
  for (uint32_t s = 0; s < head.nsources; s++) {
    if (pos + 8 > size) {
      *need = pos + 8;
      return 0;
    }
    uint64_t len = getbe32(p + pos + 4);
    // The 64-bit sum cannot wrap, since len is below 2^32.
    if (pos + 8 + len > size) {
      *need = pos + 8 + len;
      return 0;
    }
    if (each) each(s, image.subspan(static_cast<size_t>(pos + 8), len));
    pos += 8 + len;
  }
  // With one source and a 5-byte name, pos is 12 + 8 + 5 = 25, and 29 bytes are consumed, as
  // mapheadsize(5) gives.
  if (pos + 4 > size) {
    *need = pos + 4;
    return 0;
  }
  head.nranges = getbe32(p + pos);
  return static_cast<uint32_t>(pos + 4);
}

void printrange(Log& log, const TileRange& r, bool linebreak) {
  log.printf("%6u,%6u,%6u,%6u,%6u,%6u,%8llu,%s", r.zoom, r.min_x, r.max_x, r.min_y, r.max_y,
             r.tiles, static_cast<unsigned long long>(r.offs), linebreak ? "\n" : "");
}

void printentry(Log& log, const TileIndexEntry& e, bool linebreak) {
  log.printf("%8llu,%6u,%s", static_cast<unsigned long long>(e.offs), e.len, linebreak ? "\n" : "");
}

}  // namespace gemftools
