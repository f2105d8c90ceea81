#include "engine/gemf_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "core/files/kernel_copy.h"
#include "core/files/map_writer.h"
#include "core/files/names.h"
#include "core/files/positioned_io.h"
#include "core/files/staged_file.h"
#include "core/format/codec.h"
#include "core/format/limits.h"
#include "engine/reader_cache.h"
#include "engine/threads.h"

namespace gemftools {

namespace {

// Positions per unit of work: small enough to spread a map over the threads, large enough that a
// unit's tiles make long writes.
constexpr uint64_t CHUNK_POSITIONS = 4096;
// Threads that copy tiles into the output at most: a few for each split file being written (one
// writes while the others read), beyond which more only wait for the files.
constexpr uint32_t MAX_COPY_THREADS = 8;
// The bytes before the first tile of every split file after the first.
constexpr uint32_t SPLIT_LEAD = 1;
// A unit's bytes are written once this many are gathered: enough that a write's cost is its bytes,
// few enough that a batch is still in the processor's cache when it is written, and that the
// threads waiting for a file get their turn soon (4 MB was slower by a quarter).
constexpr size_t WRITE_BATCH = size_t{1} << 20;

struct Chunk {
  uint32_t range = 0;
  uint64_t first = 0;  // the range's slot of the chunk's first position
  uint64_t count = 0;
  uint64_t slot = 0;  // the map's index slot of that position
};

// The position of slot k of a range: x outer, y inner.
inline void positionof(const OutputRange& r, uint64_t k, uint32_t& x, uint32_t& y) {
  uint64_t height = uint64_t{r.max_y} - r.min_y + 1;
  x = static_cast<uint32_t>(r.min_x + k / height);
  y = static_cast<uint32_t>(r.min_y + k % height);
}

TileSetError writeerror(const std::string& file, int err) {
  return TileSetError{TileSetFailure::output_unwritable,
                      file + ": cannot be written: " + std::strerror(err != 0 ? err : EIO)};
}

bool writeall(int fd, const uint8_t* data, size_t n, uint64_t at) {
  return pwriteall(fd, {data, n}, at);
}

// The split files of the output being written, and a lock for each: the file system writes a
// file for one thread at a time, and the others wait on the lock, asleep, instead of spinning on
// the file's lock inside the kernel.
class OutputFiles {
 public:
  OutputFiles(const std::string& path, const std::vector<uint64_t>& filestart,
              const std::vector<StagedFile>& staged)
      : path_(path),
        filestart_(filestart),
        staged_(staged),
        locks_(new std::mutex[staged.size()]) {}

  // The file a set offset lies in, and the offset in it.
  uint32_t fileof(uint64_t offs) const {
    return static_cast<uint32_t>(std::upper_bound(filestart_.begin(), filestart_.end(), offs) -
                                 filestart_.begin() - 1);
  }
  uint64_t posin(uint32_t file, uint64_t offs) const { return offs - filestart_[file]; }
  int fd(uint32_t file) const { return staged_[file].fd; }
  std::mutex& lock(uint32_t file) const { return locks_[file]; }
  TileSetError failed(uint32_t file, int err) const {
    return writeerror(outputsplitname(path_, file), err);
  }

 private:
  const std::string& path_;
  const std::vector<uint64_t>& filestart_;
  const std::vector<StagedFile>& staged_;
  std::unique_ptr<std::mutex[]> locks_;
};

// One thread's copy of tiles into the output, tile after tile in the output's order. Tiles that
// must be read are read straight into a batch of bytes that follow each other in the output,
// written once full; tiles whose bytes lie in an open file, consecutive there and in the output,
// make one run that the kernel copies (copy_file_range), or that is read into the batch where
// the kernel's copy does not suit it (see kernel_copy.h). The first failure is set in failure, and
// every later call returns false.
class TileCopier {
 public:
  TileCopier(const OutputFiles& files, FirstError& failure) : files_(files), failure_(failure) {}

  bool allocate(size_t room) {
    batch_.reset(new (std::nothrow) uint8_t[room]);
    room_ = room;
    if (!batch_) failure_.set(TileSetError{TileSetFailure::no_memory, "no memory to copy tiles"});
    return batch_ != nullptr;
  }

  // The tile at output entry out, read through its reader.
  bool read(TileReader& reader, const ListedTile& tile, const TileIndexEntry& out) {
    if (!endrun()) return false;
    uint8_t* to = room(out);
    if (to == nullptr) return false;
    if (TileSetStatus st = reader.readinto(tile, {to, out.len}); !st) {
      failure_.set(st.error());
      return false;
    }
    filled_ += out.len;
    return true;
  }

