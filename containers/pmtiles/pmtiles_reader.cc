/*
 * Opens an archive, lists its tiles and reads them. openpmtiles() fills one Archive with the
 * descriptor, header, root directory and metadata, checking each before the next step relies on
 * it, and then shares it as const between the source and its readers. Listing starts a new Walk at
 * the root directory, which reads leaf directories from the file as it meets them and calls the
 * visitor for each position. A reader later uses the address from such a listing to fetch the
 * tile's bytes. Reads name their own offset, so no file position is shared.
 */
#include "containers/pmtiles/pmtiles_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "containers/pmtiles/pmtiles_compression.h"
#include "containers/pmtiles/pmtiles_directory.h"
#include "containers/pmtiles/pmtiles_header.h"
#include "containers/pmtiles/pmtiles_metadata.h"
#include "containers/pmtiles/pmtiles_tileid.h"
#include "core/files/names.h"

namespace gemftools {

namespace {

// A directory or the metadata never decompresses to more than this.
constexpr size_t DIRECTORY_LIMIT = size_t{32} << 20;
// Both limits are also applied to the stored length, before a buffer of that size is made.
constexpr size_t METADATA_LIMIT = size_t{16} << 20;
// Levels of leaf directories below the root.
constexpr int LEAF_DEPTH = 4;
// An archive lists at most this many positions.
constexpr uint64_t POSITIONS_LIMIT = uint64_t{1} << 32;

std::string num(uint64_t v) { return std::to_string(v); }

// The open file and what was read from it at opening. The last shared owner closes the descriptor,
// and so does each early return from openpmtiles().
struct Archive {
  Archive() = default;
  // A copy would close the same descriptor a second time.
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  ~Archive() {
    if (fd >= 0) ::close(fd);
  }

  std::string path;
  int fd = -1;
  uint64_t size = 0;
  PmtilesHeader header;
  std::vector<PmtilesEntry> root;
  TileSetMetadata metadata;

  TileSetError damaged(const std::string& what) const {
    return {TileSetFailure::input_damaged, path + ": " + what};
  }

  // Reads length bytes at offset into out; a file that ends before them is damaged (cut off).
  TileSetStatus readat(uint64_t offset, size_t length, std::vector<uint8_t>& out,
                       const std::string& what) const {
    // On failure out keeps this size, with only part of it read, so its contents are of use only
    // on success.
    out.resize(length);
    size_t done = 0;
    while (done < length) {
      // pread may return fewer bytes than asked for, so the loop goes on from done; a call
      // interrupted by a signal is repeated.
      ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        return TileSetError{TileSetFailure::input_unreadable,
                            path + ": " + what + " cannot be read: " + std::strerror(errno)};
      }
      // Still possible for a section that was checked at opening, as the file may have been
      // shortened since.
      if (n == 0) {
        return damaged("the file ends within " + what + " (offset " + num(offset) + ", " +
                       num(length) + " bytes; the file is cut off)");
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }

  // Reads, decompresses and decodes a directory of length bytes at offset.
  TileSetResult<std::vector<PmtilesEntry>> directory(uint64_t offset, uint64_t length,
                                                     const std::string& what) const {
    // Both length checks come before the cast and the allocation in readat(), so a damaged entry
    // or header cannot ask for a huge buffer.
    if (length == 0) return damaged(what + " has a length of 0");
    if (length > DIRECTORY_LIMIT) {
      return damaged(what + " claims " + num(length) + " bytes, more than a directory holds");
    }
    std::vector<uint8_t> stored;
    if (auto st = readat(offset, static_cast<size_t>(length), stored, what); !st) return st.error();
    auto raw = decompresspmtiles(header.internalcompression, stored, DIRECTORY_LIMIT);
    if (auto* why = std::get_if<std::string>(&raw)) return damaged(what + ": " + *why);
    auto entries = decodepmtilesdirectory(std::get<std::vector<uint8_t>>(raw));
    if (auto* why = std::get_if<std::string>(&entries)) return damaged(what + ": " + *why);
    return std::move(std::get<std::vector<PmtilesEntry>>(entries));
  }
};

// Checks that a section lies within the file.
std::optional<TileSetError> checksection(const Archive& a, const PmtilesSection& s,
                                         const char* what) {
  // The subtraction is reached only when the offset is within the file, so it cannot wrap, whereas
  // offset + length could. In a file of 1000 bytes, offset 900 with length 200 fails (200 > 100),
  // and offset 1000 with length 0 passes.
  if (s.offset > a.size || s.length > a.size - s.offset) {
    return a.damaged(std::string(what) + " (offset " + num(s.offset) + ", " + num(s.length) +
                     " bytes) lies past the file's end at " + num(a.size) +
                     " bytes (the file is cut off or its header damaged)");
  }
  return std::nullopt;
}

// Holds a share of the archive, so the file stays open while a reader exists, even after its
// source is gone. It keeps no state of its own between reads.
class PmtilesReader final : public TileReader {
 public:
  explicit PmtilesReader(std::shared_ptr<const Archive> a) : a_(std::move(a)) {}
  TileSetStatus read(const ListedTile& tile, std::vector<uint8_t>& out) override {
    const PmtilesSection& data = a_->header.data;
    // The tile comes from the caller, so its place is checked again here. Once it fits the
    // section, the sum below cannot overflow, because the section was found to lie within the file
    // at opening.
    if (tile.address.value > data.length || tile.length > data.length - tile.address.value) {
      return a_->damaged("a tile at offset " + num(tile.address.value) +
                         " lies past the tile data section");
    }
    return a_->readat(
        data.offset + tile.address.value, tile.length, out,
        "the tile " + num(tile.id.zoom) + "/" + num(tile.id.x) + "/" + num(tile.id.y));
  }

