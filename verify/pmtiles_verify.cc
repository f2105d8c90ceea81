/*
 * Lists the archive's tiles in memory, reads them one by one in listing order and hands each to a
 * TileBatch, which checks the bytes. What fails becomes an entry in the report: if the archive
 * does not open or gives no reader the work ends there, while a failed listing or tile read is
 * recorded and the rest goes on.
 */
#include "verify/pmtiles_verify.h"

#include <sys/stat.h>

#include <vector>

#include "containers/pmtiles/pmtiles_reader.h"
#include "engine/threads.h"
#include "verify/tile_batch.h"

namespace gemftools {

void verifypmtiles(const std::string& path, const VerifySettings& settings, VerifyReport& report) {
  report.setdecoded(settings.decode);
  struct stat st {};
  uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  report.describe("pmtiles", "PMTiles archive", {{path, size}});
  TileSetResult<std::unique_ptr<TileSource>> opened = openpmtiles(path);
  if (!opened) {
    const TileSetError& e = opened.error();
    if (e.kind == TileSetFailure::input_damaged || e.kind == TileSetFailure::unsupported) {
      report.fault("pmtiles-header", e.message, {path});
    } else {
      report.unreadable(e.message);
    }
    return;
  }
  TileSource& source = *opened.value();
  std::vector<ListedTile> listed;
  // Tiles passed on before a listing fails stay in listed, so they are still read and checked
  // below.
  if (TileSetStatus st2 = source.list([&listed](const ListedTile& t) { listed.push_back(t); });
      !st2) {
    report.fault("pmtiles-directory", st2.error().message, {path});
  }
  TileSetResult<std::unique_ptr<TileReader>> reader = source.reader();
  if (!reader) {
    report.fault("tile-unreadable", reader.error().message, {path});
    return;
  }
  TileBatch batch(report, settings.decode, threadcount(settings.threads));
  std::vector<uint8_t> bytes;
  for (const ListedTile& t : listed) {
    FindingPlace place{path, t.address.value, std::nullopt, t.id.zoom, t.id.x, t.id.y};
    if (TileSetStatus r = reader.value()->read(t, bytes); !r) {
      report.fault("tile-unreadable", r.error().message, std::move(place));
      continue;
    }
    batch.add(bytes, std::move(place));
  }
  // TileBatch's destructor checks nothing, so without this call the tiles since the last full
  // batch would go unreported.
  batch.finish();
}

}  // namespace gemftools
