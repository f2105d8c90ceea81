// Fixed sizes shared by every part of both programs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gemftools {

// The largest value of a 32-bit field of a map (a count, a length, an offset within a file), as a
// 64-bit number, so that sums and products can be checked against it before they are stored.
inline constexpr uint64_t LIMIT32 = UINT32_MAX;

// Names, the application text and provider texts live in buffers of this size:
// at most NAME_SIZE - 1 characters and a terminator.
inline constexpr size_t NAME_SIZE = 400;

// Zoom levels 0..ZOOM_LEVELS-1 are those of tile databases and of the -z switch.
inline constexpr int ZOOM_LEVELS = 20;

// Zoom levels 0..GEMF_ZOOM_LEVELS-1 of GEMF maps are rebuilt and combined: every level whose tile
// columns and rows fit the 32-bit coordinates of a range (2^32 of them at level 32). Tiles that a
// map holds on a level above are left out, and counted on the log.
inline constexpr int GEMF_ZOOM_LEVELS = 33;

}  // namespace gemftools