  // The tile at output entry out, whose bytes lie at span.
  bool copy(const FileSpan& span, const TileIndexEntry& out) {
    uint32_t file = files_.fileof(out.offs);
    uint64_t dstpos = files_.posin(file, out.offs);
    if (run_.len != 0 && run_.srcfd == span.fd && run_.srcpos + run_.len == span.offset &&
        run_.dstfile == file && run_.dstpos + run_.len == dstpos) {
      run_.len += out.len;
      return true;
    }
    if (!endrun()) return false;
    run_ = Run{span.fd, span.offset, file, dstpos, out.offs, out.len};
    return true;
  }

  // Writes what is pending (at the end of a unit of work).
  bool finish() { return endrun() && flush(); }

 private:
  // A run of bytes to copy from an input's file into an output file.
  struct Run {
    int srcfd = -1;
    uint64_t srcpos = 0;
    uint32_t dstfile = 0;
    uint64_t dstpos = 0;
    uint64_t offs = 0;  // the set offset of dstpos
    uint64_t len = 0;
  };

  // Room in the batch for the bytes of output entry out, the batch written first when they would
  // not follow its bytes in the same file or not fit; nullptr after a failed write.
  uint8_t* room(const TileIndexEntry& out) {
    uint32_t file = files_.fileof(out.offs);
    if (filled_ != 0 &&
        (file != batchfile_ || batchstart_ + filled_ != out.offs || filled_ + out.len > room_)) {
      if (!flush()) return nullptr;
    }
    if (filled_ == 0) {
      batchstart_ = out.offs;
      batchfile_ = file;
    }
    return batch_.get() + filled_;
  }

  bool flush() {
    if (filled_ == 0) return true;
    const uint64_t pos = files_.posin(batchfile_, batchstart_);
    {
      std::lock_guard<std::mutex> hold(files_.lock(batchfile_));
      if (!writeall(files_.fd(batchfile_), batch_.get(), filled_, pos)) {
        failure_.set(files_.failed(batchfile_, errno));
        return false;
      }
    }
    // On its way to the disk at once, while the next batches are read.
    startwriteback(files_.fd(batchfile_), pos, filled_);
    filled_ = 0;
    return true;
  }

  bool shorter() {
    failure_.set(
        TileSetError{TileSetFailure::input_damaged, "an input became shorter while it was read"});
    return false;
  }

  // Ends the open run: copied by the kernel where that suits it and the file systems allow it,
  // else through memory.
  bool endrun() {
    if (run_.len == 0) return true;
    Run run = run_;
    run_.len = 0;
    uint64_t done = 0;
    if (kernelcopysuits(files_.fd(run.dstfile), run.srcpos, run.dstpos, run.len)) {
      std::lock_guard<std::mutex> hold(files_.lock(run.dstfile));
      KernelCopied c =
          kernelcopy(run.srcfd, run.srcpos, files_.fd(run.dstfile), run.dstpos, run.len);
      if (c.stop == KernelCopied::Stop::failed) {
        failure_.set(files_.failed(run.dstfile, c.error));
        return false;
      }
      if (c.stop == KernelCopied::Stop::source_ended) return shorter();
      done = c.bytes;  // all of it, or what the kernel copied before it refused
    }
    // The rest through the batch, in pieces that fit it.
    while (done < run.len) {
      auto piece = static_cast<uint32_t>(std::min<uint64_t>(run.len - done, room_));
      uint8_t* to = room(TileIndexEntry{run.offs + done, piece});
      if (to == nullptr) return false;
      if (preadall(run.srcfd, {to, piece}, run.srcpos + done) != piece) return shorter();
      filled_ += piece;
      done += piece;
    }
    return true;
  }

