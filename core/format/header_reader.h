// The GEMF header reader.
//
// parseheader() parses the header of a map into one MapHeader block (layout in gemf_layout.h),
// reading through whatever way to read it is given: the combiner and the inspector read through
// their SplitReader, the viewer through the same reader's positioned reads. It refuses a header
// that is not version 4 with 256-pixel tiles, and any header whose counts or sizes would not let it
// be held safely: sources whose count or lengths do not fit the first file, ranges whose maximum
// lies below their minimum, or range and tile counts whose header size does not fit in 32 bits. A
// header that claims more bytes than the files hold is not refused but fails with the read's Fault.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "core/files/blobset.h"
#include "core/files/split_reader.h"
#include "core/format/codec.h"
#include "core/format/gemf_layout.h"
#include "core/run/fault.h"

namespace gemftools {

// Decodes the start of a header image (decodesources): version, tile size, the source count and the
// range count go to head, the first source's name to provider when given. Returns the number of
// bytes consumed, or 0 when the image is too short; *need is then set to the number of bytes the
// sources require (which may exceed 32 bits). The provider buffer holds NAME_SIZE bytes; a longer
// name is cut and *cut set.
uint32_t readsources(SourcesHead& head, char* provider, std::span<const uint8_t> image,
                     uint64_t* need, bool* cut);

// The number of tile index entries that nranges range records in file order (records holds them)
// imply, or a value above 32 bits when a range is inverted or the counts do not fit.
uint64_t indexentries(std::span<const uint8_t> records, uint32_t nranges);

// Turns the bytes of a header read from the file, from 16 bytes before its first range record to
// the end of its tile index, into a MapHeader block: records and entries decoded to host order,
// each range's tiles and offs recomputed from the contiguous index order, the head written over
// the first 16 bytes. False, with the block left unusable, when the records do not imply ntiles
// entries (a file that changed since it was counted).
bool decodeheaderblock(std::span<uint8_t> block, uint32_t blockofs, uint32_t nranges,
                       uint32_t ntiles);

// Why a header was refused.
enum class HeaderRefusal : uint8_t {
  none,
  not_gemf,     // shorter than the fixed fields, or not version 4 with 256-pixel tiles
  sources_bad,  // the sources (their count or lengths) do not fit the first file
  ranges_bad,   // ranges inverted, or counts whose header size does not fit 32 bits
  changed,      // the ranges read twice disagree: the file changed while it was read
};

// The outcome of reading a header: the parsed header, or why there is none: a refusal, or the
// failure of a read (fault). The programs print their own text for a refusal ("Bad Gemf header").
struct HeaderRead {
  MapHeader header;          // empty when refused or a read failed
  std::string provider;      // the first source's name followed by apptext, cut to NAME_SIZE - 1
  bool providercut = false;  // the provider text did not fit
  HeaderRefusal refused = HeaderRefusal::none;
  Fault fault;

  explicit operator bool() const { return static_cast<bool>(header); }
};

// A way to read the map: len bytes at set offset offs into out (grown as needed), returning the
// count read (fewer only at the end of the files), or setting fault and returning 0.
using ReadBytes = std::function<uint32_t(uint64_t offs, uint32_t len, Blob& out, Fault& fault)>;

// Reads and parses the header of a map whose first file holds firstsize bytes, through read. The
// header is asked for only within the first file: the first request is of at most 1000 bytes, grown
// as far as the sources need. A parsed header has its lookup index built (preparelookup), unless
// there is no memory for it; lookups then walk the ranges.
HeaderRead parseheader(uint64_t firstsize, const ReadBytes& read, const char* apptext);

// The same, through the set's reads.
HeaderRead readheader(SplitReader& set, const char* apptext);

}  // namespace gemftools
