/*
 * Tells a tile set's container from the file itself, opens it as a TileSource, and converts one
 * set into another container. Detection feeds opening, and opening feeds the direct path of the
 * conversion, where the source is handed to the writer with its tiles as stored. GEMF output, a
 * cut or overviews go through the combination of a single input instead. Failures travel back as
 * TileSetError values, and nothing is kept between calls.
 */
#include "engine/convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "containers/folder_reader.h"
#include "containers/pmtiles/pmtiles_reader.h"
#include "core/files/staged_file.h"
#include "engine/combine.h"
#include "engine/database_source.h"
#include "engine/gemf_source.h"
#include "engine/readable_tiles.h"
#include "engine/threads.h"
#include "engine/tileset_output.h"
#include "tiledatabase/mbtiles_reader.h"

namespace gemftools {

namespace {

constexpr uint8_t GEMF_START[8] = {0, 0, 0, 4, 0, 0, 1, 0};  // version 4, 256-pixel tiles
// Fifteen characters and the zero make 16 bytes, so a file needs at least 16 bytes to match.
constexpr char SQLITE_START[16] = "SQLite format 3";         // with its terminating zero
constexpr char PMTILES_START[7] = {'P', 'M', 'T', 'i', 'l', 'e', 's'};

// Takes errno as a value, so a caller can save it before another system call overwrites it.
TileSetError missingorunreadable(const std::string& path, int err) {
  if (err == ENOENT) return TileSetError{TileSetFailure::input_missing, path + ": no such file"};
  return TileSetError{TileSetFailure::input_unreadable, path + ": " + std::strerror(err)};
}

}  // namespace

TileSetResult<ContainerKind> detectcontainer(const std::string& path) {
  // stat follows symbolic links, so a link to a folder counts as a folder.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return missingorunreadable(path, errno);
  if (S_ISDIR(st.st_mode)) return ContainerKind::folder;
  // Checked before open, which on a FIFO would block until a writer came.
  if (!S_ISREG(st.st_mode))
    return TileSetError{TileSetFailure::input_unreadable, path + ": not a regular file"};
  // The file can vanish after stat, so "no such file" is still possible here.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return missingorunreadable(path, errno);
  uint8_t start[16] = {};
  ssize_t n = ::pread(fd, start, sizeof start, 0);
  // Saved before close, which may set errno itself.
  int err = errno;
  ::close(fd);
  if (n < 0) return missingorunreadable(path, err);
  // Cast only after the test for a negative result: -1 would become a huge size and pass every
  // length check below.
  auto got = static_cast<size_t>(n);
  // Any SQLite file that ismbtiles turns down is reported as sqlitedb.
  if (got >= sizeof SQLITE_START && std::memcmp(start, SQLITE_START, sizeof SQLITE_START) == 0)
    return ismbtiles(path.c_str()) ? ContainerKind::mbtiles : ContainerKind::sqlitedb;
  // Seven bytes are compared but eight required, so a file of just the seven is not taken for
  // PMTiles.
  if (got >= 8 && std::memcmp(start, PMTILES_START, sizeof PMTILES_START) == 0)
    return ContainerKind::pmtiles;
  if (got >= sizeof GEMF_START && std::memcmp(start, GEMF_START, sizeof GEMF_START) == 0)
    return ContainerKind::gemf;
  // An empty file ends here too: got is 0 and no length check passes.
  return TileSetError{TileSetFailure::input_damaged,
                      path + ": not a tile set of a known kind (GEMF, MBTiles, sqlitedb, PMTiles)"};
}

TileSetResult<std::unique_ptr<TileSource>> opentileset(const std::string& path,
                                                       const OpenSettings& settings) {
  std::span<const uint32_t> excludedzooms = settings.excludedzooms;
  TileSetResult<ContainerKind> kind = detectcontainer(path);
  if (!kind) return kind.error();
  switch (kind.value()) {
    case ContainerKind::gemf: {
      auto s = GemfSource::open(path);
      if (!s) return s.error();
      return std::unique_ptr<TileSource>(std::move(s.value()));
    }
    case ContainerKind::mbtiles:
    case ContainerKind::sqlitedb: {
      // The span only views the caller's zooms; they are copied into the vector that open takes.
      // The other containers are not given them.
      auto s = DatabaseSource::open(
          path, kind.value(), std::vector<uint32_t>(excludedzooms.begin(), excludedzooms.end()),
          settings.threads);
      if (!s) return s.error();
      return std::unique_ptr<TileSource>(std::move(s.value()));
    }
    case ContainerKind::folder: {
      auto s = openfolder(path, FolderOptions{settings.tms});
      if (!s) return s.error();
      return std::unique_ptr<TileSource>(std::move(s.value()));
    }
    case ContainerKind::pmtiles:
      return openpmtiles(path);
  }
  // Reached only by a kind without a case above.
  return TileSetError{
      TileSetFailure::unsupported,
      path + ": " + std::string(containername(kind.value())) + " tile sets cannot be read yet"};
}

TileSetResult<ConvertReport> converttileset(const ConvertSettings& settings, Progress& progress) {
  TileSetResult<ContainerKind> asked = outputkind(settings.format, settings.output);
  if (!asked) return asked.error();
  ContainerKind kind = asked.value();
  // The test is whether overviews is set, not its value: an overviews of 0 also takes the
  // combining path. The output is checked before the input is opened, so a refused output doesn't
  // cost a database scan.
  if (kind != ContainerKind::gemf && settings.selection.selectsall() && !settings.overviews) {
    // Any other container takes the tiles straight from the source, as they are stored.
    if (TileSetStatus st = checkoutput(settings.output, kind, {settings.input}, settings.replace);
        !st)
      return st.error();
    TileSetResult<std::unique_ptr<TileSource>> src =
        opentileset(settings.input, OpenSettings{{}, settings.tms, threadcount(settings.threads)});
    if (!src) return src.error();
    // A plain pointer beside the owner: src holds the wrapper until the return, so it stays valid
    // for the questions asked after writing.
    ReadableTiles* readable = nullptr;
    if (settings.skipbadtiles) {
      auto wrapped = std::make_unique<ReadableTiles>(std::move(src.value()));
      readable = wrapped.get();
      src = std::unique_ptr<TileSource>(std::move(wrapped));
    }
    // Filled by position: several neighbours are bools or integers, so a swapped pair could
    // compile unnoticed.
    TileSetOutput out{
        settings.output, kind,        settings.replace, settings.threads, settings.splitsize,
        settings.osmand, settings.tms};
    TileSetResult<OutputReport> written = writetileset(*src.value(), out, progress);
    if (!written) return written.error();
    ConvertReport report;
    report.tiles = written.value().tiles;
    report.bytes = written.value().bytes;
    // Asked only after writetileset, since tiles are read during the writing.
    if (readable != nullptr && !readable->lostnote().empty()) {
      report.notes.push_back(readable->lostnote());
      report.losttiles = readable->lost();
    }
    return report;
  }
  // A GEMF map is the combination of one input: its ranges rebuilt as Mapmeld rebuilds them. So is
  // a cut of the input, or one with overviews, in any container.
  CombineSettings c;
  // Settings are copied one by one, so a new field of ConvertSettings has no effect here until it
  // is added. The thread count goes over as given, not through threadcount as above.
  c.selection = settings.selection;
  c.overviews = settings.overviews;
  c.jpegquality = settings.jpegquality;
  c.inputs = {settings.input};
  c.output = settings.output;
  // The format as asked for, which may be unset, not the kind worked out above.
  c.format = settings.format;
  c.replace = settings.replace;
  c.splitsize = settings.splitsize;
  c.threads = settings.threads;
  c.osmand = settings.osmand;
  c.tms = settings.tms;
  c.skipbadtiles = settings.skipbadtiles;
  TileSetResult<CombineReport> r = combinetilesets(c, progress);
  if (!r) return r.error();
  ConvertReport report;
  report.tiles = r.value().tiles;
  report.bytes = r.value().bytes;
  report.notes = r.value().notes;
  report.overviewtiles = r.value().overviewtiles;
  report.losttiles = r.value().losttiles;
  return report;
}

}  // namespace gemftools
