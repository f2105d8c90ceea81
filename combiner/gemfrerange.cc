#include "combiner/gemfrerange.h"

#include <string>
#include <vector>

#include "core/console.h"
#include "core/header_reader.h"
#include "core/names.h"
#include "core/options.h"
#include "core/rangebuilder.h"
#include "core/readtile.h"
#include "core/table_image.h"

namespace gemftools {

void copygemftiles(Console& console, BlobSet& out, BlobSet& in, const MapHeader& hdr,
                   std::span<const TileRange> ranges, HeaderImage& img, uint64_t& running,
                   Fault& fault) {
  copytiles(console, out, ranges, img, running, fault,
            [&](const TileRange& r, uint32_t x, uint32_t y, const uint8_t*& data) -> uint32_t {
              // readtile() through a view: the bytes go from the input's read-ahead window straight
              // to the output, without a copy into a buffer of their own.
              FoundTile t = findtile(hdr, r.zoom, x, y);
              if (!t) return 0;
              std::span<const uint8_t> view;
              TileIndexEntry e = hdr.entryat(t.entrypos());
              uint32_t len = readblobview(in, e.offs, e.len, view, fault);
              data = view.data();
              return len;
            });
}

namespace {

// The steps after both sets are open; the output's first file exists from here on.
ConvertOutcome rerange(const ToolOptions& options, Log& log, BlobSet& in, BlobSet& out,
                       const std::string& target) {
  log.printf("Making %s\n", out.name);
  char provider[NAME_SIZE];
  bool cut = false;
  Fault fault;
  MapHeader hdr = readhdr(log.console(), in, provider, options.apptext, fault, &cut);
  if (fault) return fault;
  if (!hdr) return ConvertResult::unreadable;
  if (cut) {
    log.console().printf("g1:provider text of %s does not fit in %zu characters\n", in.name,
                         NAME_SIZE - 1);
    return ConvertResult::name_too_long;
  }
  ZoomRangeTable table = makeranges(log, hdr, options.rounds, options.density);
  if (!table) return ConvertResult::no_ranges;

  HeaderImage img;
  std::vector<TileRange> ranges;
  ConvertResult made = tableimage(log, img, ranges, "Gemf", provider, table, out.splitlimit);
  if (made != ConvertResult::done) return made;
  HeadFields head = table.head();
  table = ZoomRangeTable{};

  if (!preparelookup(hdr)) {
    log.printf("Memory allocation for header failed\n");
    return ConvertResult::no_memory;
  }
  if (Fault f = writeplaceholder(out, img)) return f;
  uint64_t running = img.size;
  log.console().progressbegin(out.name, head.ntiles);
  copygemftiles(log.console(), out, in, hdr, ranges, img, running, fault);
  if (fault) return fault;
  log.console().progressend();
  if (Fault f = finishmap(out, img)) return f;
  in.rdfd.reset();
  in.fno = -1;
  log.printf("Done map %s: %d ranges, %d tiles, file size %llu\n", out.name, head.nranges,
             head.ntiles, static_cast<unsigned long long>(running));
  return ConvertOutcome::written(target);
}

}  // namespace

ConvertOutcome gemfrerange(const ToolOptions& options, Log& log, const std::string& input,
                           uint64_t splitlimit) {
  std::string base = stripextension(input);
  if (input.size() >= NAME_SIZE || base.size() + 6 >= NAME_SIZE) {
    log.console().printf("g1:name too long: %s\n", input.c_str());
    return ConvertResult::name_too_long;
  }
  BlobSet in;
  if (initrdblob(in, input.c_str(), log) == 0) {
    log.console().printf("g1:cannot init rd blob files: %s\n", in.name);
    return ConvertResult::refused;
  }
  BlobSet out;
  std::string target = base + "@.gemf";
  if (initwrblob(out, target.c_str(), log) == 0) {
    log.console().printf("g1:cannot init wr blob files: %s\n", out.name);
    return ConvertResult::refused;
  }
  out.splitlimit = splitlimit;
  return rerange(options, log, in, out, target);
}

}  // namespace gemftools