  const OutputFiles& files_;
  FirstError& failure_;
  std::unique_ptr<uint8_t[]> batch_;
  size_t room_ = 0;
  size_t filled_ = 0;
  uint64_t batchstart_ = 0;  // the set offset of batch_[0]
  uint32_t batchfile_ = 0;
  Run run_;
};

// The order in which the chunks are copied. Each split file is an inode of its own, which the file
// system lets one thread write at a time; taken by the share of their file that lies before them,
// the chunks keep every file advancing at once, each written by its share of the threads, instead
// of all threads queueing for the file that holds the next chunk.
std::vector<size_t> copyorder(const std::vector<uint64_t>& chunkstart,
                              const std::vector<uint64_t>& filestart) {
  std::vector<double> share(chunkstart.size());
  for (size_t c = 0; c < chunkstart.size(); c++) {
    auto f =
        static_cast<size_t>(std::upper_bound(filestart.begin(), filestart.end(), chunkstart[c]) -
                            filestart.begin() - 1);
    f = std::min(f, filestart.size() - 2);
    uint64_t len = filestart[f + 1] - filestart[f];
    share[c] = len == 0
                   ? 0.0
                   : static_cast<double>(chunkstart[c] - filestart[f]) / static_cast<double>(len);
  }
  std::vector<size_t> order(chunkstart.size());
  for (size_t c = 0; c < order.size(); c++) order[c] = c;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return share[a] < share[b]; });
  return order;
}

}  // namespace

std::string outputsplitname(const std::string& path, uint32_t n) {
  return n == 0 ? path : path + "-" + std::to_string(n);
}

