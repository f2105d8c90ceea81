/*
 * Rewrites one GEMF set as a new set with rebuilt ranges. The entry point checks the names and
 * opens both sets, then a helper reads the old header, builds the new ranges and the header image,
 * and copies the tiles. A placeholder goes out before the tiles and the map is finished after
 * them, because the image's index is filled only while tiles are copied. Outcomes such as
 * unreadable concern this input alone, while a fault is passed up separately.
 */
#include "combiner/gemfrerange.h"

#include <string>
#include <utility>
#include <vector>

#include "core/files/names.h"
#include "core/files/table_image.h"
#include "core/format/header_reader.h"
#include "core/format/readtile.h"
#include "core/ranges/rangebuilder.h"
#include "core/run/console.h"
#include "core/run/options.h"

namespace gemftools {

// The callback returns a tile's length and where its bytes lie; 0 means there is nothing to copy
// for that slot. Since bytes refers to a descriptor of in, that set must stay open until the copy
// has ended.
void copygemftiles(Console& console, SplitWriter& out, SplitReader& in, const MapHeader& hdr,
                   std::span<const TileRange> ranges, HeaderImage& img, uint64_t& running,
                   Fault& fault) {
  copytiles(console, out, ranges, img, running, fault,
            [&](const TileRange& r, uint32_t x, uint32_t y, FetchedBytes& bytes) -> uint32_t {
              // The bytes are located as readtile() reads them and copied from the input's file in
              // runs of the tiles that follow each other there (SplitWriter::appendfrom).
              FoundTile t = findtile(hdr, r.zoom, x, y);
              if (!t) return 0;
              TileIndexEntry e = hdr.entryat(t.entrypos());
              SplitPosition at = in.place(e.offs, e.len, fault);
              // Returns the same 0 as an absent tile; only fault tells the two apart, so the
              // caller must test it after the copy.
              if (!at) return 0;
              bytes = FileBytes{in.descriptor(at.file), at.pos};
              return e.len;
            });
}

namespace {

// The steps after both sets are open; the output's first file exists from here on.
ConvertOutcome rerange(const ToolOptions& options, Log& log, SplitReader& in, SplitWriter& out,
                       const std::string& target, SplitReader* written) {
  log.printf("Making %s\n", out.name().c_str());
  HeaderRead read = readheader(in, options.apptext);
  if (read.fault) return std::move(read.fault);
  if (!read) {
    log.console().printf("Bad Gemf header\n");
    return ConvertResult::unreadable;
  }
  MapHeader hdr = std::move(read.header);
  Fault fault;
  if (read.providercut) {
    log.console().printf("g1:provider text of %s does not fit in %zu characters\n",
                         in.name().c_str(), NAME_SIZE - 1);
    return ConvertResult::name_too_long;
  }
  ZoomRangeTable table = makeranges(log, hdr, options.rounds, options.density);
  if (!table) return ConvertResult::no_ranges;

  HeaderImage img;
  std::vector<TileRange> ranges;
  ConvertResult made =
      tableimage(log, img, ranges, "Gemf", read.provider.c_str(), table, out.splitlimit());
  if (made != ConvertResult::done) return made;
  // Taken before the table is released, since the progress display and the closing log line still
  // need its counts.
  HeadFields head = table.head();
  table = ZoomRangeTable{};

  // Must come before the copy, which calls findtile() on this header for the slots of the new
  // ranges.
  if (!preparelookup(hdr)) {
    log.printf("Memory allocation for header failed\n");
    return ConvertResult::no_memory;
  }
  if (Fault f = writeplaceholder(out, img)) return f;
  // Tile data starts right behind the header image, so the count begins at its size and ends as
  // the file size logged below.
  uint64_t running = img.size;
  log.console().progressbegin(out.name().c_str(), head.ntiles);
  copygemftiles(log.console(), out, in, hdr, ranges, img, running, fault);
  if (fault) return fault;
  log.console().progressend();
  // The input read whole as one version, or the temporary map is never named.
  if (Fault f = in.checkunchanged()) return f;
  if (Fault f = finishmap(out, img)) return f;
  in.close();
  log.printf("Done map %s: %d ranges, %d tiles, file size %llu\n", out.name().c_str(), head.nranges,
             head.ntiles, static_cast<unsigned long long>(running));
  // Hands over the open files themselves, so out must not be used for writing after this.
  if (written != nullptr) written->adopt(target, out.takefiles(), log);
  return ConvertOutcome::written(target);
}

}  // namespace

ConvertOutcome gemfrerange(const ToolOptions& options, Log& log, const std::string& input,
                           uint64_t splitlimit, SplitReader* written) {
  std::string base = stripextension(input);
  // The 6 is the length of "@.gemf". With NAME_SIZE at 400, a base of 393 characters gives 399 and
  // passes, while 394 is refused.
  if (input.size() >= NAME_SIZE || base.size() + 6 >= NAME_SIZE) {
    log.console().printf("g1:name too long: %s\n", input.c_str());
    return ConvertResult::name_too_long;
  }
  SplitReader in;
  // The input is opened first, so a missing one returns before any output file is created.
  if (in.open(input, log) == 0) {
    log.console().printf("g1:cannot init rd blob files: %s\n", in.name().c_str());
    return ConvertResult::refused;
  }
  SplitWriter out;
  std::string target = base + "@.gemf";
  if (!out.create(target, log, splitlimit)) {
    log.console().printf("g1:cannot init wr blob files: %s\n", out.name().c_str());
    return ConvertResult::refused;
  }
  return rerange(options, log, in, out, target, written);
}

}  // namespace gemftools
