#include "tiledatabase/shared_scan.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/files/blobset.h"
#include "core/run/console.h"
#include "core/run/log.h"
#include "tiledatabase/sqlstatement.h"
#include "tiledatabase/tilescan.h"

namespace gemftools {

namespace {

// True when the file at path is a database in rollback-journal mode (read and write versions 1
// in its header): one that no writer can commit to while a reader holds its read transaction.
bool rollbackdatabase(const char* path) {
  UniqueFile f(std::fopen(path, "rb"));
  uint8_t head[20];
  if (f == nullptr || std::fread(head, 1, sizeof head, f.get()) != sizeof head) return false;
  return std::memcmp(head, "SQLite format 3", 16) == 0 && head[18] == 1 && head[19] == 1;
}

}  // namespace

PassEnd SharedRows::pass(int n, PassEnd, const RowSink& row) {
  if (n != 0 || t_.db == nullptr || !t_.reading) return PassEnd::FAILED;
  const char* path = sqlite3_db_filename(t_.db, "main");
  if (path == nullptr || *path == '\0' || !rollbackdatabase(path)) return PassEnd::FAILED;
  std::optional<ShareScan> scan = choosesharescan(t_.db);
  if (!scan) return PassEnd::FAILED;
  int64_t least = 0, greatest = 0;
  {
    UniqueStatement s;
    if (preparestatement(t_.db, scan->bounds.c_str(), s) != SQLITE_OK ||
        sqlite3_step(s.get()) != SQLITE_ROW)
      return PassEnd::FAILED;
    // No rows (or a b-tree too damaged to say): the plain scan costs nothing then.
    if (sqlite3_column_type(s.get(), 0) != SQLITE_INTEGER ||
        sqlite3_column_type(s.get(), 1) != SQLITE_INTEGER)
      return PassEnd::FAILED;
    least = sqlite3_column_int64(s.get(), 0);
    greatest = sqlite3_column_int64(s.get(), 1);
  }
  // The connections, opened here while t's transaction holds the database still.
  Console console;
  Log quiet(console);
  quiet.quiet();
  std::vector<std::unique_ptr<TileDatabase>> dbs;
  for (uint32_t c = 0; c < connections_; c++) {
    auto db = std::make_unique<TileDatabase>();
    db->mapbytes = 0;
    if (!tiledbopen(*db, path, quiet, 0)) return PassEnd::FAILED;
    sqlite3_exec(db->db, "pragma cache_size = -64", nullptr, nullptr, nullptr);
    dbs.push_back(std::move(db));
  }
  // Shares of equal spans of rowids, a few per connection so that uneven ones even out.
  const uint64_t nshares = uint64_t{connections_} * 4;
  const uint64_t span = static_cast<uint64_t>(greatest) - static_cast<uint64_t>(least);
  const uint64_t width = span / nshares + 1;
  struct Share {
    std::vector<ScanRow> rows;
    RowCounts counts;
    bool done = false;
    bool failed = false;
  };
  std::vector<Share> shares(nshares);
  std::mutex m;
  std::condition_variable changed;
  uint64_t handed = 0;  // shares handed on so far
  bool stop = false;
  std::atomic<uint64_t> next{0};
  // At most this many shares are read ahead of the one handed on next: their rows wait in
  // memory.
  const uint64_t ahead = uint64_t{connections_} * 2;
  auto read = [&](TileDatabase& db) {
    UniqueStatement s;
    TileColumns cols;
    const char* missing = "";
    bool prepared = preparestatement(db.db, scan->rows.c_str(), s) == SQLITE_OK &&
                    tilecolumns(s.get(), cols, missing);
    const int rowidcol = prepared ? sqlite3_column_count(s.get()) - 1 : 0;
    for (uint64_t i; (i = next.fetch_add(1)) < nshares;) {
      {
        std::unique_lock<std::mutex> hold(m);
        changed.wait(hold, [&] { return stop || i < handed + ahead; });
        if (stop) return;
      }
      Share& share = shares[i];
      bool ok = prepared;
      // The share's rowids as distances from the least, which cannot wrap; a share beyond the
      // greatest is empty.
      if (ok && (i == 0 || i <= span / width)) {
        uint64_t first = i * width;
        uint64_t last = i + 1 == nshares || width - 1 > span - first ? span : first + width - 1;
        sqlite3_reset(s.get());
        sqlite3_bind_int64(s.get(), 1, static_cast<int64_t>(static_cast<uint64_t>(least) + first));
        sqlite3_bind_int64(s.get(), 2, static_cast<int64_t>(static_cast<uint64_t>(least) + last));
        int rc;
        try {
          while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
            ScanRow r = scanrow(s.get(), cols, false, t_.numbering, plan_, &share.counts);
            r.key = sqlite3_column_int64(s.get(), rowidcol);
            share.rows.push_back(r);
          }
        } catch (const std::bad_alloc&) {
          rc = SQLITE_NOMEM;
        }
        ok = rc == SQLITE_DONE;
      }
      std::lock_guard<std::mutex> hold(m);
      share.done = true;
      share.failed = !ok;
      changed.notify_all();
    }
  };
  // The rows of the b-tree, counted on t meanwhile (t is not used otherwise until the end).
  std::optional<uint64_t> total;
  auto count = [&] {
    UniqueStatement s;
    if (preparestatement(t_.db, scan->count.c_str(), s) == SQLITE_OK &&
        sqlite3_step(s.get()) == SQLITE_ROW)
      total = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 0));
  };
  std::vector<std::thread> readers;
  bool whole = true;
  try {
    readers.emplace_back(count);
    for (auto& db : dbs) readers.emplace_back(read, std::ref(*db));
  } catch (const std::system_error&) {
    whole = false;
  }
  if (readers.empty()) return PassEnd::FAILED;
  if (!whole) {
    std::lock_guard<std::mutex> hold(m);
    stop = true;
    changed.notify_all();
  }
  uint64_t delivered = 0;
  int64_t lastrowid = 0;  // of the row handed on last
  for (uint64_t i = 0; i < nshares && whole; i++) {
    std::vector<ScanRow> rows;
    {
      std::unique_lock<std::mutex> hold(m);
      changed.wait(hold, [&] { return shares[i].done; });
      whole = !shares[i].failed;
      rows = std::move(shares[i].rows);
      addcounts(counts, shares[i].counts);
    }
    for (const ScanRow& r : rows) {
      if (!whole) break;
      whole = delivered == 0 || r.key > lastrowid;
      lastrowid = r.key;
      if (whole) row(r);
      delivered++;
    }
    std::lock_guard<std::mutex> hold(m);
    handed = i + 1;
    stop = !whole;
    changed.notify_all();
  }
  for (std::thread& r : readers) r.join();
  return whole && total == delivered ? PassEnd::DONE : PassEnd::FAILED;
}

}  // namespace gemftools
