// The values that `gemf` options take, checked before anything is done: zoom lists, sizes, and
// the sameness of two file names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gemftools {

// The highest zoom level a list may name: every level a GEMF map can address.
inline constexpr uint32_t TOP_ZOOM = 32;

// The largest split file size: below 2,000,000,000 bytes, as every GEMF reader expects.
inline constexpr uint64_t MAX_SPLIT_SIZE = 2000000000;

template <class T>
struct Parsed {
  std::optional<T> value;
  std::string error;  // why there is no value
};

// "3,5-7,12": zoom levels and ranges of them, each 0..TOP_ZOOM, ascending and without repeats in
// the result.
Parsed<std::vector<uint32_t>> parsezoomlist(const std::string& text);

// "1500000", "64K", "700M", "2G" (K, M, G: 1000, 1000^2, 1000^3; KiB, MiB, GiB: powers of 1024):
// a byte count above 0 and at most the largest.
Parsed<uint64_t> parsesize(const std::string& text, uint64_t largest);

// True when the two names are the same file: the same device and inode when both exist (the core's
// samefile), else the same absolute path once ".", ".." and symbolic links of the existing part
// are resolved.
bool samefileorname(const std::string& a, const std::string& b);

// The names in a list file, one a line (empty lines left out, a line's end "\r\n" or "\n").
// Nothing when the file cannot be read; error says why.
Parsed<std::vector<std::string>> readnamelist(const std::string& file);

}  // namespace gemftools
