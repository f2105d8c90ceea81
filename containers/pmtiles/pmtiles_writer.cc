#include "containers/pmtiles/pmtiles_writer.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <numeric>
#include <optional>
#include <thread>
#include <unordered_map>

#include "containers/pmtiles/pmtiles_compression.h"
#include "containers/pmtiles/pmtiles_directory.h"
#include "containers/pmtiles/pmtiles_header.h"
#include "containers/pmtiles/pmtiles_metadata.h"
#include "containers/pmtiles/pmtiles_tileid.h"
#include "containers/tile_extent.h"
#include "core/files/positioned_io.h"
#include "core/files/staged_file.h"
#include "core/format/tilekind.h"
#include "engine/threads.h"

namespace gemftools {

namespace {

// Entries per leaf directory at first; more when the root would not fit (as the reference writer
// chooses them).
constexpr size_t FIRST_LEAF_SIZE = 4096;
// A batch of tiles read at once: as many tiles, or as many bytes of them (or one larger tile).
constexpr size_t BATCH_TILES = 4096;
constexpr uint64_t BATCH_BYTES = uint64_t{16} << 20;

using Digest = std::array<uint8_t, 32>;

struct DigestHash {
  size_t operator()(const Digest& d) const {
    size_t h = 0;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

// SHA-256 for one thread: the algorithm fetched once and one context reused, so that hashing
// takes no lock that the threads would share.
class Hasher {
 public:
  Hasher() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {}
  ~Hasher() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  bool digest(std::span<const uint8_t> bytes, Digest& out) {
    unsigned int n = 0;
    return md_ != nullptr && ctx_ != nullptr && EVP_DigestInit_ex2(ctx_, md_, nullptr) == 1 &&
           EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1 &&
           EVP_DigestFinal_ex(ctx_, out.data(), &n) == 1 && n == out.size();
  }

 private:
  EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

// Where a distinct tile lies in the tile data section.
struct Stored {
  uint64_t offset = 0;
  uint32_t length = 0;
};

// A tile of the batch being copied: where its bytes lie in the batch's buffer, and their digest.
struct BatchTile {
  uint64_t arena = 0;
  Digest digest{};
};

// A tile of the batch that repeats a stored one (slot in the batch; the stored tile's place).
struct Repeat {
  size_t slot = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
};

// A tile of the batch stored as new, at offset in the tile data.
struct FreshTile {
  uint64_t offset = 0;
  size_t slot = 0;
};

// A batch of tiles being copied: planned_[begin] on, their bytes side by side in arena.
struct Batch {
  size_t begin = 0;
  std::vector<BatchTile> tiles;
  std::vector<size_t> readorder;  // the tiles in the order of their places in the source
  std::vector<uint8_t> arena;
  std::vector<Repeat> repeats;
  std::vector<FreshTile> fresh;  // in the order of the tile data, from freshstart on
  uint64_t freshstart = 0;
};

struct Planned {
  uint64_t tileid = 0;
  ListedTile tile;
};

// The tile columns and rows a zoom level's tiles cover.
struct ZoomExtent {
  bool any = false;
  uint32_t minx = 0, maxx = 0, miny = 0, maxy = 0;
};

int32_t e7(double degrees) {
  return static_cast<int32_t>(std::clamp(std::llround(degrees * 1e7), -2147483647LL, 2147483647LL));
}

// The directories of an archive: the root, and the leaf directories it points into.
struct Directories {
  std::vector<uint8_t> root;
  std::vector<uint8_t> leaves;
  uint64_t leafcount = 0;
};

// All entries in the root when they fit; otherwise leaves of leafsize entries, leafsize growing by
// a fifth until the root that points to them fits. Nothing when a leaf would outgrow 4 GB.
std::optional<Directories> builddirectories(const std::vector<PmtilesEntry>& entries) {
  Directories d;
  d.root = gzipbytes(encodepmtilesdirectory(entries));
  if (PMTILES_HEADER_SIZE + d.root.size() <= PMTILES_ROOT_LIMIT) return d;
  for (size_t leafsize = FIRST_LEAF_SIZE;; leafsize += leafsize / 5) {
    d.leaves.clear();
    std::vector<PmtilesEntry> root;
    for (size_t i = 0; i < entries.size(); i += leafsize) {
      size_t n = std::min(leafsize, entries.size() - i);
      auto leaf = gzipbytes(encodepmtilesdirectory(std::span(entries).subspan(i, n)));
      // An entry's length has 32 bits: a leaf that does not fit them cannot be pointed to.
      if (leaf.size() > UINT32_MAX) return std::nullopt;
      root.push_back({entries[i].tileid, d.leaves.size(), static_cast<uint32_t>(leaf.size()), 0});
      d.leaves.insert(d.leaves.end(), leaf.begin(), leaf.end());
    }
    d.root = gzipbytes(encodepmtilesdirectory(root));
    d.leafcount = root.size();
    if (PMTILES_HEADER_SIZE + d.root.size() <= PMTILES_ROOT_LIMIT) return d;
  }
}

// The tile type all tiles share, told by their signatures; unknown when they differ.
class TypeVote {
 public:
  void add(std::span<const uint8_t> bytes) {
    TileKind k = tilekind(bytes);
    if (!first_) first_ = k;
    if (*first_ != k) mixed_ = true;
    if (!(bytes.size() >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b)) allgzip_ = false;
  }
  PmtilesTileType type() const {
    if (mixed_ || !first_) return PmtilesTileType::unknown;
    switch (*first_) {
      case TileKind::Png:
        return PmtilesTileType::png;
      case TileKind::Jpeg:
        return PmtilesTileType::jpeg;
      case TileKind::Webp:
        return PmtilesTileType::webp;
      default:
        return PmtilesTileType::unknown;
    }
  }
  // Tiles stored gzip-compressed (vector tiles, usually) are kept so, and said so.
  PmtilesCompression compression() const {
    return first_ && allgzip_ ? PmtilesCompression::gzip : PmtilesCompression::none;
  }

 private:
  std::optional<TileKind> first_;
  bool mixed_ = false;
  bool allgzip_ = true;
};

std::string formatname(PmtilesTileType t) {
  switch (t) {
    case PmtilesTileType::png:
      return "png";
    case PmtilesTileType::jpeg:
      return "jpg";
    case PmtilesTileType::webp:
      return "webp";
    default:
      return "";
  }
}

struct ProgressStage {
  Progress* p;
  ProgressStage(Progress* progress, uint64_t items, uint64_t bytes) : p(progress) {
    if (p) p->begin("writing tiles", items, bytes);
  }
  ~ProgressStage() {
    if (p) p->end();
  }
  ProgressStage(const ProgressStage&) = delete;
  ProgressStage& operator=(const ProgressStage&) = delete;
};

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

class ArchiveWriter {
 public:
  ArchiveWriter(TileSource& source, const std::string& path, const PmtilesWriteOptions& options)
      : source_(source), path_(path), options_(options) {}

  TileSetStatus run() {
    struct stat st {};
    if (!options_.replace && ::lstat(path_.c_str(), &st) == 0) {
      return TileSetError{TileSetFailure::output_exists,
                          path_ + ": exists (replacing it was not asked for)"};
    }
    if (auto s = plan(); !s) return s;
    if (auto s = open(); !s) return s;
    if (auto s = copytiles(); !s) return s;
    return finish();
  }

 private:
  TileSetError unwritable(const std::string& what) const {
    return {TileSetFailure::output_unwritable, path_ + ": " + what + ": " + std::strerror(errno)};
  }

  // Lists the source and orders its tiles by tile id.
  TileSetStatus plan() {
    std::optional<TileSetError> bad;
    auto st = source_.list([&](const ListedTile& t) {
      if (bad) return;
      if (t.id.zoom > PMTILES_MAX_ZOOM) {
        bad = TileSetError{TileSetFailure::unsupported, source_.name() + ": a tile at zoom level " +
                                                            std::to_string(t.id.zoom) +
                                                            ": PMTiles holds zoom levels up to " +
                                                            std::to_string(PMTILES_MAX_ZOOM)};
        return;
      }
      if (t.id.x >= (uint64_t{1} << t.id.zoom) || t.id.y >= (uint64_t{1} << t.id.zoom) ||
          t.length == 0) {
        bad = TileSetError{TileSetFailure::input_damaged,
                           source_.name() + ": the tile " + std::to_string(t.id.zoom) + "/" +
                               std::to_string(t.id.x) + "/" + std::to_string(t.id.y) +
                               " lies outside its zoom level or has no bytes"};
        return;
      }
      planned_.push_back({pmtilesid(t.id), t});
      totalbytes_ += t.length;
    });
    if (!st) return st;
    if (bad) return *bad;
    if (planned_.empty()) {
      return TileSetError{TileSetFailure::unsupported,
                          source_.name() + ": has no tiles, and a PMTiles archive cannot be empty"};
    }
    std::sort(planned_.begin(), planned_.end(),
              [](const Planned& a, const Planned& b) { return a.tileid < b.tileid; });
    for (size_t i = 1; i < planned_.size(); i++) {
      if (planned_[i].tileid == planned_[i - 1].tileid) {
        const TileId& p = planned_[i].tile.id;
        return TileSetError{TileSetFailure::input_damaged,
                            source_.name() + ": lists the position " + std::to_string(p.zoom) +
                                "/" + std::to_string(p.x) + "/" + std::to_string(p.y) + " twice"};
      }
    }
    return {};
  }

  TileSetStatus open() {
    FILE* f = createstaged(path_, staged_);
    if (f == nullptr) return unwritable("cannot be created");
    out_.reset(f);
    return {};
  }

  // Writes bytes at offset of the file being made, whole.
  bool writeat(uint64_t offset, std::span<const uint8_t> bytes) {
    return pwriteall(::fileno(out_.get()), bytes, offset);
  }

  // Reads back length bytes of the tile data at offset (a tile stored earlier) into out.
  bool readstored(uint64_t offset, uint32_t length, std::vector<uint8_t>& out) {
    out.resize(length);
    return preadall(::fileno(out_.get()), out, PMTILES_ROOT_LIMIT + offset) == length;
  }

  // Reads every tile in tile id order and appends each distinct one to the tile data. The tiles go
  // in batches: the threads read and hash a batch's tiles into its buffer; this thread decides
  // which are new and which repeat a stored tile; the threads compare each repeat with the stored
  // bytes; and the batch's new tiles, which follow each other in the tile data, are written in one
  // go by a thread of their own while the next batch is read.
  TileSetStatus copytiles() {
    const uint32_t threads = std::max<uint32_t>(1, options_.threads);
    std::vector<std::unique_ptr<TileReader>> readers;
    for (uint32_t t = 0; t < threads; t++) {
      auto reader = source_.reader();
      if (!reader) return reader.error();
      readers.push_back(std::move(reader.value()));
    }
    ProgressStage stage(options_.progress, planned_.size(), totalbytes_);
    std::unordered_map<Digest, Stored, DigestHash> stored;
    std::array<Batch, 2> batches;
    bool written = true;
    std::jthread writing;
    Digest last{};
    for (size_t begin = 0, k = 0; begin < planned_.size(); k++) {
      // Batch k: BATCH_TILES tiles or BATCH_BYTES of them, at least one tile. Its buffer was last
      // written out for batch k - 2, whose writing has ended.
      Batch& b = batches[k % 2];
      b.begin = begin;
      b.tiles.clear();
      uint64_t bytes = 0;
      size_t end = begin;
      while (end < planned_.size() &&
             (end == begin ||
              (end - begin < BATCH_TILES && bytes + planned_[end].tile.length <= BATCH_BYTES))) {
        b.tiles.push_back({bytes, {}});
        bytes += planned_[end].tile.length;
        end++;
      }
      // Room for the largest batch from the start, so that growing never holds two buffers.
      b.arena.reserve(std::max<uint64_t>(bytes, BATCH_BYTES));
      b.arena.resize(bytes);
      b.readorder.resize(b.tiles.size());
      std::iota(b.readorder.begin(), b.readorder.end(), size_t{0});
      std::stable_sort(b.readorder.begin(), b.readorder.end(), [&](size_t x, size_t y) {
        return planned_[begin + x].tile.address.value < planned_[begin + y].tile.address.value;
      });
      if (auto st = readbatch(readers, b); !st) return st;

      // What each tile is, in tile id order: a new tile, or a repeat (of the position before it,
      // making a run, or of a stored tile).
      b.repeats.clear();
      b.fresh.clear();
      b.freshstart = datalength_;
      for (size_t i = 0; i < b.tiles.size(); i++) {
        const Planned& p = planned_[begin + i];
        const uint32_t length = p.tile.length;
        const Digest& d = b.tiles[i].digest;
        types_.add(std::span<const uint8_t>(b.arena.data() + b.tiles[i].arena, length));
        extend(p.tile.id);
        report_.addressedtiles++;
        report_.tilebytes += length;
        if (!entries_.empty() && d == last && entries_.back().runlength < UINT32_MAX &&
            entries_.back().tileid + entries_.back().runlength == p.tileid) {
          entries_.back().runlength++;
          b.repeats.push_back({i, entries_.back().offset, entries_.back().length});
        } else {
          auto [it, isnew] = stored.try_emplace(d, Stored{datalength_, length});
          if (isnew) {
            b.fresh.push_back({datalength_, i});
            datalength_ += length;
          } else {
            b.repeats.push_back({i, it->second.offset, it->second.length});
          }
          entries_.push_back({p.tileid, it->second.offset, it->second.length, 1});
          last = d;
        }
      }
      // The repeats of tiles stored by the batch before are read back from the file: its writing
      // ends first.
      if (writing.joinable()) writing.join();
      if (!written) return unwritable("cannot be written");
      if (auto st = checkrepeats(threads, b); !st) return st;
      writing = std::jthread([this, &b, &written] { written = writefresh(b); });
      if (options_.progress) options_.progress->advance(b.tiles.size(), bytes);
      begin = end;
    }
    if (writing.joinable()) writing.join();
    if (!written) return unwritable("cannot be written");
    report_.tilecontents = stored.size();
    report_.tileentries = entries_.size();
    report_.databytes = datalength_;
    return {};
  }

  // Writes a batch's new tiles at their place in the tile data, straight from the batch's buffer
  // (tiles that lie side by side there go as one piece).
  bool writefresh(const Batch& b) {
    std::vector<iovec> pieces;
    for (const FreshTile& f : b.fresh) {
      auto* at = const_cast<uint8_t*>(b.arena.data() + b.tiles[f.slot].arena);
      size_t length = planned_[b.begin + f.slot].tile.length;
      if (!pieces.empty() &&
          static_cast<uint8_t*>(pieces.back().iov_base) + pieces.back().iov_len == at) {
        pieces.back().iov_len += length;
      } else {
        pieces.push_back({at, length});
      }
    }
    const int fd = ::fileno(out_.get());
    const uint64_t start = PMTILES_ROOT_LIMIT + b.freshstart;
    uint64_t offset = start;
    for (size_t first = 0; first < pieces.size();) {
      const int count = static_cast<int>(std::min<size_t>(pieces.size() - first, IOV_MAX));
      ssize_t n = ::pwritev(fd, pieces.data() + first, count, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      offset += static_cast<uint64_t>(n);
      // Steps past what was written: whole pieces, then into a piece written in part.
      for (auto left = static_cast<size_t>(n); left > 0;) {
        iovec& p = pieces[first];
        if (left >= p.iov_len) {
          left -= p.iov_len;
          first++;
        } else {
          p.iov_base = static_cast<uint8_t*>(p.iov_base) + left;
          p.iov_len -= left;
          left = 0;
        }
      }
    }
    // On its way to the disk at once, while the next batches are read.
    startwriteback(fd, start, offset - start);
    return true;
  }

  // Reads the batch's tiles into its buffer and hashes them, on the threads, in the order in which
  // the source keeps them (tile ids seldom follow it: reading in its order reads ahead).
  TileSetStatus readbatch(std::vector<std::unique_ptr<TileReader>>& readers, Batch& b) {
    FirstError failure;
    std::atomic<size_t> next{0};
    onthreads(static_cast<uint32_t>(readers.size()), [&](uint32_t worker) {
      Hasher hasher;
      for (size_t k; !failure.failed() && (k = next.fetch_add(1)) < b.tiles.size();) {
        const size_t i = b.readorder[k];
        const ListedTile& tile = planned_[b.begin + i].tile;
        std::span<uint8_t> bytes(b.arena.data() + b.tiles[i].arena, tile.length);
        if (auto st = readers[worker]->readinto(tile, bytes); !st) {
          failure.set(st.error());
          return;
        }
        if (!hasher.digest(bytes, b.tiles[i].digest)) {
          failure.set({TileSetFailure::no_memory, "SHA-256 cannot be computed"});
          return;
        }
      }
    });
    if (auto e = failure.take()) return *e;
    return {};
  }

  // Compares every repeat with the bytes stored for it: in the batch's buffer where the stored
  // tile is one of the batch's new tiles, read back from the file otherwise. Two different tiles
  // with one digest cannot be told apart by the deduplication: refused rather than written wrong.
  TileSetStatus checkrepeats(uint32_t threads, const Batch& b) {
    FirstError failure;
    std::atomic<size_t> next{0};
    onthreads(threads, [&](uint32_t) {
      std::vector<uint8_t> storedbytes;
      for (size_t k; !failure.failed() && (k = next.fetch_add(1)) < b.repeats.size();) {
        const Repeat& r = b.repeats[k];
        std::span<const uint8_t> tile(b.arena.data() + b.tiles[r.slot].arena,
                                      planned_[b.begin + r.slot].tile.length);
        bool same = false;
        if (tile.size() != r.length) {
          same = false;
        } else if (r.offset >= b.freshstart) {
          // A new tile of this batch: found among them by its offset in the tile data.
          auto at = std::lower_bound(
              b.fresh.begin(), b.fresh.end(), r.offset,
              [](const FreshTile& f, uint64_t offset) { return f.offset < offset; });
          same = at != b.fresh.end() && at->offset == r.offset &&
                 std::memcmp(b.arena.data() + b.tiles[at->slot].arena, tile.data(), r.length) == 0;
        } else if (readstored(r.offset, r.length, storedbytes)) {
          same = std::memcmp(storedbytes.data(), tile.data(), r.length) == 0;
        } else {
          failure.set(unwritable("cannot be read back"));
          return;
        }
        if (!same) {
          failure.set({TileSetFailure::unsupported,
                       source_.name() + ": two different tiles have the same SHA-256 digest"});
          return;
        }
      }
    });
    if (auto e = failure.take()) return *e;
    return {};
  }

  void extend(const TileId& id) {
    if (zooms_.size() <= id.zoom) zooms_.resize(id.zoom + 1);
    ZoomExtent& z = zooms_[id.zoom];
    if (!z.any) {
      z = {true, id.x, id.x, id.y, id.y};
      return;
    }
    z.minx = std::min(z.minx, id.x);
    z.maxx = std::max(z.maxx, id.x);
    z.miny = std::min(z.miny, id.y);
    z.maxy = std::max(z.maxy, id.y);
  }

  PmtilesHeader header() const {
    PmtilesHeader h;
    h.addressedtiles = report_.addressedtiles;
    h.tileentries = report_.tileentries;
    h.tilecontents = report_.tilecontents;
    h.clustered = true;
    h.internalcompression = static_cast<uint8_t>(PmtilesCompression::gzip);
    h.tilecompression = static_cast<uint8_t>(types_.compression());
    h.tiletype = static_cast<uint8_t>(types_.type());
    double west = 180, east = -180, south = 90, north = -90;
    bool first = true;
    for (uint32_t zoom = 0; zoom < zooms_.size(); zoom++) {
      const ZoomExtent& z = zooms_[zoom];
      if (!z.any) continue;
      if (first) h.minzoom = static_cast<uint8_t>(zoom);
      first = false;
      h.maxzoom = static_cast<uint8_t>(zoom);
      west = std::min(west, tilelongitude(zoom, z.minx));
      east = std::max(east, tilelongitude(zoom, uint64_t{z.maxx} + 1));
      north = std::max(north, tilelatitude(zoom, z.miny));
      south = std::min(south, tilelatitude(zoom, uint64_t{z.maxy} + 1));
    }
    h.minlon = e7(west);
    h.maxlon = e7(east);
    h.minlat = e7(south);
    h.maxlat = e7(north);
    h.centerzoom = h.minzoom;
    h.centerlon = e7((west + east) / 2);
    h.centerlat = e7((south + north) / 2);
    return h;
  }

  // Writes the directories and metadata, then the start of the file, and gives it its name.
  TileSetStatus finish() {
    std::optional<Directories> built = builddirectories(entries_);
    if (!built) {
      return TileSetError{TileSetFailure::unsupported,
                          path_ + ": too many tile entries for the directories of one archive"};
    }
    Directories& dirs = *built;
    report_.leafdirectories = dirs.leafcount;
    PmtilesHeader h = header();
    std::string json = pmtilesmetadatajson(source_.metadata(),
                                           formatname(static_cast<PmtilesTileType>(h.tiletype)));
    std::vector<uint8_t> metadata =
        gzipbytes(std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
    bool metadatafirst =
        PMTILES_HEADER_SIZE + dirs.root.size() + metadata.size() <= PMTILES_ROOT_LIMIT;
    h.root = {PMTILES_HEADER_SIZE, dirs.root.size()};
    h.data = {PMTILES_ROOT_LIMIT, datalength_};
    uint64_t after = PMTILES_ROOT_LIMIT + datalength_;
    if (metadatafirst) {
      h.metadata = {h.root.offset + h.root.length, metadata.size()};
    } else {
      h.metadata = {after, metadata.size()};
      after += metadata.size();
    }
    h.leaves = {after, dirs.leaves.size()};
    auto head = encodepmtilesheader(h);
    if (!writeat(h.metadata.offset, metadata) || !writeat(h.leaves.offset, dirs.leaves) ||
        !writeat(0, head) || !writeat(h.root.offset, dirs.root)) {
      return unwritable("cannot be written");
    }
    if (std::fclose(out_.release()) != 0) return unwritable("cannot be written");
    std::vector<StagedFile> files;
    files.push_back(std::move(staged_));
    // On the disk before it takes the archive's name, and the name on the disk after.
    if (!syncstaged(files).empty()) return unwritable("cannot be written to the disk");
    if (!commitstaged(files).empty()) return unwritable("cannot be renamed into place");
    if (!syncfolder(path_)) return unwritable("cannot be written to the disk");
    if (options_.report) *options_.report = report_;
    return {};
  }

  TileSource& source_;
  const std::string& path_;
  const PmtilesWriteOptions& options_;
  std::vector<Planned> planned_;
  uint64_t totalbytes_ = 0;
  StagedFile staged_;
  std::unique_ptr<FILE, FileCloser> out_;
  std::vector<PmtilesEntry> entries_;
  uint64_t datalength_ = 0;
  TypeVote types_;
  std::vector<ZoomExtent> zooms_;
  PmtilesWriteReport report_;
};

}  // namespace

TileSetStatus writepmtiles(TileSource& source, const std::string& path,
                           const PmtilesWriteOptions& options) {
  try {
    ArchiveWriter w(source, path, options);
    return w.run();
  } catch (const std::bad_alloc&) {
    return TileSetError{TileSetFailure::no_memory,
                        path + ": not enough memory for the directories"};
  }
}

}  // namespace gemftools
