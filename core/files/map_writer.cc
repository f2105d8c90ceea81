/*
 * Lays out a map's header in memory and hands it to the SplitWriter. allocheaderimage comes first,
 * since it sets the positions that putimagerange writes at; writeplaceholder sends the image as
 * the first bytes, and finishmap passes it again, with whatever was filled in meanwhile, to end
 * the set.
 */
#include "core/files/map_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "core/format/codec.h"

namespace gemftools {

uint64_t headerimagesize(uint64_t provlen, uint64_t nranges, uint64_t ntiles) {
  return mapheadsize(provlen) + RANGE_SIZE * nranges + ENTRY_SIZE * ntiles;
}

bool allocheaderimage(HeaderImage& img, const char* provider, uint32_t nranges, uint32_t ntiles,
                      uint8_t fill) {
  auto provlen = static_cast<uint32_t>(std::strlen(provider));
  uint64_t size = headerimagesize(provlen, nranges, ntiles);
  img = HeaderImage{};
  if (size > SIZE_MAX) return false;
  auto* p = new (std::nothrow) uint8_t[static_cast<size_t>(size)];
  if (p == nullptr) return false;
  img.bytes.reset(p);
  img.size = size;
  img.rangepos = 24 + provlen;
  img.indexpos = img.rangepos + uint64_t{RANGE_SIZE} * nranges;
  // The fill has to precede encodemaphead, or it would wipe the head just written.
  std::memset(p, fill, static_cast<size_t>(size));
  encodemaphead(p, std::string_view(provider, provlen), nranges);
  return true;
}

void putimagerange(HeaderImage& img, uint32_t i, const RangeRecord& r) {
  // i is not checked here and must be below the nranges the image was allocated for, or the record
  // lands in the index or beyond.
  encoderange(RangeBytes{img.bytes.get() + img.rangepos + size_t{RANGE_SIZE} * i, RANGE_SIZE}, r);
}

Fault writeplaceholder(SplitWriter& out, const HeaderImage& img) {
  return out.writefirst({img.bytes.get(), static_cast<size_t>(img.size)});
}

Fault finishmap(SplitWriter& out, const HeaderImage& img) {
  return out.finish({img.bytes.get(), static_cast<size_t>(img.size)});
}

}  // namespace gemftools
