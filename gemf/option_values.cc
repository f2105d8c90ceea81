/*
 * Checks option texts and turns them into values, and compares file names, before the command acts
 * on them. The parsers share one strict number reader and report failure through Parsed: either a
 * value with an empty error, or no value and a message quoting the input or naming the file.
 * Nothing is printed here, so the caller decides how a message is shown.
 */
#include "gemf/option_values.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/files/names.h"

namespace gemftools {

namespace {

// Accepts decimal digits only, and the whole text must be used up: "", "+5", " 5", "5x" and a
// number too large for 64 bits all give nothing.
std::optional<uint64_t> number(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Pieces of a message joined (built by appending: GCC 12 at -O3 warns falsely, -Wrestrict, on a
// literal followed by "+ std::string").
std::string joined(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (std::string_view p : pieces) out.append(p);
  return out;
}

std::string normalised(const std::string& path) {
  // The error_code overloads keep a file system error from throwing; the best form of the path
  // reached so far is used instead.
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) return path;
  std::filesystem::path c = std::filesystem::weakly_canonical(p, ec);
  return (ec ? p : c).lexically_normal().string();
}

}  // namespace

Parsed<std::vector<uint32_t>> parsezoomlist(const std::string& text) {
  // The set both sorts and drops repeats: "5-7,3,6" gives 3, 5, 6, 7.
  std::set<uint32_t> zooms;
  size_t at = 0;
  // The test is <= so that an empty item at the end is still seen: for "3," the second pass starts
  // at 2, the text's size, and fails on the empty item. An empty text fails the same way. After
  // the last item, at is one past the size and the loop ends.
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    std::string_view item(text.data() + at, comma - at);
    size_t dash = item.find('-');
    // Without a dash, substr takes the whole item and the level serves as both ends. "3-" and
    // "1-2-3" fail because the part after the first dash is no number.
    std::optional<uint64_t> from = number(item.substr(0, dash));
    std::optional<uint64_t> to =
        dash == std::string_view::npos ? from : number(item.substr(dash + 1));
    if (!from || !to) {
      return {std::nullopt,
              joined({"'", item, "' is not a zoom level or a range of them (such as 3 or 5-7)"})};
    }
    // Checked before the loop below, which would otherwise run over any 64-bit range.
    if (*from > TOP_ZOOM || *to > TOP_ZOOM) {
      return {std::nullopt,
              joined({"zoom level '", item, "' is outside 0..", std::to_string(TOP_ZOOM)})};
    }
    if (*to < *from) {
      return {std::nullopt, joined({"zoom range '", item, "' ends below its start"})};
    }
    for (uint64_t z = *from; z <= *to; z++) zooms.insert(static_cast<uint32_t>(z));
    at = comma + 1;
  }
  return {std::vector<uint32_t>(zooms.begin(), zooms.end()), ""};
}

Parsed<uint64_t> parsesize(const std::string& text, uint64_t largest) {
  struct Suffix {
    const char* text;
    uint64_t factor;
  };
  static const Suffix suffixes[] = {{"KiB", 1ull << 10}, {"MiB", 1ull << 20}, {"GiB", 1ull << 30},
                                    {"K", 1000},         {"M", 1000000},      {"G", 1000000000}};
  std::string_view digits = text;
  uint64_t factor = 1;
  for (const Suffix& s : suffixes) {
    size_t n = std::strlen(s.text);
    // The size must exceed the suffix's, so a bare "K" keeps its letter and is refused as no
    // number.
    if (digits.size() > n && digits.substr(digits.size() - n) == s.text) {
      digits.remove_suffix(n);
      factor = s.factor;
      break;
    }
  }
  std::optional<uint64_t> v = number(digits);
  if (!v) {
    return {std::nullopt,
            joined({"'", text, "' is not a size (a number of bytes, or with K, M, G)"})};
  }
  // Dividing the limit avoids an overflow in the product. With a largest of 2000000000, "2G"
  // passes (2 is not above 2), while "2GiB" fails, as the division gives 1.
  if (*v == 0 || *v > largest / factor) {
    return {std::nullopt,
            joined({"size '", text, "' is outside 1..", std::to_string(largest), " bytes"})};
  }
  return {*v * factor, ""};
}

bool samefileorname(const std::string& a, const std::string& b) {
  if (samefile(a, b)) return true;
  // Two existing files that are not the same are settled here; names are compared only when at
  // least one is missing, such as an output not yet written.
  if (fileexists(a) && fileexists(b)) return false;
  return normalised(a) == normalised(b);
}

Parsed<std::vector<std::string>> readnamelist(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {std::nullopt, file + ": " + std::strerror(errno)};
  std::vector<std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    // A line holding only "\r" becomes empty here and is then left out. Spaces are kept as part of
    // a name.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) names.push_back(line);
  }
  // getline stops both at the end and on a read error; bad() tells them apart, so a partly read
  // list is not returned as complete. An empty file gives an empty list, not an error.
  if (in.bad()) return {std::nullopt, file + ": cannot be read to its end"};
  return {names, ""};
}

}  // namespace gemftools
