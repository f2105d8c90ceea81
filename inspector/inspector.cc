#include "inspector/inspector.h"

#include <cstring>
#include <string>

#include "core/codec.h"
#include "core/console.h"
#include "core/header_reader.h"
#include "core/names.h"
#include "core/options.h"
#include "core/status.h"

namespace gemftools {

namespace {

// Both signatures lie in the first bytes of their files: "PNG" at offset 1 of a PNG file, "JFIF" at
// offset 6 of a JPEG whose first segment is JFIF.
constexpr int32_t SIGNATURE_WINDOW = 10;
constexpr size_t SHOWN_BYTES = 6;

void reportunknown(std::span<const uint8_t> bytes, const TileIndexEntry& entry) {
  logprintf("\nUnknown tile:size %x at %llx:", entry.len,
            static_cast<unsigned long long>(entry.offs));
  size_t n = bytes.size() < SHOWN_BYTES ? bytes.size() : SHOWN_BYTES;
  for (size_t i = 0; i < n; i++) logprintf("%02x ", bytes[i]);
}

void addcounts(TileCounts& to, const TileCounts& c) {
  to.png += c.png;
  to.jpg += c.jpg;
  to.empty += c.empty;
  to.unknown += c.unknown;
}

// A map whose first file's name does not fit the name buffers cannot be opened. (Later split files
// whose names do not fit count as absent, as when the set is written.)
bool namefits(const char* name) {
  return splitfilename(stripextension(name), 0).size() < NAME_SIZE;
}

// Opens the map; on failure prints why, waits and returns false.
bool openmap(BlobSet& set, const char* name) {
  if (!namefits(name)) {
    conprintf("Cannot init blob files: %s (name too long)\n", stripextension(name).c_str());
    pressenter();
    return false;
  }
  if (initrdblob(set, name) == 0) {
    conprintf("Cannot init blob files: %s\n", set.name);
    pressenter();
    return false;
  }
  return true;
}

uint64_t mapsize(const BlobSet& set) {
  uint64_t total = 0;
  for (uint64_t s : set.fsize) total += s;
  return total;
}

}  // namespace

int32_t signatureat(std::span<const uint8_t> data, const char* signature, int32_t window) {
  size_t siglen = std::strlen(signature);
  size_t searched = window < 0 ? 0 : static_cast<size_t>(window);
  if (searched > data.size()) searched = data.size();
  auto first = static_cast<uint8_t>(signature[0]);
  for (size_t at = 0; at < searched; at++) {
    if (data[at] != first) continue;
    if (siglen <= data.size() - at && std::memcmp(data.data() + at, signature, siglen) == 0)
      return 1;
  }
  return 0;
}

void classifytile(std::span<const uint8_t> bytes, const TileIndexEntry& entry, TileCounts& counts) {
  if (signatureat(bytes, "PNG", SIGNATURE_WINDOW) != 0) {
    counts.png++;
  } else if (signatureat(bytes, "JFIF", SIGNATURE_WINDOW) != 0) {
    counts.jpg++;
  } else {
    reportunknown(bytes, entry);
    counts.unknown++;
  }
}

TileCounts inspectrange(BlobSet& set, const MapHeader& hdr, uint32_t i, uint64_t& done,
                        Fault& fault) {
  TileRange r = hdr.range(i);
  printrange(r, false);
  TileCounts c;
  // readhdr made tiles the range's number of positions, laid out x-major from offs on, so walking
  // the entries in order visits x from min_x and, within it, y from min_y.
  for (uint32_t k = 0; k < r.tiles; k++) {
    TileIndexEntry e = hdr.entry(r, k);
    progressstep(++done);
    if (e.len == 0) {
      c.empty++;
      continue;
    }
    // The tile is only looked at, so it is read as a view of the set's memory, without a copy.
    std::span<const uint8_t> tile;
    uint32_t got = readblobview(set, e.offs, e.len, tile, fault);
    if (fault) return c;
    if (got != e.len) {
      // Part of the range's report, so on the log; the wait that follows has no prompt.
      logprintf("\n     Wrong size %x != %x at %llx\n", got, e.len,
                static_cast<unsigned long long>(e.offs));
      waitenter();
    }
    classifytile(tile, e, c);
  }
  logprintf(" PNG %2d,JPG %2d,mt %2d\n", c.png, c.jpg, c.empty);
  return c;
}

TileCounts inspecttiles(BlobSet& set, const MapHeader& hdr, Fault& fault) {
  TileCounts total;
  uint64_t done = 0;
  progressbegin("Mapsift", hdr.ntiles());
  uint32_t nranges = hdr.nranges();
  for (uint32_t i = 0; i < nranges; i++) {
    addcounts(total, inspectrange(set, hdr, i, done, fault));
    if (fault) return total;
  }
  progressend();
  logprintf("Total: %d tiles: png %d, jpg %d, empty %d, unknown %d\n",
            total.png + total.jpg + total.empty + total.unknown, total.png, total.jpg, total.empty,
            total.unknown);
  return total;
}

int mapsift(int argc, const char* const* argv) {
  if (argc < 2) {
    printmapsiftusage(argc > 0 && argv[0] != nullptr ? argv[0] : "Mapsift");
    pressenter();
    return EXIT_USAGE;
  }
  // The map is opened before the switches are read: a failure here never makes a log file.
  BlobSet set;
  if (!openmap(set, argv[1])) return EXIT_USAGE;
  uint64_t size = mapsize(set);
  parseswitches(argc, argv);

  char provider[NAME_SIZE] = {};
  Fault fault;
  MapHeader hdr = readhdr(set, provider, fault);
  if (fault) endrun(fault);
  if (!hdr) {
    pressenter();
    return EXIT_BAD_HEADER;
  }
  logprintf("provider %s\n", provider);
  logprintf("%d ranges, %u tiletbls, filesize %llu\n", static_cast<int32_t>(hdr.nranges()),
            hdr.ntiles(), static_cast<unsigned long long>(size));
  inspecttiles(set, hdr, fault);
  if (fault) endrun(fault);

  hdr = MapHeader{};
  set.rdfd.reset();
  set.fno = -1;
  if (options.pause != 0) pressenter();
  return closereports(EXIT_OK);
}

}  // namespace gemftools
