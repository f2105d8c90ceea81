/*
 * Prepares and writes the GEMF map converted from a tile database. beginconversion() must come
 * first: it refuses unusable names and opens the SplitWriter that writeconvertedmap() then fills.
 * The header's space is written before the tiles and its final content after them, because the
 * index is complete only once the copy callback has stored each tile's entry in the shared
 * HeaderImage.
 */
#include "tiledatabase/conversion.h"

#include <vector>

#include "core/files/names.h"
#include "core/files/table_image.h"
#include "core/format/limits.h"
#include "core/run/console.h"
#include "core/run/log.h"

namespace gemftools {

namespace {

// True when a file of the converted map's set would be the database itself: writing it would
// destroy the input.
bool replacesdatabase(const std::string& base, const std::string& dbname) {
  // Names below MAX_SPLIT_FILES are compared whether or not they exist; beyond that the search
  // goes on while files do. A database called a.gemf already matches at n = 0.
  for (int n = 0; n < MAX_SPLIT_FILES || fileexists(splitfilename(base, n)); n++) {
    if (samefile(splitfilename(base, n), dbname)) return true;
  }
  return false;
}

}  // namespace

ConversionStart beginconversion(Log& log, const std::string& dbname, const ConvertHooks& hooks,
                                SplitWriter& out) {
  ConversionStart s;
  // Every early return reports a refusal; done is set only at the end.
  s.result = ConvertResult::refused;
  if (dbname.size() >= NAME_SIZE) {
    log.console().printf("Map name too long: %.60s...\n", dbname.c_str());
    return s;
  }
  s.dbname = dbname;
  if (!fileexists(s.dbname)) {
    log.console().printf("Map %s does not exist\n", dbname.c_str());
    return s;
  }
  std::string base = stripextension(s.dbname);
  s.outname = splitfilename(base, 0);
  if (s.outname.size() >= NAME_SIZE) {
    log.console().printf("Map name too long for its converted map %s\n", s.outname.c_str());
    return s;
  }
  // Must precede create(), which opens the output files.
  if (replacesdatabase(base, s.dbname)) {
    log.console().printf("s1:the converted map of %s would replace the database itself\n",
                         dbname.c_str());
    return s;
  }
  if (!out.create(s.dbname, log, hooks.splitlimit)) {
    log.console().printf("s1:cannot init wr blob files: %s\n", out.name().c_str());
    return s;
  }
  s.mapname = filepart(out.name());
  log.printf("Making %s\n", out.name().c_str());
  s.result = ConvertResult::done;
  return s;
}

ConvertOutcome writeconvertedmap(Log& log, SplitWriter& out, ZoomRangeTable table, const char* kind,
                                 const char* source, const CopyTiles& copy,
                                 const std::string& outname, SplitReader* written) {
  HeaderImage img;
  std::vector<TileRange> ranges;
  ConvertResult made = tableimage(log, img, ranges, kind, source, table, out.splitlimit());
  if (made != ConvertResult::done) return made;
  uint32_t nranges = table.nranges();
  uint32_t ntiles = table.ntiles();
  // The counts are taken above because the table is emptied before the long copy.
  table = ZoomRangeTable{};

  if (Fault fault = writeplaceholder(out, img)) return fault;
  // The first tile goes directly behind the header.
  uint64_t running = img.size;
  log.console().progressbegin(out.name().c_str(), ntiles);
  Fault fault;
  bool copied = copy(ranges, img, running, fault);
  log.console().progressend();
  // Checked before copied, so a failure that ends the run is not reported as a mere unreadable
  // tile.
  if (fault) return fault;
  // A map that lacks a tile is never named: its unnamed files go with out, and an earlier map
  // under the name keeps its bytes.
  if (!copied) return ConvertResult::unreadable;
  if (Fault f = finishmap(out, img)) return f;

  log.printf("Done map %s: %d ranges, %d tiles, file size %llu\n", out.name().c_str(),
             static_cast<int>(nranges), static_cast<int>(ntiles),
             static_cast<unsigned long long>(running));
  if (written != nullptr) written->adopt(outname, out.takefiles(), log);
  return ConvertOutcome::written(outname);
}

}  // namespace gemftools
