// Inputs of the Mapview benchmark (bench/mapview_bench.sh): a GEMF map of one range and, beside it,
// the same tiles as files in a z/x/y folder for a plain web server to serve.
//
// Usage: mapview_bench DIR ZOOM SIDE TILEBYTES [zxy]
//   writes DIR/map.gemf with the SIDE x SIDE tiles at columns and rows 0..SIDE-1 of ZOOM, each
//   TILEBYTES long (a PNG signature, then bytes that differ from tile to tile); with "zxy" also
//   DIR/zxy/ZOOM/x/y holding the same bytes.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/format/codec.h"
#include "core/format/gemf_layout.h"

using namespace gemftools;

namespace {

bool writeall(FILE* f, const uint8_t* p, size_t n) { return std::fwrite(p, 1, n, f) == n; }

void filltile(std::vector<uint8_t>& t, uint32_t n) {
  static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::copy(sig, sig + 8, t.begin());
  uint32_t v = n * 2654435761u + 1;
  for (size_t i = 8; i < t.size(); i++) {
    v ^= v << 13;
    v ^= v >> 17;
    v ^= v << 5;
    t[i] = static_cast<uint8_t>(v);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s DIR ZOOM SIDE TILEBYTES [zxy]\n", argv[0]);
    return 1;
  }
  std::string dir = argv[1];
  auto zoom = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  auto side = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  auto tilebytes = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
  bool zxy = argc > 5 && std::string(argv[5]) == "zxy";
  if (side == 0 || tilebytes < 8) return 1;
  uint64_t ntiles = uint64_t{side} * side;
  const std::string provider = "Benchmark";
  uint64_t header = 24 + provider.size() + 32 + 12 * ntiles;
  if (header + ntiles * tilebytes >= 2000000000ull) {
    std::fprintf(stderr, "a map of one file only\n");
    return 1;
  }
  std::vector<uint8_t> h(static_cast<size_t>(header));
  uint8_t* p = h.data();
  encodemaphead(p, provider, 1);
  p += mapheadsize(provider.size());
  const uint64_t index = static_cast<uint64_t>(p - h.data()) + RANGE_SIZE;
  encoderange(RangeBytes{p, RANGE_SIZE}, filerecord(zoom, 0, side - 1, 0, side - 1, index));
  p += RANGE_SIZE;
  for (uint64_t k = 0; k < ntiles; k++) {
    encodeentry(EntryBytes{p, ENTRY_SIZE},
                TileIndexEntry{header + k * tilebytes, static_cast<uint32_t>(tilebytes)});
    p += ENTRY_SIZE;
  }
  std::filesystem::create_directories(dir);
  FILE* f = std::fopen((dir + "/map.gemf").c_str(), "wb");
  if (f == nullptr || !writeall(f, h.data(), h.size())) return 2;
  std::vector<uint8_t> tile(tilebytes);
  for (uint32_t x = 0; x < side; x++) {
    if (zxy)
      std::filesystem::create_directories(dir + "/zxy/" + std::to_string(zoom) + "/" +
                                          std::to_string(x));
    for (uint32_t y = 0; y < side; y++) {
      filltile(tile, x * side + y);
      if (!writeall(f, tile.data(), tile.size())) return 2;
      if (zxy) {
        std::string name = dir + "/zxy/" + std::to_string(zoom) + "/" + std::to_string(x) + "/" +
                           std::to_string(y);
        FILE* t = std::fopen(name.c_str(), "wb");
        if (t == nullptr || !writeall(t, tile.data(), tile.size()) || std::fclose(t) != 0) return 2;
      }
    }
  }
  if (std::fclose(f) != 0) return 2;
  return 0;
}
