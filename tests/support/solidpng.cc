/*
 * Packs a one-colour PNG by hand, with no image or compression library. solidpng() lays out the
 * scanlines, wraps them in a zlib stream with its checksum, then has chunk() frame the header, the
 * data and the end marker in the order PNG requires. put32() writes the big-endian numbers, and
 * crc32() seals each chunk.
 */
#include "tests/support/solidpng.h"

#include <array>
#include <string>

namespace {

uint32_t crc32(const uint8_t* p, size_t n) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; i++) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// The length counts the data alone, while the checksum covers the type and the data, so both are
// joined in body first. type must have at least four characters.
void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  std::vector<uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  put32(out, crc32(body.data(), body.size()));
}

}  // namespace

std::vector<uint8_t> solidpng(uint8_t r, uint8_t g, uint8_t b) {
  constexpr uint32_t side = 256;
  std::vector<uint8_t> raw;
  for (uint32_t y = 0; y < side; y++) {
    raw.push_back(0);  // filter: none
    for (uint32_t x = 0; x < side; x++) raw.insert(raw.end(), {r, g, b});
  }
  std::vector<uint8_t> z = {0x78, 0x01};
  // A stored block's length field has 16 bits, hence the 65535 limit. The 256 rows of 769 bytes
  // make 196864 bytes: three full blocks and a last one of 259, marked 1.
  for (size_t at = 0; at < raw.size();) {
    size_t n = std::min<size_t>(65535, raw.size() - at);
    bool last = at + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<uint8_t>(n));
    z.push_back(static_cast<uint8_t>(n >> 8));
    // Deflate wants the length repeated with its bits inverted.
    z.push_back(static_cast<uint8_t>(~n));
    z.push_back(static_cast<uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + static_cast<long>(at), raw.begin() + static_cast<long>(at + n));
    at += n;
  }
  // Adler-32 is taken over the uncompressed bytes, not the blocks.
  uint32_t a = 1, s = 0;
  for (uint8_t v : raw) {
    a = (a + v) % 65521;
    s = (s + a) % 65521;
  }
  put32(z, (s << 16) | a);
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  put32(ihdr, side);
  put32(ihdr, side);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", {});
  return png;
}