 private:
  std::shared_ptr<const Archive> a_;
};

// One walk over the directories, in tile id order: every position once.
class Walk {
 public:
  // Only references are kept, so the archive and the visitor must outlive the walk. The counters
  // are not reset: each listing needs a new Walk.
  Walk(const Archive& a, const std::function<void(const ListedTile&)>& visit)
      : a_(a), visit_(visit) {}

  // Calls itself through leaf() for entries with run length 0. nextid_ is shared by all levels, so
  // the order is checked across directories and not just within one. Positions before a failure
  // have already been visited when the error is returned.
  TileSetStatus directory(const std::vector<PmtilesEntry>& entries, int depth) {
    for (const auto& e : entries) {
      std::string at = "tile id " + num(e.tileid);
      // After a run of 3 from tile id 5, nextid_ is 8 and an entry for 7 is refused. With nextid_
      // at 0 no id is lower, so the nextid_ - 1 in the message cannot wrap.
      if (e.tileid < nextid_) {
        return a_.damaged("the directory entry for " + at + " comes after tile id " +
                          num(nextid_ - 1) + " (entries out of order, runs overlapping or a leaf " +
                          "directory listed twice)");
      }
      auto st = e.runlength == 0 ? leaf(e, depth) : run(e);
      if (!st) return st;
    }
    return {};
  }

 private:
  TileSetStatus leaf(const PmtilesEntry& e, int depth) {
    const PmtilesSection& leaves = a_.header.leaves;
    std::string what = "the leaf directory for tile id " + num(e.tileid) + " (offset " +
                       num(e.offset) + " in the leaf section, " + num(e.length) + " bytes)";
    // The root's entries have depth 0, so four levels of leaves can be read and a leaf entry in
    // the fourth is refused. This also bounds the recursion.
    if (depth >= LEAF_DEPTH) {
      return a_.damaged(what + " nests deeper than " + std::to_string(LEAF_DEPTH) + " levels");
    }
    if (e.offset > leaves.length || e.length > leaves.length - e.offset) {
      return a_.damaged(what + " lies past the end of the leaf section (" + num(leaves.length) +
                        " bytes)");
    }
    // Each byte of the leaf section is read at most once: a leaf directory listed twice, or
    // overlapping another, would let a small file list without end.
    uint64_t end = e.offset + e.length;
    // The ranges in read_ never overlap, so looking at the two neighbours is enough. With 0-100
    // and 200-300 read, 100-200 is accepted; 150-250 runs into the range after it, and 50-60, or
    // 0-100 again, into the one before.
    auto next = read_.upper_bound(e.offset);
    if ((next != read_.end() && next->first < end) ||
        (next != read_.begin() && std::prev(next)->second > e.offset)) {
      return a_.damaged(what + " is listed twice or overlaps another leaf directory");
    }
    // Recorded before the directory is read and followed, so that a leaf directory listing itself
    // is refused at its first repeat.
    read_.emplace(e.offset, end);
    auto entries = a_.directory(leaves.offset + e.offset, e.length, what);
    if (!entries) return entries.error();
    return directory(entries.value(), depth + 1);
  }

