// Writes the demo's sample inputs into a folder: two overlapping GEMF maps (north.gemf, south.gemf)
// and one sqlitedb tile database (harbour.sqlitedb). Every tile is a small valid PNG image whose
// pattern tells its map and position apart.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Key = std::tuple<uint32_t, uint32_t, uint32_t>;  // zoom, x, y

// Most significant byte first, the order that both PNG and the map header use: 0x01020304 is added
// as 01 02 03 04.
void be32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// The CRC-32 that PNG asks for, worked out bit by bit. The mask 0 - (c & 1) is all ones when the
// low bit is set and zero otherwise, so the polynomial goes in without a branch.
uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; i++) {
    c ^= p[i];
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// The length counts the data alone, but the CRC covers the type and the data. That is why start is
// taken after the length is written.
void chunk(Bytes& png, const char* type, const Bytes& data) {
  be32(png, static_cast<uint32_t>(data.size()));
  size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  be32(png, crc32(png.data() + start, png.size() - start));
}

// A 256 x 256 two-colour PNG; the image data is stored uncompressed (deflate "stored" blocks).
Bytes pngtile(uint32_t seed, uint8_t r, uint8_t g, uint8_t b) {
  // One filter byte and 32 bytes of pixels per row, 256 * 33 = 8448 bytes in all.
  Bytes raw;
  for (uint32_t y = 0; y < 256; y++) {
    raw.push_back(0);  // no filter
    for (uint32_t x = 0; x < 256; x += 8) {
      uint8_t bits = 0;
      for (uint32_t k = 0; k < 8; k++) {
        uint32_t px = x + k;
        // Squares of 32 pixels, with the left and top edges drawn solid. With seed 0, pixel 40 of
        // row 8 gives 1 + 0, which is odd, so it stays white; an odd seed swaps the squares.
        bool on = ((px / 32 + y / 32 + seed) % 2) == 0 || px == 0 || y == 0;
        // The leftmost of the eight pixels goes into the highest bit.
        bits = static_cast<uint8_t>(bits | (on ? 1 : 0) << (7 - k));
      }
      raw.push_back(bits);
    }
  }
  Bytes z = {0x78, 0x01};
  // A stored block gives its length in 16 bits, hence the step of 65535. The 8448 bytes here fit
  // in one block.
  for (size_t at = 0; at < raw.size(); at += 65535) {
    size_t n = raw.size() - at < 65535 ? raw.size() - at : 65535;
    // The lowest bit marks the last block; the zero bits above it mean "stored".
    z.push_back(at + n == raw.size() ? 1 : 0);
    // The length goes low byte first, then its complement: 8448 is 0x2100, so the bytes are 00 21
    // FF DE.
    z.push_back(static_cast<uint8_t>(n));
    z.push_back(static_cast<uint8_t>(n >> 8));
    z.push_back(static_cast<uint8_t>(~n));
    z.push_back(static_cast<uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + static_cast<long>(at), raw.begin() + static_cast<long>(at + n));
  }
  // The Adler-32 sum that ends a zlib stream. It covers the uncompressed bytes and, unlike the
  // block length, is stored high byte first.
  uint32_t a = 1, s = 0;
  for (uint8_t v : raw) {
    a = (a + v) % 65521;
    s = (s + a) % 65521;
  }
  be32(z, (s << 16) | a);
  Bytes png = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  Bytes ihdr;
  be32(ihdr, 256);
  be32(ihdr, 256);
  ihdr.insert(ihdr.end(), {1, 3, 0, 0, 0});  // 1 bit, palette
  chunk(png, "IHDR", ihdr);
  // Palette entry 0 is white and entry 1 is the tile's colour, so a set bit in the pixel data is a
  // coloured pixel.
  chunk(png, "PLTE", {255, 255, 255, r, g, b});
  chunk(png, "IDAT", z);
  chunk(png, "IEND", {});
  return png;
}

// Both ends are inclusive, so a side holds max - min + 1 tiles.
struct Range {
  uint32_t zoom, min_x, max_x, min_y, max_y;
};

// A GEMF map in one file: header, index, then the tiles in index order.
bool writegemf(const std::string& file, const std::string& provider,
               const std::vector<Range>& ranges, const std::map<Key, Bytes>& tiles) {
  Bytes h;
  for (uint32_t v : {4u, 256u, 1u, 0u, static_cast<uint32_t>(provider.size())}) be32(h, v);
  h.insert(h.end(), provider.begin(), provider.end());
  be32(h, static_cast<uint32_t>(ranges.size()));
  uint64_t slots = 0;
  for (const auto& r : ranges) slots += uint64_t{r.max_x - r.min_x + 1} * (r.max_y - r.min_y + 1);
  // Offsets are settled before anything is written: a range record takes 32 bytes and an index
  // entry 12. For the north map the fields before the ranges take 34 bytes, so the index starts at
  // 34 + 4 * 32 = 162 and the tiles at 162 + 12 * 340 = 4242.
  uint64_t entry = h.size() + 32 * ranges.size();
  uint64_t running = entry + 12 * slots;
  for (const auto& r : ranges) {
    for (uint32_t v : {r.zoom, r.min_x, r.max_x, r.min_y, r.max_y, 0u}) be32(h, v);
    be32(h, static_cast<uint32_t>(entry >> 32));
    be32(h, static_cast<uint32_t>(entry));
    entry += 12 * uint64_t{r.max_x - r.min_x + 1} * (r.max_y - r.min_y + 1);
  }
  Bytes data;
  for (const auto& r : ranges)
    for (uint32_t x = r.min_x; x <= r.max_x; x++)
      for (uint32_t y = r.min_y; y <= r.max_y; y++) {
        // Columns are the outer loop and rows the inner one, which fixes the slot of a position in
        // the index. A position without a tile still gets an entry, with length 0, so that later
        // slots do not move.
        auto it = tiles.find({r.zoom, x, y});
        uint32_t len = it == tiles.end() ? 0 : static_cast<uint32_t>(it->second.size());
        be32(h, static_cast<uint32_t>(running >> 32));
        be32(h, static_cast<uint32_t>(running));
        be32(h, len);
        if (len != 0) data.insert(data.end(), it->second.begin(), it->second.end());
        running += len;
      }
  FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(h.data(), 1, h.size(), f) == h.size() &&
            std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // The file is closed even after a failed write, and a failure to flush at closing counts as
  // well.
  return std::fclose(f) == 0 && ok;
}

// A gemf map covering zooms 5..8 of an area, with the tiles of every other column of one corner
// left out so that the combiner has empty areas to cut away.
std::map<Key, Bytes> maptiles(uint32_t x0, uint32_t y0, uint32_t seed, uint8_t r, uint8_t g,
                              uint8_t b, std::vector<Range>& ranges) {
  std::map<Key, Bytes> tiles;
  for (uint32_t z = 5; z <= 8; z++) {
    uint32_t scale = 1u << (z - 5), w = 2 * scale;
    Range rg{z, x0 * scale, x0 * scale + w - 1, y0 * scale, y0 * scale + w - 1};
    ranges.push_back(rg);
    for (uint32_t x = rg.min_x; x <= rg.max_x; x++)
      for (uint32_t y = rg.min_y; y <= rg.max_y; y++) {
        // From zoom 7 on, the quarter with the higher columns and rows is left out. For x0 = 10
        // and y0 = 10 at zoom 7 the range is 40..47 both ways and the hole is 44..47.
        bool hole = z >= 7 && x >= rg.min_x + w / 2 && y >= rg.min_y + w / 2;
        if (!hole) tiles[{z, x, y}] = pngtile(seed + x + y, r, g, b);
      }
  }
  return tiles;
}

bool writedb(const std::string& file) {
  // The tables are created without "if not exists", so a database left by an earlier run would
  // make the schema fail.
  std::remove(file.c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return false;
  const char* schema =
      "create table tiles (x int, y int, z int, s int, image blob, primary key (x, y, z, s));"
      "create table info (minzoom int, maxzoom int, tilenumbering text, center_x int, center_y int,"
      " provider text);"
      "insert into info values (12, 9, 'BigPlanet', 0, 0, 'Harbour');";
  bool ok = sqlite3_exec(db, schema, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* st = nullptr;
  ok = ok && sqlite3_prepare_v2(db, "insert into tiles values (?, ?, ?, 0, ?)", -1, &st, nullptr) ==
                 SQLITE_OK;
  // One transaction around the inserts spares SQLite a commit for each row.
  sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
  // Database zoom z is map zoom 17 - z: map zooms 6 and 7 around the overlap of the two maps.
  for (uint32_t zoom = 6; ok && zoom <= 7; zoom++) {
    uint32_t scale = 1u << (zoom - 5);
    for (uint32_t x = 11 * scale; x < 12 * scale; x++)
      for (uint32_t y = 11 * scale; y < 12 * scale; y++) {
        Bytes png = pngtile(x * 7 + y, 200, 40, 40);
        sqlite3_bind_int(st, 1, static_cast<int>(x));
        sqlite3_bind_int(st, 2, static_cast<int>(y));
        sqlite3_bind_int(st, 3, static_cast<int>(17 - zoom));
        // png ends with this pass of the loop, so SQLite is told to make its own copy.
        sqlite3_bind_blob(st, 4, png.data(), static_cast<int>(png.size()), SQLITE_TRANSIENT);
        ok = sqlite3_step(st) == SQLITE_DONE;
        sqlite3_reset(st);
      }
  }
  sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
  // Finalized before closing, since sqlite3_close() refuses while a statement is open. Finalizing
  // a null statement does nothing.
  sqlite3_finalize(st);
  return sqlite3_close(db) == SQLITE_OK && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s folder\n", argv[0]);
    return 1;
  }
  std::string dir = argv[1];
  std::vector<Range> north, south;
  // At zoom 5 north covers 10..11 and south 11..12 both ways, so they share tile 11, 11 and
  // everything below it.
  auto nt = maptiles(10, 10, 0, 40, 90, 200, north);
  auto stiles = maptiles(11, 11, 1, 40, 160, 60, south);
  bool ok = writegemf(dir + "/north.gemf", "NorthAtlas", north, nt) &&
            writegemf(dir + "/south.gemf", "SouthAtlas", south, stiles) &&
            writedb(dir + "/harbour.sqlitedb");
  if (!ok) {
    std::fprintf(stderr, "makesamples: cannot write the samples in %s\n", dir.c_str());
    return 1;
  }
  std::printf("Samples written to %s: north.gemf, south.gemf, harbour.sqlitedb\n", dir.c_str());
  return 0;
}
