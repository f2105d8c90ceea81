// Fuzzes the tile database input on arbitrary database files: the bytes are written as a database
// and converted as the combiner would, by mbtconvert() when they hold an MBTiles database and by
// sqlconvert() otherwise, which read the provider, scan the tiles into a grid, rebuild the ranges
// and copy every tile into the converted map beside the database.
//
// MBTiles: accepted outcomes are a failure result or a success, never a fault that ends the run;
// the database file keeps its bytes; after a success the converted map is accepted by the header
// reader, holds only kept zoom levels, and every tile it holds is the image of a row of the
// database at that position (the last row there, when there are several, which the check cannot
// tell). The rows are looked for both through the database's indexes and without them: a damaged
// index can disagree with its table, and a lookup by position trusts the index as SQLite does.
//
// sqlitedb:
// Accepted outcomes: a failure result, or a fault that ends the run with status 1 (a lookup that
// cannot be compiled) or 3 (no memory for a tile); the database file keeps its bytes whatever
// happens. After a success the converted map is accepted by the header reader, every tile it
// holds is the one the database gives for that position, and converting again with the full-row
// "select *" scans only gives the very same bytes (the narrow length scan must never show), and so
// does the grid of the one full-row pass read in shares of the rows on several connections.
//
// The grid keeps the tiles, but the ranges kept by the range builder may still span large empty
// areas, and the table and the header image grow with them, not with the file: run with
// ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=N so that a large header takes
// the allocation failure paths instead of the fuzzer's memory limit (tools/fuzz.sh does).
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "core/files/blobset.h"
#include "core/files/names.h"
#include "core/files/split_reader.h"
#include "core/format/header_reader.h"
#include "core/format/readtile.h"
#include "core/run/options.h"
#include "fuzz/fuzz_support.h"
#include "programs/meldsift_console.h"
#include "tiledatabase/mbtconvert.h"
#include "tiledatabase/mbtiles_reader.h"
#include "tiledatabase/sqlconvert.h"
#include "tiledatabase/tiledb_reader.h"
#include "tiledatabase/tilescan.h"

using namespace gemftools;