  TileSetStatus run(const PmtilesEntry& e) {
    const PmtilesHeader& h = a_.header;
    std::string at = "the tile at tile id " + num(e.tileid);
    if (e.offset > h.data.length || e.length > h.data.length - e.offset) {
      return a_.damaged(at + " (offset " + num(e.offset) + ", " + num(e.length) +
                        " bytes) lies past the end of the tile data section (" +
                        num(h.data.length) + " bytes)");
    }
    // The first test keeps the sum from wrapping. The second compares the end of the run, one past
    // its last id, with the first id beyond the deepest zoom level, so a run may end exactly
    // there. The loop below depends on this: it dereferences pmtilesposition() without looking
    // whether it holds a value.
    if (e.tileid > UINT64_MAX - e.runlength ||
        e.tileid + e.runlength > pmtileszoomstart(PMTILES_MAX_ZOOM + 1)) {
      return a_.damaged(at + " (a run of " + num(e.runlength) + ") reaches past zoom level " +
                        std::to_string(PMTILES_MAX_ZOOM));
    }
    // positions_ never exceeds the limit, so the subtraction cannot wrap. The check precedes the
    // loop, so that a huge run is refused before any of it is visited.
    if (e.runlength > POSITIONS_LIMIT - positions_) {
      return a_.damaged(at + ": the runs hold more than " + num(POSITIONS_LIMIT) + " positions");
    }
    // A count of 0 in the header means not known and is not compared. Only a surplus is refused: a
    // listing that ends with fewer positions than the header says is accepted.
    if (h.addressedtiles != 0 && positions_ + e.runlength > h.addressedtiles) {
      return a_.damaged(at + ": the runs hold more positions than the header's " +
                        num(h.addressedtiles) + " addressed tiles");
    }
    // A run of 3 from tile id 5 visits 5, 6 and 7, all with the same length and address.
    for (uint64_t id = e.tileid; id < e.tileid + e.runlength; id++) {
      visit_(ListedTile{*pmtilesposition(id), e.length, TileAddress{e.offset}});
    }
    nextid_ = e.tileid + e.runlength;
    positions_ += e.runlength;
    return {};
  }

  const Archive& a_;
  const std::function<void(const ListedTile&)>& visit_;
  uint64_t nextid_ = 0;                // the lowest tile id the next entry may have
  uint64_t positions_ = 0;             // positions listed so far
  std::map<uint64_t, uint64_t> read_;  // leaf directories read: offset to end in the leaf section
};

// Keeps no directories besides the root: each call of list() starts afresh and reads the leaf
// directories from the file again.
class PmtilesSource final : public TileSource {
 public:
  explicit PmtilesSource(std::shared_ptr<const Archive> a) : a_(std::move(a)) {}
  const std::string& name() const override { return a_->path; }
  const TileSetMetadata& metadata() const override { return a_->metadata; }
  TileSetStatus list(const std::function<void(const ListedTile&)>& visit) override {
    Walk walk(*a_, visit);
    return walk.directory(a_->root, 0);
  }
  TileSetResult<std::unique_ptr<TileReader>> reader() override {
    return std::unique_ptr<TileReader>(std::make_unique<PmtilesReader>(a_));
  }

