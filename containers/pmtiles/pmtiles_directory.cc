/*
 * Turns directory entries into columns of varints and back. The encoder writes the count and then
 * passes over the entries once per column; the decoder reads the columns in the same order through
 * one VarintReader, whose position carries over from column to column, so a pass moved on one side
 * must move on the other. Lengths have to be decoded before offsets, because a stored offset of 0
 * is worked out from the offset and length of the entry before. The decoder stops at the first
 * failure and returns entries only when they use up all the bytes.
 */
#include "containers/pmtiles/pmtiles_directory.h"

#include <optional>

namespace gemftools {

namespace {

void putvarint(std::vector<uint8_t>& out, uint64_t v) {
  // Low seven bits go first, and the high bit marks that another byte follows: 300 becomes 0xAC,
  // 0x02, and 0 is still one byte.
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// Reads varints from a span, refusing one that runs past its end or past 64 bits.
class VarintReader {
 public:
  explicit VarintReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  std::optional<uint64_t> next() {
    uint64_t v = 0;
    // Ten bytes at most. The tenth has shift 63 and room for one bit, so a larger value there is
    // refused instead of losing bits; a tenth byte that asks for another ends the loop and is
    // refused too.
    for (unsigned shift = 0; shift < 64; shift += 7) {
      if (at_ >= bytes_.size()) return std::nullopt;
      uint8_t b = bytes_[at_++];
      uint64_t bits = b & 0x7F;
      if (shift == 63 && bits > 1) return std::nullopt;
      v |= bits << shift;
      if ((b & 0x80) == 0) return v;
    }
    return std::nullopt;
  }
  size_t left() const { return bytes_.size() - at_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

}  // namespace

std::vector<uint8_t> encodepmtilesdirectory(std::span<const PmtilesEntry> entries) {
  std::vector<uint8_t> out;
  out.reserve(entries.size() * 6 + 10);
  putvarint(out, entries.size());
  uint64_t last = 0;
  for (const auto& e : entries) {
    // Entries must be in ascending tile id order: the subtraction is unsigned, so a lower id would
    // wrap to a huge delta. Ids 5, 6, 9 are stored as 5, 1, 3.
    putvarint(out, e.tileid - last);
    last = e.tileid;
  }
  for (const auto& e : entries) putvarint(out, e.runlength);
  for (const auto& e : entries) putvarint(out, e.length);
  for (size_t i = 0; i < entries.size(); i++) {
    const auto& e = entries[i];
    // The first entry has none before it and is stored in full, even at offset 0. Offsets 0, 100,
    // 0 with lengths of 100 are stored as 1, 0, 1.
    bool follows = i > 0 && e.offset == entries[i - 1].offset + entries[i - 1].length;
    putvarint(out, follows ? 0 : e.offset + 1);
  }
  return out;
}

std::variant<std::vector<PmtilesEntry>, std::string> decodepmtilesdirectory(
    std::span<const uint8_t> bytes) {
  VarintReader in(bytes);
  auto count = in.next();
  if (!count) return std::string("the entry count is cut off");
  if (*count == 0) return std::string("the directory has no entries");
  // Every entry takes at least one byte in each of its four columns: a count that the bytes
  // cannot hold is refused before anything is allocated for it.
  if (*count > in.left() / 4) {
    return "it claims " + std::to_string(*count) + " entries in " + std::to_string(in.left()) +
           " bytes";
  }
  std::vector<PmtilesEntry> entries(static_cast<size_t>(*count));
  uint64_t id = 0;
  for (size_t i = 0; i < entries.size(); i++) {
    auto delta = in.next();
    if (!delta) return "tile id " + std::to_string(i) + " is cut off or too large";
    // Only the first delta may be 0, since tile id 0 is a valid start.
    if (i > 0 && *delta == 0)
      return "entry " + std::to_string(i) + " repeats the tile id before it";
    // Tested before the addition, so that the running id never wraps.
    if (*delta > UINT64_MAX - id) return "tile id " + std::to_string(i) + " is too large";
    id += *delta;
    entries[i].tileid = id;
  }
  // Reads one whole column of 32-bit numbers, handing each to set with its entry; returns a
  // message on failure and nothing on success.
  auto column32 = [&](const char* what, auto set) -> std::optional<std::string> {
    for (size_t i = 0; i < entries.size(); i++) {
      auto v = in.next();
      if (!v || *v > UINT32_MAX) {
        return std::string(what) + " " + std::to_string(i) + " is cut off or too large";
      }
      set(entries[i], static_cast<uint32_t>(*v));
    }
    return std::nullopt;
  };
  if (auto e = column32("run length", [](PmtilesEntry& x, uint32_t v) { x.runlength = v; })) {
    return *e;
  }
  if (auto e = column32("length", [](PmtilesEntry& x, uint32_t v) { x.length = v; })) return *e;
  for (size_t i = 0; i < entries.size(); i++) {
    auto v = in.next();
    if (!v) return "offset " + std::to_string(i) + " is cut off or too large";
    // Checked in this pass, so the length of the entry before is known to be above 0 when the next
    // one builds on it.
    if (entries[i].length == 0) return "entry " + std::to_string(i) + " has a length of 0";
    if (*v == 0) {
      if (i == 0) return std::string("the first offset refers to an entry before it");
      const auto& prev = entries[i - 1];
      if (prev.offset > UINT64_MAX - prev.length) {
        return "offset " + std::to_string(i) + " is too large";
      }
      entries[i].offset = prev.offset + prev.length;
    } else {
      entries[i].offset = *v - 1;
    }
  }
  if (in.left() != 0) return std::to_string(in.left()) + " bytes follow the last entry";
  return entries;
}

}  // namespace gemftools