namespace {

void checkconverted(FuzzRun& run, const std::string& db, const std::string& made) {
  SplitReader out;
  FUZZ_CHECK(out.open(made, run.log) > 0);
  HeaderRead read = readheader(out, run.options.apptext);
  FUZZ_CHECK(!read.fault && read);
  const MapHeader& hdr = read.header;
  Fault fault;
  TileDatabase t;
  FUZZ_CHECK(sqlitedbopen(t, db.c_str(), run.log));
  Blob a, b;
  uint64_t budget = 100000;
  for (uint32_t i = 0; i < hdr.nranges(); i++) {
    TileRange r = hdr.range(i);
    FUZZ_CHECK(r.zoom < 20);
    // Once the budget is spent the walk visits nothing, and the zoom of every range is still
    // checked.
    walkpositions(r, budget, [&](uint32_t tx, uint32_t ty) {
      uint32_t la = readtile(out, hdr, r.zoom, tx, ty, a, fault);
      FUZZ_CHECK(!fault);
      if (la == 0) return;
      TileFetch lb = sqltile(t, static_cast<int32_t>(r.zoom), tx, ty, b);
      FUZZ_CHECK(!lb.fault && la == lb.len);
      FUZZ_CHECK(std::memcmp(a.data.get(), b.data.get(), la) == 0);
    });
  }
}

void checkconvertedmbtiles(FuzzRun& run, const std::string& db, const std::string& made) {
  SplitReader out;
  FUZZ_CHECK(out.open(made, run.log) > 0);
  HeaderRead read = readheader(out, run.options.apptext);
  FUZZ_CHECK(!read.fault && read);
  const MapHeader& hdr = read.header;
  Fault fault;
  TileDatabase t;
  FUZZ_CHECK(tiledbopen(t, db.c_str(), run.log));
  sqlite3_stmt* lookups[2] = {};
  FUZZ_CHECK(sqlite3_prepare_v2(t.db,
                                "select tile_data from tiles where zoom_level=?1 and "
                                "tile_column=?2 and tile_row=?3",
                                -1, &lookups[0], nullptr) == SQLITE_OK);
  FUZZ_CHECK(sqlite3_prepare_v2(t.db,
                                "select tile_data from tiles where +zoom_level=?1 and "
                                "+tile_column=?2 and +tile_row=?3",
                                -1, &lookups[1], nullptr) == SQLITE_OK);
  Blob a;
  uint64_t budget = 100000;
  for (uint32_t i = 0; i < hdr.nranges(); i++) {
    TileRange r = hdr.range(i);
    FUZZ_CHECK(r.zoom <= MBTILES_TOP_ZOOM);
    // Once the budget is spent the walk visits nothing, and the zoom of every range is still
    // checked.
    walkpositions(r, budget, [&](uint32_t tx, uint32_t ty) {
      uint32_t la = readtile(out, hdr, r.zoom, tx, ty, a, fault);
      FUZZ_CHECK(!fault);
      if (la == 0) return;
      bool found = false;
      for (sqlite3_stmt* rows : lookups) {
        sqlite3_bind_int64(rows, 1, r.zoom);
        sqlite3_bind_int64(rows, 2, tx);
        sqlite3_bind_int64(rows, 3, (int64_t{1} << r.zoom) - 1 - ty);
        while (!found && sqlite3_step(rows) == SQLITE_ROW) {
          const void* b = sqlite3_column_blob(rows, 0);
          found = sqlite3_column_bytes(rows, 0) == static_cast<int>(la) && b != nullptr &&
                  std::memcmp(a.data.get(), b, la) == 0;
        }
        sqlite3_reset(rows);
      }
      FUZZ_CHECK(found);
    });
  }
  for (sqlite3_stmt* rows : lookups) sqlite3_finalize(rows);
}

int fuzzmbtiles(const std::string& db, const std::string& base, const uint8_t* data, size_t size) {
  FuzzRun run(true);
  ConvertOutcome made = mbtconvert(run.options, run.log, db, ConvertHooks{});
  int32_t result = resultnumber(made.result());
  FUZZ_CHECK(!made.fault());
  std::vector<uint8_t> after = readwhole(db);
  FUZZ_CHECK(after.size() == size && (size == 0 || std::memcmp(after.data(), data, size) == 0));
  FUZZ_CHECK(result >= 0 && result <= 6);
  if (result != 0) return 0;
  FUZZ_CHECK(made.map() == splitfilename(base, 0));
  checkconvertedmbtiles(run, db, made.map());
  return 0;
}

void removeleftovers(const std::string& db, const std::string& base) {
  removeset(base);
  for (const char* s : {"", "-journal", "-wal", "-shm"}) ::unlink((db + s).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string base = scratchdir() + "/t";
  std::string db = base + ".sqlitedb";
  removeleftovers(db, base);
  std::span<const uint8_t> bytes(data, size);
  putfile(db, bytes);
  if (ismbtiles(db.c_str())) return fuzzmbtiles(db, base, data, size);
  FuzzRun run(true);
  ConvertOutcome made = sqlconvert(run.options, run.log, db, ConvertHooks{});
  int32_t result = resultnumber(made.result());
  Fault fault = made.fault();
  std::vector<uint8_t> after = readwhole(db);
  FUZZ_CHECK(after.size() == size && (size == 0 || std::memcmp(after.data(), data, size) == 0));
  // A lookup that cannot be compiled, or no memory for a tile, ends the run (status 1 or 3).
  if (fault) {
    FUZZ_CHECK(RunEnd(fault).status() == 1 || RunEnd(fault).status() == 3);
    return 0;
  }
  FUZZ_CHECK(result >= 0 && result <= 6);
  if (result != 0) return 0;
  const std::string mapfile = made.map();
  FUZZ_CHECK(mapfile == splitfilename(base, 0));
  checkconverted(run, db, mapfile);

  std::vector<uint8_t> written = readwhole(mapfile);
  removeset(base);
  // The same conversion as a run of its own, with only the full-row scan.
  FuzzRun again(true);
  ConvertHooks fullrow;
  fullrow.narrowscan = false;
  ConvertOutcome remade = sqlconvert(again.options, again.log, db, fullrow);
  FUZZ_CHECK(!remade.fault() && remade.written() && remade.map() == mapfile);
  FUZZ_CHECK(readwhole(mapfile) == written);
  removeset(base);
  // And with the grid of the one full-row pass read in shares of the rows on four connections (or,
  // where the shares would not give the plain scan's rows, on the conversion's own).
  FuzzRun shared(true);
  ConvertHooks shares;
  shares.onepass = true;
  shares.scanconnections = 4;
  ConvertOutcome sharedmade = sqlconvert(shared.options, shared.log, db, shares);
  FUZZ_CHECK(!sharedmade.fault() && sharedmade.written() && sharedmade.map() == mapfile);
  FUZZ_CHECK(readwhole(mapfile) == written);
  return 0;
}
