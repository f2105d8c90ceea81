// The GEMF header reader.
//
// readhdr() parses the header of a map into one MapHeader block (layout in gemf_layout.h). It
// refuses, with "Bad Gemf header\n" on stdout, a header that is not version 4 with 256-pixel tiles,
// and any header whose counts or sizes would not let it be held safely: sources that run past the
// first file, ranges whose maximum lies below their minimum, or range and tile counts whose header
// size does not fit in 32 bits. Reads go through readblob(): a header that claims more bytes than
// the files hold is not refused but fails with readblob's Fault, which the caller reports.
#pragma once

#include <cstdint>
#include <span>

#include "core/blobset.h"
#include "core/codec.h"
#include "core/console.h"
#include "core/gemf_layout.h"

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

// Reads and parses the header. provider: a NAME_SIZE buffer that receives the first source's name
// followed by apptext (cut to fit, *cut then set when cut is given), or nullptr.
// Returns a MapHeader, or an empty one when the header is refused or a read fails (fault is set
// then, and nothing is printed).
MapHeader readhdr(Console& console, BlobSet& set, char* provider, const char* apptext, Fault& fault,
                  bool* cut = nullptr);

}  // namespace gemftools
