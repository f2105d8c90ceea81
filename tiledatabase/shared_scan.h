// The full-row scan of a sqlitedb database's tiles on several connections at once: each takes the
// next share of the rows by rowid (tilescan.h), and the shares' rows are handed on in rowid order,
// which is the order of the plain scan. Every connection is opened while the caller's connection
// holds its read transaction on a rollback-journal database, which no writer can commit to
// meanwhile, so that all of them read the version the caller's reads. A search for a share trusts
// the keys that lead to its rows, which a damaged b-tree may have wrong, and the plain scan does
// not: the shares' rows count only when they come in increasing rowids and are as many as the
// table's b-tree holds (counted on the caller's connection meanwhile), which they then are in the
// plain scan's order. Where that cannot be had (a WAL database, a table without rowids or not
// scanned in their order, a connection that cannot be opened at once, shares that fail the check)
// or a share cannot be read to its end (a damaged database), the pass fails without a word, and
// the caller scans on its own connection, which says why.
#pragma once

#include <cstdint>

#include "tiledatabase/scan_rows.h"
#include "tiledatabase/tile_grid.h"
#include "tiledatabase/tiledb_reader.h"

namespace gemftools {

class SharedRows final : public GridRows {
 public:
  // The rows of t's database on up to connections connections besides t, on the plan's levels.
  SharedRows(TileDatabase& t, const LevelPlan& plan, uint32_t connections)
      : t_(t), plan_(plan), connections_(connections) {}

  // Pass 0 only: DONE with every row handed to row in the plain scan's order, or FAILED.
  PassEnd pass(int n, PassEnd first, const RowSink& row) override;

  // The rows that are no tile, of a pass that is DONE.
  RowCounts counts;

 private:
  TileDatabase& t_;
  const LevelPlan& plan_;
  uint32_t connections_;
};

}  // namespace gemftools
