#include "containers/pmtiles/pmtiles_writer.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <optional>
#include <unordered_map>

#include "containers/pmtiles/pmtiles_compression.h"
#include "containers/pmtiles/pmtiles_directory.h"
#include "containers/pmtiles/pmtiles_header.h"
#include "containers/pmtiles/pmtiles_metadata.h"
#include "containers/pmtiles/pmtiles_tileid.h"
#include "containers/tile_extent.h"
#include "core/files/staged_file.h"
#include "core/format/tilekind.h"

namespace gemftools {

namespace {

// Entries per leaf directory at first; more when the root would not fit (as the reference writer
// chooses them).
constexpr size_t FIRST_LEAF_SIZE = 4096;
constexpr size_t STREAM_BUFFER = size_t{1} << 20;

using Digest = std::array<uint8_t, 32>;

struct DigestHash {
  size_t operator()(const Digest& d) const {
    size_t h = 0;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

Digest sha256(std::span<const uint8_t> bytes) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

// Where a distinct tile lies in the tile data section.
struct Stored {
  uint64_t offset = 0;
  uint32_t length = 0;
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
    std::setvbuf(out_.get(), nullptr, _IOFBF, STREAM_BUFFER);
    if (std::fseek(out_.get(), static_cast<long>(PMTILES_ROOT_LIMIT), SEEK_SET) != 0) {
      return unwritable("cannot be written");
    }
    return {};
  }

  // Reads every tile in tile id order and appends each distinct one to the tile data.
  TileSetStatus copytiles() {
    auto reader = source_.reader();
    if (!reader) return reader.error();
    ProgressStage stage(options_.progress, planned_.size(), totalbytes_);
    std::unordered_map<Digest, Stored, DigestHash> stored;
    std::vector<uint8_t> bytes;
    Digest last{};
    for (const Planned& p : planned_) {
      if (auto st = reader.value()->read(p.tile, bytes); !st) return st;
      if (bytes.empty() || bytes.size() > UINT32_MAX) {
        return TileSetError{
            TileSetFailure::input_damaged,
            source_.name() + ": a tile read with " + std::to_string(bytes.size()) + " bytes"};
      }
      auto length = static_cast<uint32_t>(bytes.size());
      Digest d = sha256(bytes);
      types_.add(bytes);
      extend(p.tile.id);
      report_.addressedtiles++;
      report_.tilebytes += length;
      if (!entries_.empty() && d == last && entries_.back().runlength < UINT32_MAX &&
          entries_.back().tileid + entries_.back().runlength == p.tileid) {
        entries_.back().runlength++;
      } else {
        auto [it, fresh] = stored.try_emplace(d, Stored{datalength_, length});
        if (fresh) {
          if (std::fwrite(bytes.data(), 1, bytes.size(), out_.get()) != bytes.size()) {
            return unwritable("cannot be written");
          }
          datalength_ += length;
        }
        entries_.push_back({p.tileid, it->second.offset, it->second.length, 1});
        last = d;
      }
      if (options_.progress) options_.progress->advance(1, length);
    }
    report_.tilecontents = stored.size();
    report_.tileentries = entries_.size();
    report_.databytes = datalength_;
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

  bool put(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return true;  // no leaf directories: nothing to write, and no pointer
    return std::fwrite(bytes.data(), 1, bytes.size(), out_.get()) == bytes.size();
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
      if (!put(metadata)) return unwritable("cannot be written");
    }
    h.leaves = {after, dirs.leaves.size()};
    if (!put(dirs.leaves)) return unwritable("cannot be written");
    auto head = encodepmtilesheader(h);
    if (std::fseek(out_.get(), 0, SEEK_SET) != 0 || !put(head) || !put(dirs.root) ||
        (metadatafirst && !put(metadata))) {
      return unwritable("cannot be written");
    }
    if (std::fflush(out_.get()) != 0 || std::ferror(out_.get()) != 0) {
      return unwritable("cannot be written");
    }
    if (std::fclose(out_.release()) != 0) return unwritable("cannot be written");
    std::vector<StagedFile> files;
    files.push_back(std::move(staged_));
    if (!commitstaged(files).empty()) return unwritable("cannot be renamed into place");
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