 private:
  std::shared_ptr<const Archive> a_;
};

}  // namespace

TileSetResult<std::unique_ptr<TileSource>> openpmtiles(const std::string& path) {
  auto a = std::make_shared<Archive>();
  a->path = path;
  a->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (a->fd < 0) {
    // Saved at once, since building the message may change errno.
    int e = errno;
    return TileSetError{
        e == ENOENT ? TileSetFailure::input_missing : TileSetFailure::input_unreadable,
        path + ": cannot be opened: " + std::strerror(e)};
  }
  struct stat st {};
  // Opening a directory for reading can succeed, so the type is checked on the open descriptor.
  // The size taken below, on which the section checks rest, is the file's length only for a
  // regular file.
  if (::fstat(a->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return a->damaged("not a PMTiles archive (not a regular file)");
  }
  a->size = static_cast<uint64_t>(st.st_size);

  std::vector<uint8_t> start;
  // A file shorter than the header is read as far as it goes, so that the decoder can tell a
  // foreign file from one that is cut off. An empty file reads nothing and is refused there.
  size_t want = static_cast<size_t>(std::min<uint64_t>(a->size, PMTILES_HEADER_SIZE));
  if (auto s = a->readat(0, want, start, "the header"); !s) return s.error();
  auto decoded = decodepmtilesheader(start);
  if (auto* no = std::get_if<PmtilesHeaderRefusal>(&decoded)) {
    return TileSetError{
        no->otherversion ? TileSetFailure::unsupported : TileSetFailure::input_damaged,
        path + ": " + no->why};
  }
  a->header = std::get<PmtilesHeader>(decoded);
  const PmtilesHeader& h = a->header;
  // Has to precede the first call of directory(), since decompresspmtiles() takes only
  // compressions accepted here. The tiles' own compression is not checked, as they are handed out
  // as stored.
  if (!pmtilesreadable(h.internalcompression)) {
    return TileSetError{TileSetFailure::unsupported,
                        path + ": its directories are compressed with " +
                            pmtilescompressionname(h.internalcompression) +
                            ", which is not read (only none, gzip and zstd)"};
  }
  // All four sections are checked before any is read. Later checks compare only with a section's
  // length and add its offset without testing for overflow, which holds because of this loop.
  for (auto [s, what] :
       {std::pair{&h.root, "the root directory"}, std::pair{&h.metadata, "the metadata"},
        std::pair{&h.leaves, "the leaf directory section"},
        std::pair{&h.data, "the tile data section"}}) {
    if (auto e = checksection(*a, *s, what)) return *e;
  }
  auto root = a->directory(h.root.offset, h.root.length, "the root directory");
  if (!root) return root.error();
  a->root = std::move(root.value());

  if (h.metadata.length > METADATA_LIMIT) {
    return a->damaged("the metadata claims " + num(h.metadata.length) + " bytes, more than " +
                      num(METADATA_LIMIT));
  }
  // An empty metadata section is accepted and leaves all texts empty; the name is then filled in
  // below.
  if (h.metadata.length > 0) {
    std::vector<uint8_t> stored;
    if (auto s = a->readat(h.metadata.offset, static_cast<size_t>(h.metadata.length), stored,
                           "the metadata");
        !s) {
      return s.error();
    }
    auto json = decompresspmtiles(h.internalcompression, stored, METADATA_LIMIT);
    if (auto* why = std::get_if<std::string>(&json)) return a->damaged("the metadata: " + *why);
    auto m = parsepmtilesmetadata(std::get<std::vector<uint8_t>>(json));
    if (!m) return a->damaged("the metadata is not a JSON object");
    a->metadata = std::move(*m);
  }
  // An archive without a name is named after its file, as a tile database is.
  if (a->metadata.name.empty()) a->metadata.name = stripextension(filepart(path));
  // From here on the archive is held through pointers to const, so whatever fills it must come
  // before this line.
  return std::unique_ptr<TileSource>(std::make_unique<PmtilesSource>(std::move(a)));
}

}  // namespace gemftools