TileSetResult<GemfWriteReport> writeplannedgemf(
    const std::string& path, const std::string& provider, const std::vector<OutputRange>& ranges,
    const PickTile& pick, const OpenTileReader& openreader, const GemfWriteSettings& settings,
    Progress& progress) {
  GemfWriteReport report;
  const uint32_t nthreads = std::max<uint32_t>(1, settings.threads);
  uint64_t ntiles = 0;
  for (const OutputRange& r : ranges) ntiles += positions(r);
  report.positions = ntiles;
  uint64_t size = headerimagesize(provider.size(), ranges.size(), ntiles);
  if (ntiles > LIMIT32 || ranges.size() > LIMIT32 || size > LIMIT32)
    return TileSetError{TileSetFailure::output_unwritable,
                        path + ": the map would have more positions than a GEMF header can hold"};
  HeaderImage img;
  if (!allocheaderimage(img, provider.c_str(), static_cast<uint32_t>(ranges.size()),
                        static_cast<uint32_t>(ntiles), 'z'))
    return TileSetError{TileSetFailure::no_memory, path + ": no memory for the map's header"};
  std::vector<Chunk> chunks;
  {
    uint64_t index = img.indexpos;
    uint64_t slot = 0;
    for (uint32_t i = 0; i < ranges.size(); i++) {
      const OutputRange& r = ranges[i];
      putimagerange(img, i, filerecord(r.zoom, r.min_x, r.max_x, r.min_y, r.max_y, index));
      uint64_t n = positions(r);
      index += uint64_t{ENTRY_SIZE} * n;
      for (uint64_t k = 0; k < n; k += CHUNK_POSITIONS) {
        chunks.push_back(Chunk{i, k, std::min(CHUNK_POSITIONS, n - k), slot + k});
      }
      slot += n;
    }
  }
  uint8_t* entries = img.bytes.get() + img.indexpos;

  // The lengths of every position's tile, picked on all threads.
  progress.begin("planning", ntiles, 0);
  std::atomic<size_t> nextchunk{0};
  onthreads(nthreads, [&](uint32_t) {
    for (size_t c; (c = nextchunk.fetch_add(1)) < chunks.size();) {
      const Chunk& ch = chunks[c];
      const OutputRange& r = ranges[ch.range];
      for (uint64_t k = 0; k < ch.count; k++) {
        uint32_t x = 0, y = 0;
        positionof(r, ch.first + k, x, y);
        TileOrigin o;
        uint32_t len = pick(r.zoom, x, y, o) ? o.entry.len : 0;
        storeentry(entries + ENTRY_SIZE * (ch.slot + k), TileIndexEntry{0, len});
      }
      progress.advance(ch.count, 0);
    }
  });
  progress.end();

  // The layout: set offsets in index order, and the set offset at which each split file begins.
  std::vector<uint64_t> filestart{0};
  std::vector<uint64_t> chunkstart(chunks.size());
  uint32_t longest = 0;  // the longest tile
  {
    uint64_t running = img.size;
    uint64_t fileofs = img.size;
    size_t c = 0;
    for (uint64_t slot = 0; slot < ntiles; slot++) {
      while (c < chunks.size() && chunks[c].slot == slot) chunkstart[c++] = running;
      uint8_t* at = entries + ENTRY_SIZE * slot;
      TileIndexEntry e = loadentry(at);
      if (e.len != 0) {
        if (fileofs + e.len >= settings.splitsize) {
          filestart.push_back(running);
          // A later file begins with a byte no tile uses, so that no tile starts at a file's first
          // byte: readers that pick a file by a strict comparison of the offset (osmdroid's) would
          // read such a tile from the end of the file before and never finish.
          running += SPLIT_LEAD;
          fileofs = SPLIT_LEAD;
        }
        report.tiles++;
        report.bytes += e.len;
        longest = std::max(longest, e.len);
      }
      // Entries are written in the file's byte order at the end; the copy reads them from here.
      storeentry(at, TileIndexEntry{running, e.len});
      running += e.len;
      fileofs += e.len;
    }
    filestart.push_back(running);  // the end of the set
  }
  const auto nfiles = static_cast<uint32_t>(filestart.size() - 1);
  report.files = nfiles;

  if (!settings.replace && fileexists(path))
    return TileSetError{TileSetFailure::output_exists,
                        path + ": exists (use --force to replace it)"};
  std::vector<StagedFile> staged(nfiles);
  for (uint32_t n = 0; n < nfiles; n++) {
    FILE* f = createstaged(outputsplitname(path, n), staged[n]);
    if (f == nullptr) return writeerror(outputsplitname(path, n), errno);
    std::fclose(f);
    const uint8_t lead[SPLIT_LEAD] = {0};
    if (n > 0 && !writeall(staged[n].fd, lead, SPLIT_LEAD, 0))
      return writeerror(outputsplitname(path, n), errno);
  }
  const std::vector<size_t> order = copyorder(chunkstart, filestart);
  OutputFiles files{path, filestart, staged};
  FirstError failure;
  nextchunk = 0;
  // The file system takes one writer of a file at a time: beyond a few threads, more only wait
  // for each other (they still plan on every core, above).
  const uint32_t copythreads = std::min(nthreads, MAX_COPY_THREADS);
  const size_t budget = readerbudget(copythreads);
  const size_t batchroom = std::max<size_t>(WRITE_BATCH, longest);
  progress.begin("copying tiles", ntiles, report.bytes);
  onthreads(copythreads, [&](uint32_t) {
    ReaderCache readers(openreader, budget);
    TileCopier copier(files, failure);
    if (!copier.allocate(batchroom)) return;
    for (size_t c; !failure.failed() && (c = nextchunk.fetch_add(1)) < chunks.size();) {
      const Chunk& ch = chunks[order[c]];
      const OutputRange& r = ranges[ch.range];
      uint64_t bytes = 0;
      for (uint64_t k = 0; k < ch.count && !failure.failed(); k++) {
        TileIndexEntry out = loadentry(entries + ENTRY_SIZE * (ch.slot + k));
        if (out.len == 0) continue;
        uint32_t x = 0, y = 0;
        positionof(r, ch.first + k, x, y);
        TileOrigin o;
        if (!pick(r.zoom, x, y, o) || o.entry.len != out.len) {
          failure.set(TileSetError{TileSetFailure::input_damaged, "an input changed while read"});
          break;
        }
        TileSetResult<TileReader*> reader = readers.get(o.input);
        if (!reader) {
          failure.set(reader.error());
          break;
        }
        ListedTile listed{TileId{r.zoom, x, y}, o.entry.len, TileAddress{o.entry.offs}};
        bytes += out.len;
        if (std::optional<FileSpan> span = reader.value()->filespan(listed)) {
          if (!copier.copy(*span, out)) break;
        } else if (!copier.read(*reader.value(), listed, out)) {
          break;
        }
      }
      if (!failure.failed()) copier.finish();
      progress.advance(ch.count, bytes);
    }
  });
  progress.end();
  if (failure.failed()) return *failure.take();

  // The header in file byte order, over the start of file 0.
  for (uint64_t slot = 0; slot < ntiles; slot++) {
    uint8_t* at = entries + ENTRY_SIZE * slot;
    encodeentry(EntryBytes{at, ENTRY_SIZE}, loadentry(at));
  }
  if (!writeall(staged[0].fd, img.bytes.get(), static_cast<size_t>(img.size), 0))
    return writeerror(path, errno);
  if (settings.beforecommit)
    if (TileSetStatus st = settings.beforecommit(); !st) return st.error();
  if (!settings.replace && fileexists(path))
    return TileSetError{TileSetFailure::output_exists,
                        path + ": appeared while the map was written (use --force to replace it)"};
  // On the disk before it takes the map's names, and the names on the disk after.
  if (std::string unsynced = syncstaged(staged); !unsynced.empty())
    return writeerror(unsynced, errno);
  std::string failed = commitstaged(staged);
  if (!failed.empty()) return writeerror(failed, errno);
  if (!syncfolder(path)) return writeerror(path, errno);
  return report;
}

}  // namespace gemftools
