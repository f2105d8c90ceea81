// Re-ranging of a GEMF input: the map is rewritten into its temporary map "<base>@.gemf" with ranges
// rebuilt by the range builder, so that it carries fewer empty slots.
#pragma once

#include <cstdint>
#include <span>

#include "core/blobset.h"
#include "core/gemf_layout.h"
#include "core/map_writer.h"

// Result codes besides 0 (success).
inline constexpr int32_t RERANGE_OPEN_FAILED = 1;   // input has no file, or output cannot be created
inline constexpr int32_t RERANGE_BAD_HEADER = 3;
inline constexpr int32_t RERANGE_NO_RANGES = 4;     // the range builder failed
inline constexpr int32_t RERANGE_TOO_BIG = 5;
inline constexpr int32_t RERANGE_NO_MEMORY = 6;
inline constexpr int32_t RERANGE_NAME_TOO_LONG = 7; // a name or the provider does not fit 400 bytes
inline constexpr int32_t RERANGE_FAILED = 8;        // a read or write failed: fault tells which

// namebuf: a NAME_SIZE buffer holding the input's name. On 0 it holds the temporary map's name.
// The temporary map is split at splitlimit (SPLIT_LIMIT in the programs). A read or write that
// fails sets fault, which ends the run, and returns RERANGE_FAILED.
int32_t gemfrerange(char* namebuf, uint64_t splitlimit, Fault& fault);

// Copies the tiles of the new ranges from the input into the output and fills the image's index.
// A read or write that fails sets fault and stops the copy.
void copygemftiles(BlobSet& out, BlobSet& in, const MapHeader& hdr, std::span<const TileRange> ranges,
                   HeaderImage& img, uint64_t& running, Fault& fault);
