#include "core/header_reader.h"

#include <cstring>

#include "core/codec.h"
#include "core/console.h"
#include "core/limits.h"

namespace gemftools {

namespace {

constexpr uint32_t FIRST_REQUEST = 1000;

MapHeader refuse(Console& console) {
  console.printf("Bad Gemf header\n");
  return MapHeader{};
}

// Copies up to NAME_SIZE-1 bytes of src into provider; true when it all fit.
bool copyname(char* provider, const uint8_t* src, uint64_t len) {
  uint64_t take = len < NAME_SIZE - 1 ? len : NAME_SIZE - 1;
  std::memcpy(provider, src, static_cast<size_t>(take));
  provider[take] = '\0';
  return take == len;
}

void appendapptext(char* provider, const char* apptext, bool* cut) {
  size_t have = std::strlen(provider);
  size_t add = std::strlen(apptext);
  if (have + add >= NAME_SIZE) {
    add = NAME_SIZE - 1 - have;
    if (cut != nullptr) *cut = true;
  }
  std::memcpy(provider + have, apptext, add);
  provider[have + add] = '\0';
}

}  // namespace

// Converts the range records of a block in place and recomputes each range's tiles and offs from
// the contiguous index order. Returns the total number of entries, or a value above 32 bits when a
// range is inverted or the counts do not fit.
uint64_t convertranges(uint8_t* block, uint32_t nranges) {
  uint64_t total = 0;
  uint64_t indexofs = HEAD_SIZE + uint64_t{RANGE_SIZE} * nranges;
  for (uint32_t i = 0; i < nranges; i++) {
    uint8_t* rec = block + HEAD_SIZE + size_t{RANGE_SIZE} * i;
    unpackrec(RANGE_FORMAT, rec, rec);
    TileRange r = loadrange(rec);
    uint64_t n = rangepositions(r);
    if (n == 0 || n > LIMIT32) return LIMIT32 + 1;
    r.tiles = static_cast<uint32_t>(n);
    r.offs = indexofs + ENTRY_SIZE * total;
    storerange(rec, r);
    total += n;
    if (total > LIMIT32) return LIMIT32 + 1;
  }
  return total;
}

uint32_t readsources(uint32_t values[4], char* provider, std::span<const uint8_t> image,
                     uint64_t* need, bool* cut) {
  const char* format = "44p4";
  uint64_t pos = 0;
  *need = 0;
  for (int i = 0; format[i] != '\0'; i++) {
    if (pos + 4 > image.size()) {
      *need = pos + 4;
      return 0;
    }
    auto v = static_cast<uint32_t>(getbe(4, image.data() + pos));
    values[i] = v;
    pos += 4;
    if (format[i] != 'p') continue;
    auto count = static_cast<int32_t>(v);
    for (int32_t s = 0; s < count; s++) {
      if (pos + 8 > image.size()) {
        *need = pos + 8;
        return 0;
      }
      uint64_t len = getbe(4, image.data() + pos + 4);
      if (pos + 8 + len > image.size()) {
        *need = pos + 8 + len;
        return 0;
      }
      if (s == 0 && provider != nullptr) {
        if (!copyname(provider, image.data() + pos + 8, len) && cut != nullptr) *cut = true;
      }
      pos += 8 + len;
    }
  }
  return static_cast<uint32_t>(pos);
}

MapHeader readhdr(Console& console, BlobSet& set, char* provider, const char* apptext, Fault& fault,
                  bool* cut) {
  if (cut != nullptr) *cut = false;
  // The header lies wholly in the first file: never ask for more than it holds, so that a small map
  // (one without ranges, say) can be opened. When the sources need more than the first request,
  // read again up to what they need.
  uint64_t avail = set.fsize.empty() ? 0 : set.fsize[0];
  uint64_t want = avail < FIRST_REQUEST ? avail : FIRST_REQUEST;
  if (want < 16) return refuse(console);
  Blob start;
  uint32_t values[4] = {};
  uint32_t consumed = 0;
  for (;;) {
    uint32_t got = readblob(set, 0, static_cast<uint32_t>(want), start, fault);
    if (fault) return {};
    if (got < 16) return refuse(console);
    if (getbe(4, start.data.get()) != 4 || getbe(4, start.data.get() + 4) != 256)
      return refuse(console);
    if (provider != nullptr) provider[0] = '\0';
    uint64_t need = 0;
    consumed = readsources(values, provider, {start.data.get(), got}, &need, cut);
    if (consumed != 0) break;
    if (got < want || need > avail || need > LIMIT32) return refuse(console);
    // Many small sources would take one more read each if the request grew only to what the
    // first source missing needs: grow it at least twofold.
    uint64_t grown = 2 * want;
    if (grown > avail) grown = avail;
    if (grown > LIMIT32) grown = LIMIT32;
    want = need > grown ? need : grown;
  }
  start = Blob{};
  if (provider != nullptr) appendapptext(provider, apptext, cut);

  uint32_t nranges = values[3];
  uint32_t blockofs = consumed - 16;
  uint64_t rangebytes = HEAD_SIZE + uint64_t{RANGE_SIZE} * nranges;
  if (rangebytes > LIMIT32) return refuse(console);
  Blob ranges;
  uint32_t gotranges = readblob(set, blockofs, static_cast<uint32_t>(rangebytes), ranges, fault);
  if (fault) return {};
  if (gotranges != rangebytes) return refuse(console);
  uint64_t ntiles = convertranges(ranges.data.get(), nranges);
  uint64_t total = rangebytes + ENTRY_SIZE * ntiles;
  if (ntiles > LIMIT32 || total > LIMIT32) return refuse(console);
  ranges = Blob{};

  Blob whole;
  uint32_t gotwhole = readblob(set, blockofs, static_cast<uint32_t>(total), whole, fault);
  if (fault) return {};
  if (gotwhole != total) return refuse(console);
  uint8_t* block = whole.data.get();
  // The ranges are read a second time; should the file have changed in between, their entries
  // might no longer fit the block.
  if (convertranges(block, nranges) != ntiles) return refuse(console);
  for (uint64_t k = 0; k < ntiles; k++) {
    uint8_t* e = block + rangebytes + ENTRY_SIZE * k;
    unpackrec(ENTRY_FORMAT, e, e);
  }
  puthead(block, HeadFields{blockofs, static_cast<uint32_t>(rangebytes),
                            static_cast<uint32_t>(ntiles), nranges});
  MapHeader h;
  h.block = std::move(whole.data);
  h.size = total;
  return h;
}

}  // namespace gemftools
