/*
 * Streams tiles from a source into a staged folder, making each zoom and column folder when a tile
 * first needs it. The tile's own bytes decide the extension of its file. commit() is reached only
 * when the whole copy has succeeded.
 */
#include "containers/folder_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "containers/staged_output.h"
#include "containers/tile_copy.h"
#include "core/format/tilekind.h"

namespace gemftools {

namespace {

TileSetError writefailure(const std::string& file, int err) {
  return {TileSetFailure::output_unwritable, file + ": " + std::strerror(err)};
}

bool makefolder(const std::string& dir) {
  // EEXIST counts as success because the zoom folder is asked for again with each new column.
  return ::mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST;
}

// Writes a new file (never one that exists) with bytes.
TileSetStatus writetile(const std::string& file, std::span<const uint8_t> bytes) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return writefailure(file, errno);
  size_t put = 0;
  while (put < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + put, bytes.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write() that returns 0 sets no errno, so EIO stands in; errno is saved first because
      // close() may change it.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return writefailure(file, err);
    }
    put += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close(), so its result counts too.
  if (::close(fd) != 0) return writefailure(file, errno);
  return {};
}

}  // namespace

TileSetStatus writefolder(TileSource& source, const std::string& path,
                          const FolderWriteOptions& options) {
  std::string final = path;
  while (final.size() > 1 && final.back() == '/') final.pop_back();
  auto staged = StagedOutput::create(final, StagedShape::folder, options.replace);
  if (!staged) return staged.error();
  const std::string& root = staged.value().path();
  std::set<std::pair<uint32_t, uint32_t>> made;  // the z/x folders made so far
  TileSetStatus copied = copytiles(source, [&](const TileId& id, std::span<const uint8_t> bytes) {
    std::string zdir = root + "/" + std::to_string(id.zoom);
    std::string xdir = zdir + "/" + std::to_string(id.x);
    if (made.emplace(id.zoom, id.x).second) {
      if (!makefolder(zdir)) return TileSetStatus(writefailure(zdir, errno));
      if (!makefolder(xdir)) return TileSetStatus(writefailure(xdir, errno));
    }
    // With tms at zoom 4, y = 3 becomes row 16 - 1 - 3 = 12.
    uint32_t row = options.tms ? static_cast<uint32_t>((uint64_t{1} << id.zoom) - 1 - id.y) : id.y;
    return writetile(
        xdir + "/" + std::to_string(row) + "." + std::string(tileextension(tilekind(bytes))),
        bytes);
  });
  if (!copied) return copied;
  return staged.value().commit();
}

}  // namespace gemftools
