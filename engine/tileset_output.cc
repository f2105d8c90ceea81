/*
 * Hands a tile source to the writer of the chosen container and reports the tiles and bytes it
 * listed. The writer sees the source through a wrapper: listing fills the report, while reads
 * through the wrapper's readers move the progress. Report and progress are held by reference, so
 * they must outlive the wrapper, and the progress its readers too. GEMF is answered with an error.
 */
#include "engine/tileset_output.h"

#include "containers/folder_writer.h"
#include "containers/mbtiles_writer.h"
#include "containers/pmtiles/pmtiles_writer.h"
#include "containers/sqlitedb_writer.h"
#include "engine/threads.h"

namespace gemftools {

namespace {

// A source as it is, counting what its listing gives: the tiles and bytes a writer takes.
class CountedSource final : public TileSource {
 public:
  CountedSource(TileSource& inner, OutputReport& report, Progress& progress)
      : inner_(inner), report_(report), progress_(progress) {}
  const std::string& name() const override { return inner_.name(); }
  const TileSetMetadata& metadata() const override { return inner_.metadata(); }
  TileSetStatus list(const std::function<void(const ListedTile&)>& visit) override {
    // Starts over, so that a writer which lists the source twice does not count its tiles twice.
    report_ = OutputReport{};
    return inner_.list([&](const ListedTile& t) {
      report_.tiles++;
      report_.bytes += t.length;
      visit(t);
    });
  }
  TileSetResult<std::unique_ptr<TileReader>> reader() override {
    auto r = inner_.reader();
    if (!r) return r.error();
    return std::unique_ptr<TileReader>(
        std::make_unique<CountedReader>(std::move(r.value()), progress_));
  }

 private:
  class CountedReader final : public TileReader {
   public:
    CountedReader(std::unique_ptr<TileReader> inner, Progress& progress)
        : inner_(std::move(inner)), progress_(progress) {}
    TileSetStatus read(const ListedTile& tile, std::vector<uint8_t>& out) override {
      TileSetStatus s = inner_->read(tile, out);
      // A failed read moves nothing. The step is the listed length, the figure that list adds to
      // the report, not the size of out.
      if (s) progress_.advance(1, tile.length);
      return s;
    }
    TileSetStatus readinto(const ListedTile& tile, std::span<uint8_t> out) override {
      TileSetStatus s = inner_->readinto(tile, out);
      if (s) progress_.advance(1, tile.length);
      return s;
    }
    // Passed on uncounted: a caller that takes the span in place of a read advances no progress
    // here.
    std::optional<FileSpan> filespan(const ListedTile& tile) const override {
      return inner_->filespan(tile);
    }

   private:
    std::unique_ptr<TileReader> inner_;
    Progress& progress_;
  };

  TileSource& inner_;
  OutputReport& report_;
  Progress& progress_;
};

}  // namespace

TileSetResult<OutputReport> writetileset(TileSource& source, const TileSetOutput& output,
                                         Progress& progress) {
  OutputReport report;
  CountedSource counted(source, report, progress);
  // Begins as a failure, so that a kind matching no case comes back as an error and not as an
  // empty success.
  TileSetStatus written = TileSetError{TileSetFailure::unsupported, ""};
  progress.begin("writing " + std::string(containername(output.kind)), 0, 0);
  switch (output.kind) {
    case ContainerKind::mbtiles:
      written = writembtiles(counted, output.path, MbtilesWriteOptions{output.replace});
      break;
    case ContainerKind::sqlitedb:
      written =
          writesqlitedb(counted, output.path, SqlitedbWriteOptions{output.replace, output.osmand});
      break;
    case ContainerKind::folder:
      written = writefolder(counted, output.path, FolderWriteOptions{output.replace, output.tms});
      break;
    case ContainerKind::pmtiles:
      // The counted source tells the progress; the writer's own report is not needed here.
      written = writepmtiles(
          counted, output.path,
          PmtilesWriteOptions{.replace = output.replace, .threads = threadcount(output.threads)});
      break;
    case ContainerKind::gemf:
      written = TileSetError{TileSetFailure::unsupported,
                             output.path + ": writing " + std::string(containername(output.kind)) +
                                 " is not available in this build"};
      break;
  }
  // Comes before the result is looked at, so that a failed write ends the progress too.
  progress.end();
  if (!written) return written.error();
  return report;
}

}  // namespace gemftools
