// The steps that every tile database conversion shares: checking the database's name and opening
// the converted map beside it ("<base name>.gemf"), and writing that map from its rebuilt ranges
// once the tiles can be fetched. Each kind of database brings its own scan and tile fetch.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "core/files/map_writer.h"
#include "core/files/split_reader.h"
#include "core/files/split_writer.h"
#include "core/format/gemf_layout.h"
#include "core/ranges/rangebuilder.h"
#include "core/run/convert_result.h"
#include "core/run/fault.h"
#include "core/run/log.h"
#include "tiledatabase/convert_hooks.h"

namespace gemftools {

// The database and its converted map, as beginconversion() found them.
struct ConversionStart {
  ConvertResult result = ConvertResult::done;
  std::string dbname;   // the database's file
  std::string outname;  // the first file of the converted map
  std::string mapname;  // the converted map's name without folder and extension
};

// Checks the database's name (it fits, the database exists, the converted map's names fit and none
// of its files is the database itself) and opens out for writing the converted map, split at
// hooks.splitlimit; then logs "Making %s". A result other than done comes after its message.
ConversionStart beginconversion(Log& log, const std::string& dbname, const ConvertHooks& hooks,
                                SplitWriter& out);

// Copies the tiles of the ranges into out in index order, storing their entries in img and
// advancing running. False when a tile could not be read (said on the log or the console); a
// failure that ends the run (a failed write, a failed sqlitedb lookup) sets fault.
using CopyTiles = std::function<bool(std::span<const TileRange> ranges, HeaderImage& img,
                                     uint64_t& running, Fault& fault)>;

// Writes the converted map from its rebuilt ranges (kind names the database in the header line of
// the log: "SQLite", "MBTiles"): the header image, its placeholder, the tiles by copy, the finished
// header; then logs "Done map" and returns outname as the map written, and written (when given)
// reads the map through the files that were written. A map that lacks a tile is never named
// (unreadable); a failed write is the fault that ends the run.
ConvertOutcome writeconvertedmap(Log& log, SplitWriter& out, ZoomRangeTable table, const char* kind,
                                 const char* source, const CopyTiles& copy,
                                 const std::string& outname, SplitReader* written);

}  // namespace gemftools
