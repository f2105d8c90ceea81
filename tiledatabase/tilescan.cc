#include "tiledatabase/tilescan.h"

#include <string>
#include <vector>

#include "tiledatabase/sqlstatement.h"

namespace gemftools {

namespace {

// The text of column col of the statement's current row ("" for NULL).
std::string columntext(sqlite3_stmt* s, int col) {
  const unsigned char* t = sqlite3_column_text(s, col);
  return t != nullptr ? std::string(reinterpret_cast<const char*>(t)) : std::string();
}

// All rows of a one-column (or first-column) query, or false when it fails.
bool queryrows(sqlite3* db, const std::string& sql, int col, std::vector<std::string>& rows) {
  UniqueStatement s;
  if (preparestatement(db, sql.c_str(), s) != SQLITE_OK) return false;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) rows.push_back(columntext(s.get(), col));
  return rc == SQLITE_DONE;
}

std::string quoteidentifier(const std::string& name) {
  std::string q = "\"";
  for (char c : name) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

bool sameidentifier(const std::string& a, const char* b) {
  return sqlite3_stricmp(a.c_str(), b) == 0;
}

// True when "tiles" names an ordinary table (not a view, not a virtual table).
bool ordinarytable(sqlite3* db) {
  UniqueStatement s;
  const char* sql = "select type, name, sql from sqlite_master where name = 'tiles' collate nocase";
  if (preparestatement(db, sql, s) != SQLITE_OK) return false;
  if (sqlite3_step(s.get()) != SQLITE_ROW) return false;
  std::string type = columntext(s.get(), 0);
  std::string create = columntext(s.get(), 2);
  if (sqlite3_step(s.get()) != SQLITE_DONE) return false;
  return type == "table" && sqlite3_strnicmp(create.c_str(), "create virtual", 14) != 0;
}

constexpr const char* COLUMN_NAMES[4] = {"x", "y", "z", "image"};

// The names of the columns x, y, z and image as the table spells them, when all of its columns are
// ordinary ones and it has those four.
bool namedcolumns(sqlite3* db, std::vector<std::string>& names) {
  UniqueStatement s;
  if (preparestatement(db, "pragma table_xinfo(tiles)", s) != SQLITE_OK) return false;
  names.assign(4, "");
  int rc;
  int cid = 0;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    // Columns: cid, name, type, notnull, dflt_value, pk, hidden.
    if (sqlite3_column_int(s.get(), 0) != cid || sqlite3_column_int(s.get(), 6) != 0) return false;
    std::string name = columntext(s.get(), 1);
    for (size_t i = 0; i < 4; i++) {
      if (names[i].empty() && sameidentifier(name, COLUMN_NAMES[i])) names[i] = name;
    }
    cid++;
  }
  if (rc != SQLITE_DONE) return false;
  for (const std::string& n : names) {
    if (n.empty()) return false;
  }
  return true;
}

// True when the statement is planned as one scan of the table's own b-tree, without an index (the
// plan names the table as the statement writes it).
bool plainscan(sqlite3* db, const std::string& sql) {
  std::vector<std::string> plan;
  if (!queryrows(db, "explain query plan " + sql, 3, plan)) return false;
  return plan.size() == 1 && plan[0] == "SCAN tiles";
}

// True when the statement is planned as one search of the table's b-tree by a range of rowids.
bool rowidsearch(sqlite3* db, const std::string& sql) {
  std::vector<std::string> plan;
  if (!queryrows(db, "explain query plan " + sql, 3, plan)) return false;
  return plan.size() == 1 &&
         plan[0] == "SEARCH tiles USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)";
}

}  // namespace

bool tilecolumns(sqlite3_stmt* s, TileColumns& cols, const char*& missing) {
  int at[4] = {-1, -1, -1, -1};
  int n = sqlite3_column_count(s);
  for (int c = 0; c < n; c++) {
    const char* name = sqlite3_column_name(s, c);
    if (name == nullptr) continue;
    for (size_t i = 0; i < 4; i++) {
      if (at[i] < 0 && sqlite3_stricmp(name, COLUMN_NAMES[i]) == 0) at[i] = c;
    }
  }
  for (size_t i = 0; i < 4; i++) {
    if (at[i] < 0) {
      missing = COLUMN_NAMES[i];
      return false;
    }
  }
  cols = TileColumns{at[0], at[1], at[2], at[3]};
  return true;
}

TileScan choosetilescan(sqlite3* db) {
  TileScan fullrow{FULL_ROW_TILE_SCAN, false};
  std::vector<std::string> encoding;
  if (!queryrows(db, "pragma encoding", 0, encoding) || encoding.size() != 1 ||
      encoding[0] != "UTF-8") {
    return fullrow;
  }
  std::vector<std::string> cols;
  if (!ordinarytable(db) || !namedcolumns(db, cols)) return fullrow;
  // The byte count of a text value is that of its bytes, not its characters; every other type's
  // length() is already its byte count (0 for NULL, as sqlite3_column_bytes gives).
  std::string img = quoteidentifier(cols[3]);
  std::string narrow = "select " + quoteidentifier(cols[0]) + ", " + quoteidentifier(cols[1]) +
                       ", " + quoteidentifier(cols[2]) + ", case typeof(" + img +
                       ") when 'text' then length(cast(" + img + " as blob)) else ifnull(length(" +
                       img + "), 0) end from tiles";
  if (!plainscan(db, FULL_ROW_TILE_SCAN) || !plainscan(db, narrow)) return fullrow;
  return TileScan{narrow, true};
}

std::optional<ShareScan> choosesharescan(sqlite3* db) {
  if (!ordinarytable(db) || !plainscan(db, FULL_ROW_TILE_SCAN)) return std::nullopt;
  std::vector<std::string> columns;
  if (!queryrows(db, "pragma table_xinfo(tiles)", 1, columns)) return std::nullopt;
  for (const char* name : {"rowid", "_rowid_", "oid"}) {
    bool taken = false;
    for (const std::string& c : columns) taken = taken || sameidentifier(c, name);
    if (taken) continue;
    ShareScan scan{std::string("select *, ") + name + " from tiles where " + name + " >= ?1 and " +
                       name + " <= ?2",
                   std::string("select min(") + name + "), max(" + name + ") from tiles",
                   "select count(*) from tiles not indexed"};
    if (!rowidsearch(db, scan.rows)) return std::nullopt;
    return scan;
  }
  return std::nullopt;
}

}  // namespace gemftools
