#include "inspector/inspector.h"

#include <cstring>
#include <string>

#include "core/files/names.h"
#include "core/format/codec.h"
#include "core/format/header_reader.h"
#include "core/run/console.h"
#include "core/run/log.h"
#include "core/run/options.h"
#include "programs/enter_wait.h"
#include "programs/exit_status.h"
#include "programs/meldsift_console.h"

namespace gemftools {

namespace {

// Both signatures lie in the first bytes of their files: "PNG" at offset 1 of a PNG file, "JFIF" at
// offset 6 of a JPEG whose first segment is JFIF.
constexpr int32_t SIGNATURE_WINDOW = 10;
constexpr size_t SHOWN_BYTES = 6;

void reportunknown(Log& log, std::span<const uint8_t> bytes, const TileIndexEntry& entry) {
  log.printf("\nUnknown tile:size %x at %llx:", entry.len,
             static_cast<unsigned long long>(entry.offs));
  size_t n = bytes.size() < SHOWN_BYTES ? bytes.size() : SHOWN_BYTES;
  for (size_t i = 0; i < n; i++) log.printf("%02x ", bytes[i]);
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
bool openmap(Log& log, SplitReader& set, const char* name) {
  if (!namefits(name)) {
    log.console().printf("Cannot init blob files: %s (name too long)\n",
                         stripextension(name).c_str());
    pressenter(log.console());
    return false;
  }
  if (set.open(name, log) == 0) {
    log.console().printf("Cannot init blob files: %s\n", set.name().c_str());
    pressenter(log.console());
    return false;
  }
  return true;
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

void classifytile(Log& log, std::span<const uint8_t> bytes, const TileIndexEntry& entry,
                  TileCounts& counts) {
  if (signatureat(bytes, "PNG", SIGNATURE_WINDOW) != 0) {
    counts.png++;
  } else if (signatureat(bytes, "JFIF", SIGNATURE_WINDOW) != 0) {
    counts.jpg++;
  } else {
    reportunknown(log, bytes, entry);
    counts.unknown++;
  }
}

TileCounts inspectrange(Log& log, SplitReader& set, const MapHeader& hdr, uint32_t i,
                        uint64_t& done, Fault& fault) {
  TileRange r = hdr.range(i);
  printrange(log, r, false);
  TileCounts c;
  // The header reader made tiles the range's number of positions, laid out x-major from offs on, so
  // walking the entries in order visits x from min_x and, within it, y from min_y.
  for (uint32_t k = 0; k < r.tiles; k++) {
    TileIndexEntry e = hdr.entry(r, k);
    log.console().progressstep(++done);
    if (e.len == 0) {
      c.empty++;
      continue;
    }
    // The tile is only looked at, so it is read as a view of the set's memory, without a copy.
    std::span<const uint8_t> tile;
    uint32_t got = set.viewat(e.offs, e.len, tile, fault);
    if (fault) return c;
    if (got != e.len) {
      // Part of the range's report, so on the log; the wait that follows has no prompt.
      log.printf("\n     Wrong size %x != %x at %llx\n", got, e.len,
                 static_cast<unsigned long long>(e.offs));
      waitenter();
    }
    classifytile(log, tile, e, c);
  }
  log.printf(" PNG %2d,JPG %2d,mt %2d\n", c.png, c.jpg, c.empty);
  return c;
}

TileCounts inspecttiles(Log& log, SplitReader& set, const MapHeader& hdr, Fault& fault) {
  TileCounts total;
  uint64_t done = 0;
  log.console().progressbegin("Mapsift", hdr.ntiles());
  uint32_t nranges = hdr.nranges();
  for (uint32_t i = 0; i < nranges; i++) {
    addcounts(total, inspectrange(log, set, hdr, i, done, fault));
    if (fault) return total;
  }
  log.console().progressend();
  log.printf("Total: %d tiles: png %d, jpg %d, empty %d, unknown %d\n",
             total.png + total.jpg + total.empty + total.unknown, total.png, total.jpg, total.empty,
             total.unknown);
  return total;
}

int mapsift(int argc, const char* const* argv) {
  Console console;
  Log log(console);
  if (argc < 2) {
    printmapsiftusage(console, argc > 0 && argv[0] != nullptr ? argv[0] : "Mapsift");
    pressenter(console);
    return EXIT_USAGE;
  }
  // The map is opened before the switches are read: a failure here never makes a log file.
  SplitReader set;
  if (!openmap(log, set, argv[1])) return EXIT_USAGE;
  uint64_t size = set.size();
  ToolOptions options = defaultoptions();
  parseswitches(argc, argv, options, log);

  HeaderRead read = readheader(set, options.apptext);
  if (read.fault) return endrun(read.fault, console);
  if (!read) {
    console.printf("Bad Gemf header\n");
    pressenter(console);
    return EXIT_BAD_HEADER;
  }
  const MapHeader& hdr = read.header;
  log.printf("provider %s\n", read.provider.c_str());
  log.printf("%d ranges, %u tiletbls, filesize %llu\n", static_cast<int32_t>(hdr.nranges()),
             hdr.ntiles(), static_cast<unsigned long long>(size));
  Fault fault;
  inspecttiles(log, set, hdr, fault);
  if (!fault) fault = set.checkunchanged();
  if (fault) return endrun(fault, console);

  read = HeaderRead{};
  set.close();
  if (options.pause != 0) pressenter(console);
  return finishrun(log, EXIT_OK);
}

}  // namespace gemftools
