#include "core/format/header_reader.h"

#include <cstring>
#include <utility>

#include "core/format/codec.h"
#include "core/format/limits.h"
#include "core/format/readtile.h"

namespace gemftools {

namespace {

constexpr uint32_t FIRST_REQUEST = 1000;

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

// A range of the block from its file record, without its count and position yet.
TileRange inmemory(const RangeRecord& f) {
  return TileRange{f.zoom, f.min_x, f.max_x, f.min_y, f.max_y, 0, 0};
}

// The positions of one decoded range, or 0 when it is inverted or holds more than 32 bits count.
uint64_t countedpositions(const TileRange& r) {
  uint64_t n = rangepositions(r);
  return n > LIMIT32 ? 0 : n;
}

}  // namespace

uint64_t indexentries(std::span<const uint8_t> records, uint32_t nranges) {
  if (records.size() / RANGE_SIZE < nranges) return LIMIT32 + 1;
  uint64_t total = 0;
  for (uint32_t i = 0; i < nranges; i++) {
    uint64_t n = countedpositions(inmemory(decoderange(recordbytes(records, i))));
    if (n == 0) return LIMIT32 + 1;
    total += n;
    if (total > LIMIT32) return LIMIT32 + 1;
  }
  return total;
}

bool decodeheaderblock(std::span<uint8_t> block, uint32_t blockofs, uint32_t nranges,
                       uint32_t ntiles) {
  const uint64_t indexofs = HEAD_SIZE + uint64_t{RANGE_SIZE} * nranges;
  if (block.size() != indexofs + uint64_t{ENTRY_SIZE} * ntiles) return false;
  std::span<uint8_t> records = block.subspan(HEAD_SIZE, size_t{RANGE_SIZE} * nranges);
  if (indexentries(records, nranges) != ntiles) return false;
  uint64_t total = 0;
  for (uint32_t i = 0; i < nranges; i++) {
    TileRange r = inmemory(decoderange(recordbytes(records, i)));
    r.tiles = static_cast<uint32_t>(rangepositions(r));
    r.offs = indexofs + ENTRY_SIZE * total;
    total += r.tiles;
    putrange(block.data(), i, r);
  }
  uint8_t* e = block.data() + indexofs;
  for (uint32_t k = 0; k < ntiles; k++, e += ENTRY_SIZE) {
    storeentry(e, decodeentry(ConstEntryBytes{e, ENTRY_SIZE}));
  }
  puthead(block.data(), HeadFields{blockofs, static_cast<uint32_t>(indexofs), ntiles, nranges});
  return true;
}

uint32_t readsources(SourcesHead& head, char* provider, std::span<const uint8_t> image,
                     uint64_t* need, bool* cut) {
  std::span<const uint8_t> name;
  uint32_t used = decodesources(image, head, &name, need);
  if (used == 0) return 0;
  // Without a source the provider keeps what the caller put there.
  if (provider != nullptr && head.nsources > 0) {
    if (!copyname(provider, name.data(), name.size()) && cut != nullptr) *cut = true;
  }
  return used;
}

HeaderRead parseheader(uint64_t firstsize, const ReadBytes& read, const char* apptext) {
  HeaderRead out;
  auto refuse = [&out](HeaderRefusal why) {
    out.refused = why;
    out.header = MapHeader{};
    return std::move(out);
  };
  char provider[NAME_SIZE] = {};
  bool cut = false;
  // The header lies wholly in the first file: never ask for more than it holds, so that a small map
  // (one without ranges, say) can be opened. When the sources need more than the first request,
  // read again up to what they need.
  uint64_t want = firstsize < FIRST_REQUEST ? firstsize : FIRST_REQUEST;
  if (want < 16) return refuse(HeaderRefusal::not_gemf);
  Blob start;
  SourcesHead sources;
  uint32_t consumed = 0;
  for (;;) {
    uint32_t got = read(0, static_cast<uint32_t>(want), start, out.fault);
    if (out.fault) return out;
    if (got < 16) return refuse(HeaderRefusal::not_gemf);
    if (getbe32(start.data.get()) != MAP_VERSION || getbe32(start.data.get() + 4) != MAP_TILE_SIZE)
      return refuse(HeaderRefusal::not_gemf);
    provider[0] = '\0';
    uint64_t need = 0;
    consumed = readsources(sources, provider, {start.data.get(), got}, &need, &cut);
    if (consumed != 0) break;
    if (got < want || need > firstsize || need > LIMIT32) return refuse(HeaderRefusal::sources_bad);
    // Many small sources would take one more read each if the request grew only to what the
    // first source missing needs: grow it at least twofold.
    uint64_t grown = 2 * want;
    if (grown > firstsize) grown = firstsize;
    if (grown > LIMIT32) grown = LIMIT32;
    want = need > grown ? need : grown;
  }
  start = Blob{};
  appendapptext(provider, apptext, &cut);

  uint32_t nranges = sources.nranges;
  uint32_t blockofs = consumed - 16;
  uint64_t rangebytes = HEAD_SIZE + uint64_t{RANGE_SIZE} * nranges;
  if (rangebytes > LIMIT32) return refuse(HeaderRefusal::ranges_bad);
  Blob ranges;
  uint32_t gotranges = read(blockofs, static_cast<uint32_t>(rangebytes), ranges, out.fault);
  if (out.fault) return out;
  if (gotranges != rangebytes) return refuse(HeaderRefusal::ranges_bad);
  uint64_t ntiles = indexentries({ranges.data.get() + HEAD_SIZE, gotranges - HEAD_SIZE}, nranges);
  uint64_t total = rangebytes + ENTRY_SIZE * ntiles;
  if (ntiles > LIMIT32 || total > LIMIT32) return refuse(HeaderRefusal::ranges_bad);
  ranges = Blob{};

  Blob whole;
  uint32_t gotwhole = read(blockofs, static_cast<uint32_t>(total), whole, out.fault);
  if (out.fault) return out;
  if (gotwhole != total) return refuse(HeaderRefusal::ranges_bad);
  // The ranges are read a second time; should the file have changed in between, their entries
  // might no longer fit the block.
  if (!decodeheaderblock({whole.data.get(), gotwhole}, blockofs, nranges,
                         static_cast<uint32_t>(ntiles)))
    return refuse(HeaderRefusal::changed);
  out.header.block = std::move(whole.data);
  out.header.size = total;
  out.provider = provider;
  out.providercut = cut;
  // Without memory for the index the lookups walk the ranges; a caller that needs the index asks
  // preparelookup() again and reports the lack of memory.
  (void)preparelookup(out.header);
  return out;
}

HeaderRead readheader(SplitReader& set, const char* apptext) {
  uint64_t first = set.files() > 0 ? set.filesize(0) : 0;
  return parseheader(
      first,
      [&set](uint64_t offs, uint32_t len, Blob& out, Fault& fault) {
        return set.readat(offs, len, out, fault);
      },
      apptext);
}

}  // namespace gemftools
