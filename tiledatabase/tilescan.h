// The statement that the tile grid is scanned with.
//
// The grid needs only each row's x, y, z and image length, but "select * from tiles" makes SQLite
// read every image; its rows hold the columns where the table has them, found by their names. Where
// it is certain to give the same values in the same row order, the scan asks for the length
// instead, which SQLite answers from the row's header without touching the image pages. That is so
// when:
//   - "tiles" is an ordinary table (not a view, not a virtual table) without hidden or generated
//     columns, which has columns named x, y, z and image (in any order, among any others);
//   - the database's text encoding is UTF-8 (so the byte count of a text value is the length of
//     its UTF-8 bytes, exactly as sqlite3_column_bytes() reports it for "select *");
//   - both statements are planned as one plain scan of the table itself ("SCAN tiles"): same
//     b-tree, same order, within the same read transaction.
// In every other case, and whenever one of the checks cannot be made, the full-row scan is used.
// A damaged image would stop "select *" at its row but not the narrow scan, so the grid's first
// pass is always the full-row one, and the narrow scan serves only a second pass that follows a
// first one ended without error.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>

namespace gemftools {

inline constexpr const char* FULL_ROW_TILE_SCAN = "select * from tiles";

struct TileScan {
  std::string sql;
  bool narrow = false;  // columns x, y, z, length; else "select *" with the columns by name
};

// Where a row of a statement holds the columns x, y, z and image (or, in the narrow scan, the
// image's length).
struct TileColumns {
  int x = 0, y = 1, z = 2, image = 3;
};

// The columns of the statement's rows found by their names (compared as SQL compares names, without
// regard to case). False when one is missing, with its name in missing.
bool tilecolumns(sqlite3_stmt* s, TileColumns& cols, const char*& missing);

// The narrow scan when the database allows it, else the full-row one.
TileScan choosetilescan(sqlite3* db);

// The scan of a share of the rows: those whose rowid lies from ?1 to ?2, with their rowid as the
// last column (rows); the rowids' least and greatest (bounds); and the count of the rows in the
// table's own b-tree (count). Shares taken in rowid order give the rows of the full-row scan in
// its order, where "tiles" is an ordinary table with rowids that is scanned in their order ("SCAN
// tiles") and searched by them for a share, and one of the rowid's names (rowid, _rowid_, oid) is
// none of its columns; and where its b-tree is sound: a search trusts the keys that lead to the
// rows, the plain scan does not, so the shares' rows are those of the plain scan only when they
// come in increasing rowids and are as many as the b-tree holds.
struct ShareScan {
  std::string rows;
  std::string bounds;
  std::string count;
};

// The share scan when the database allows it.
std::optional<ShareScan> choosesharescan(sqlite3* db);

}  // namespace gemftools
