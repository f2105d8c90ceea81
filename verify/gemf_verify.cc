/*
 * Checks a GEMF map, which may be split over several files, and enters what it finds wrong in a
 * report. It decodes the sources first, then the header, and goes on to the ranges, the index
 * entries and the tile bytes only with a header that could be parsed. The index pass leaves a list
 * of usable tiles sorted by offset, and the tile pass depends on that order to join shared tiles
 * and to read neighbours together. Tiles are read and checked on several threads, but their
 * results are reported afterwards from one. Offsets count through all the files as if they were
 * joined end to end.
 */
#include "verify/gemf_verify.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <vector>

#include "core/files/split_reader.h"
#include "core/format/codec.h"
#include "core/format/header_reader.h"
#include "core/format/limits.h"
#include "engine/threads.h"
#include "verify/reader_compat.h"
#include "verify/tile_batch.h"
#include "verify/tile_check.h"

namespace gemftools {

namespace {

// Tiles larger than this are not read: no image tile comes near it, and a damaged entry could
// otherwise ask for gigabytes of memory.
constexpr uint32_t MAX_TILE_READ = 256u << 20;
// The span of the map one thread reads at once.
constexpr uint64_t CHUNK_BYTES = uint64_t{4} << 20;
// The first request for the sources, grown as they need.
constexpr uint64_t FIRST_SOURCES_READ = uint64_t{1} << 20;

// Taken by value, so the caller's message stays as it was.
std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string refusaltext(HeaderRefusal r) {
  switch (r) {
    case HeaderRefusal::not_gemf:
      return "not a version 4 header with 256-pixel tiles";
    case HeaderRefusal::sources_bad:
      return "its sources (their count or lengths) do not fit the first file";
    case HeaderRefusal::ranges_bad:
      return "its ranges are inverted, run past the first file or count more entries than a "
             "header holds";
    case HeaderRefusal::changed:
      return "the file changed while it was read";
    case HeaderRefusal::none:
      break;
  }
  return "";
}

// A tile as the index lists it: its bytes, its range and its slot there.
struct TileRef {
  // Counted through the whole set of files; infile() turns it into a file and an offset there.
  uint64_t offs;
  uint32_t len;
  uint32_t range;
  uint64_t slot;
};

// The steps hand results on through the fields: sources() fills names_ and sourcesend_ for the
// range checks, and entries() fills refs_ for tiles(). run() keeps them in that order.
class GemfVerifier {
 public:
  GemfVerifier(const std::string& path, const VerifySettings& settings, VerifyReport& report)
      : path_(path), settings_(settings), report_(report) {}

  void run() {
    if (set_.open(path_) == 0) {
      report_.unreadable("no file of the map can be opened");
      return;
    }
    std::vector<std::pair<std::string, uint64_t>> files;
    uint64_t start = 0;
    for (int n = 0; n < set_.files(); n++) {
      files.emplace_back(set_.filename(n), set_.filesize(n));
      // Files of 100, 50 and 70 bytes start at 0, 100 and 150.
      starts_.push_back(start);
      start += set_.filesize(n);
    }
    report_.describe("gemf", "GEMF map", std::move(files));
    strayfiles();
    // Comes before header(), which needs to know where the sources end to look at the range
    // records of a refused header.
    SourcesHead head = sources();
    // Without the fixed fields and sources there is nothing to tell other readers' limits by.
    if (sourcesend_ != 0) {
      checkreaderheader(report_, set_.filename(0), head.version, head.tilesize, names_,
                        set_.files());
    }
    HeaderRead read = header(head);
    if (read) {
      // ranges() works from the records alone, but entries() must run before tiles(), which has
      // nothing to check until refs_ is filled.
      ranges(read.header);
      entries(read.header);
      tiles(read.header);
    }
    // Done last, so that a change during any of the reads above can still be noticed.
    if (Fault f = set_.checkunchanged()) report_.fault("map-changed", trimmed(f.message));
  }

 private:
  // Picks the last file that starts at or before the offset. With starts 0, 100 and 150, offset
  // 120 is byte 20 of the second file; an offset past the end falls to the last file. run() has
  // filled starts_ with at least one file by then.
  FindingPlace infile(uint64_t offs) const {
    size_t n = 0;
    while (n + 1 < starts_.size() && offs >= starts_[n + 1]) n++;
    return FindingPlace{set_.filename(static_cast<int>(n)), offs - starts_[n]};
  }

  // Slots run down one column before the next begins. In a range with min_x 10 and rows 20..22 the
  // height is 3, so slot 7 is column 10 + 2 and row 20 + 1. The offset is what the finding points
  // at: the index entry or the tile's bytes, as the caller chooses.
  FindingPlace attile(const MapHeader& h, uint32_t i, uint64_t slot, uint64_t offs) const {
    TileRange r = h.range(i);
    // Widened before the 1 is added, as a height of 2^32 does not fit in 32 bits.
    uint64_t height = uint64_t{r.max_y} - r.min_y + 1;
    FindingPlace p = infile(offs);
    p.range = i;
    p.zoom = r.zoom;
    p.x = r.min_x + slot / height;
    p.y = r.min_y + slot % height;
    return p;
  }

  // Files numbered after a missing one: readers stop at the gap and never read them.
  void strayfiles() {
    namespace fs = std::filesystem;
    std::string first = set_.filename(0);
    fs::path folder = fs::path(first).parent_path();
    // The files after the first bear its name, a hyphen and a number. For a map of three files,
    // whose last is number 2, a file with number 5 is stray and number 3 is the missing one.
    std::string prefix = fs::path(first).filename().string() + "-";
    std::error_code ec;
    std::vector<std::pair<long, std::string>> stray;
    // A bare file name has an empty parent path, which stands for the current folder. With the
    // error code, a folder that cannot be listed ends the search instead of throwing.
    for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end;
         !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
      long n = 0;
      const char* b = name.data() + prefix.size();
      const char* e = name.data() + name.size();
      auto [p, err] = std::from_chars(b, e, n);
      // The whole rest of the name must be a number without a leading zero, so endings such as
      // "-07" or "-4.bak" are passed over. Numbers below the file count belong to the map itself.
      if (err != std::errc() || p != e || *b == '0' || n < set_.files()) continue;
      stray.emplace_back(n, it->path().string());
    }
    // Folder entries come in no set order; sorting by number puts 9 before 10 and keeps the report
    // the same between runs.
    std::sort(stray.begin(), stray.end());
    for (const auto& [n, name] : stray) {
      report_.fault("stray-split-file",
                    name + " follows the missing split file " + set_.filename(set_.files()) +
                        ": readers stop at the gap and do not read it",
                    {name});
    }
  }

  // The fixed fields and the sources, through the header's decoding of its start.
  SourcesHead sources() {
    SourcesHead head;
    uint64_t first = set_.filesize(0);
    // The sources have no fixed length, so a first guess is read, and the decoder says through
    // need how many bytes it wants when that was too few.
    uint64_t want = std::min(first, FIRST_SOURCES_READ);
    Blob image;
    for (;;) {
      Fault fault;
      uint32_t got = set_.readat(0, static_cast<uint32_t>(want), image, fault);
      if (fault) {
        report_.fault("header-unreadable", trimmed(fault.message), {set_.filename(0), 0});
        return head;
      }
      uint64_t need = 0;
      // Started afresh on each attempt, so that names from a try that broke off do not end up in
      // names_.
      std::vector<std::string> names;
      uint32_t used = decodesources(
          {image.data.get(), got}, head,
          [&names](uint32_t, std::span<const uint8_t> name) {
            names.emplace_back(name.begin(), name.end());
          },
          &need);
      if (used != 0) {
        names_ = std::move(names);
        // Not zero from here on, which is how the other steps know that the sources were decoded.
        sourcesend_ = used;
        return head;
      }
      // Another read cannot help when the first file is too short, when the need is past the limit
      // for one read, or when this read already came back short.
      if (need > first || need > LIMIT32 || got < want) {
        report_.fault("sources-bad",
                      "the header's fixed fields and sources need " + std::to_string(need) +
                          " bytes, the first file holds " + std::to_string(first),
                      {set_.filename(0), 0});
        return head;
      }
      want = need;
    }
  }

  // A failed read and a refused header are told apart: the first ends here, while the second is
  // looked into further as far as the decoded sources allow.
  HeaderRead header(const SourcesHead& head) {
    HeaderRead read = readheader(set_, "");
    if (read.fault) {
      report_.fault("header-unreadable", trimmed(read.fault.message), {set_.filename(0), 0});
      return read;
    }
    if (read) return read;
    report_.fault("header-refused", "the header is refused: " + refusaltext(read.refused),
                  {set_.filename(0), 0});
    // Without the end of the sources there is no telling where the range records begin.
    if (sourcesend_ == 0) return read;
    // A header refused only for its version or tile size is read as if they were 4 and 256,
    // so that the rest of it is checked too.
    if (read.refused == HeaderRefusal::not_gemf && set_.filesize(0) >= 16) {
      HeaderRead again = parseheader(
          set_.filesize(0),
          [this](uint64_t offs, uint32_t len, Blob& out, Fault& fault) {
            uint32_t got = set_.readat(offs, len, out, fault);
            // Only the copy in memory is changed, and only in a read from the very start that is
            // long enough to hold both fields; the file stays as it is. If the parser then accepts
            // the header, run() goes on with all its checks, and the refusal stays in the report.
            if (offs == 0 && got >= 8) {
              putbe32(out.data.get(), MAP_VERSION);
              putbe32(out.data.get() + 4, MAP_TILE_SIZE);
            }
            return got;
          },
          "");
      if (again) return again;
    }
    recordchecks(head);
    return read;
  }

  // The range records one by one, where the parser refused them as a whole.
  void recordchecks(const SourcesHead& head) {
    uint64_t first = set_.filesize(0);
    // Counts whole records only: with 100 bytes left and records of 32 bytes, 3 fit. The
    // comparison keeps the unsigned subtraction from wrapping when the sources reach the end of
    // the file.
    uint64_t fit = first > sourcesend_ ? (first - sourcesend_) / RANGE_SIZE : 0;
    uint32_t n = head.nranges;
    if (fit < n) {
      report_.fault("ranges-past-file",
                    std::to_string(n) + " range records run past the first file, which holds " +
                        std::to_string(fit),
                    {set_.filename(0), sourcesend_});
      n = static_cast<uint32_t>(fit);
    }
    for (uint32_t i = 0; i < n; i++) {
      Blob rec;
      Fault fault;
      uint64_t at = sourcesend_ + uint64_t{RANGE_SIZE} * i;
      if (set_.readat(at, RANGE_SIZE, rec, fault) != RANGE_SIZE) return;
      RangeRecord r = decoderange(ConstRangeBytes{rec.data.get(), RANGE_SIZE});
      checkrecord(r, i, at);
    }
  }

  // Serves both a parsed header and a refused one, so it relies on the record and names_ alone.
  void checkrecord(const RangeRecord& r, uint32_t i, uint64_t at) {
    FindingPlace p{set_.filename(0), at, i};
    std::string what = "zoom " + std::to_string(r.zoom) + " columns " + std::to_string(r.min_x) +
                       ".." + std::to_string(r.max_x) + " rows " + std::to_string(r.min_y) + ".." +
                       std::to_string(r.max_y);
    // Leaves at once, because the grid check below looks at the maxima alone, which is enough only
    // when no minimum lies above them.
    if (r.max_x < r.min_x || r.max_y < r.min_y) {
      report_.fault("range-inverted", what + ": a maximum lies below its minimum", p);
      return;
    }
    // At zoom 5 the side is 32, so 31 is the highest column or row. From zoom 32 on, any 32-bit
    // number lies inside the grid, and the shift is not needed.
    if (r.zoom < 32) {
      uint64_t side = uint64_t{1} << r.zoom;
      if (r.max_x >= side || r.max_y >= side) {
        report_.fault("range-outside-grid",
                      what + " lie outside the level's " + std::to_string(side) + " x " +
                          std::to_string(side) + " tiles",
                      p);
      }
    }
    // Sources are numbered from 0, so a number equal to the count is already one too many.
    if (r.source >= names_.size()) {
      report_.fault("range-source",
                    what + " names source " + std::to_string(r.source) + " of " +
                        std::to_string(names_.size()),
                    p);
    }
  }

  void ranges(const MapHeader& h) {
    HeadFields head = h.head();
    uint64_t blockofs = head.blockofs;
    std::vector<RangeRecord> recs;
    for (uint32_t i = 0; i < head.nranges; i++) {
      Blob rec;
      Fault fault;
      uint64_t at = blockofs + HEAD_SIZE + uint64_t{RANGE_SIZE} * i;
      if (set_.readat(at, RANGE_SIZE, rec, fault) != RANGE_SIZE) return;
      RangeRecord r = decoderange(ConstRangeBytes{rec.data.get(), RANGE_SIZE});
      checkrecord(r, i, at);
      // Where the range's index entries lie according to the parsed header. The position stored in
      // the record is only compared with it, and a difference is passed on as a warning.
      uint64_t actual = blockofs + h.range(i).offs;
      if (r.indexpos != actual)
        warnindexposition(report_, {set_.filename(0), at, i}, r.indexpos, actual);
      recs.push_back(r);
    }
    // Ranges of one source that cover a position twice: readers show the first one's tile there.
    std::vector<uint32_t> order(recs.size());
    for (uint32_t i = 0; i < order.size(); i++) order[i] = i;
    // Puts the ranges of one zoom and source side by side, by rising first column, so that one
    // sweep from left to right finds the overlaps without comparing every pair.
    std::sort(order.begin(), order.end(), [&recs](uint32_t a, uint32_t b) {
      const RangeRecord &x = recs[a], &y = recs[b];
      if (x.zoom != y.zoom) return x.zoom < y.zoom;
      if (x.source != y.source) return x.source < y.source;
      return x.min_x != y.min_x ? x.min_x < y.min_x : a < b;
    });
    std::vector<uint32_t> active;
    for (uint32_t k = 0; k < order.size(); k++) {
      const RangeRecord& r = recs[order[k]];
      // First columns only rise within a group, so a range that ended before this one begins
      // cannot meet a later one either. Those that stay share at least this range's first column,
      // which leaves only the rows to compare.
      std::erase_if(active, [&](uint32_t a) {
        return recs[a].zoom != r.zoom || recs[a].source != r.source || recs[a].max_x < r.min_x;
      });
      for (uint32_t a : active) {
        const RangeRecord& o = recs[a];
        // Both ends are inclusive: rows 0..3 and 3..6 overlap in row 3.
        if (o.min_y <= r.max_y && r.min_y <= o.max_y) {
          // The sweep goes by column, not by number, so the two are put in order here; the finding
          // is placed at the record with the higher number.
          uint32_t i = std::max(a, order[k]);
          uint32_t j = std::min(a, order[k]);
          report_.fault("ranges-overlap",
                        "range " + std::to_string(i) + " overlaps range " + std::to_string(j) +
                            " of the same source at zoom " + std::to_string(r.zoom) +
                            "; readers show the earlier one's tiles there",
                        {set_.filename(0), blockofs + HEAD_SIZE + uint64_t{RANGE_SIZE} * i, i});
          // One finding for this range is enough, even if it meets several others.
          break;
        }
      }
      active.push_back(order[k]);
    }
  }

  void entries(const MapHeader& h) {
    HeadFields head = h.head();
    uint64_t dataend = set_.size();
    // The header's size counts from the start of its block, so both are added to get the first
    // offset at which tile bytes may lie.
    headerend_ = uint64_t{head.blockofs} + h.size;
    for (uint32_t i = 0; i < head.nranges; i++) {
      TileRange r = h.range(i);
      for (uint64_t k = 0; k < r.tiles; k++) {
        TileIndexEntry e = h.entry(r, k);
        if (e.len == 0) {
          report_.tiles().add(TileKind::Empty, 0);
          continue;
        }
        uint64_t entryat = head.blockofs + r.offs + ENTRY_SIZE * k;
        // The offset is tested before it is subtracted, and the length is compared with what is
        // left, so no sum can overflow. With data up to 1000, offset 990 and length 20 fail
        // because only 10 bytes are left.
        if (e.offs < headerend_ || e.offs > dataend || e.len > dataend - e.offs) {
          FindingPlace p = attile(h, i, k, entryat);
          report_.fault("entry-outside-data",
                        "index entry gives bytes " + std::to_string(e.offs) + "+" +
                            std::to_string(e.len) + ", outside the tile bytes " +
                            std::to_string(headerend_) + ".." + std::to_string(dataend),
                        p);
          continue;
        }
        if (!set_.locate(e.offs, e.len)) {
          report_.fault(
              "tile-across-files",
              "tile of " + std::to_string(e.len) + " bytes runs from one split file into the next",
              attile(h, i, k, e.offs));
          continue;
        }
        // Starts at 1, since the first file begins with the header and not with a tile.
        for (size_t n = 1; n < starts_.size(); n++) {
          if (starts_[n] == e.offs) {
            warnsplitstart(report_, attile(h, i, k, e.offs), set_.filename(static_cast<int>(n)));
          }
        }
        // Only entries that lie inside the tile bytes and within one file get here, which the
        // reading in tiles() builds on.
        refs_.push_back(TileRef{e.offs, e.len, i, k});
      }
    }
    // Equal offset and length end up next to each other; both the sweep below and tiles() find
    // shared tiles by looking at neighbours.
    std::sort(refs_.begin(), refs_.end(), [](const TileRef& a, const TileRef& b) {
      return a.offs != b.offs ? a.offs < b.offs : a.len < b.len;
    });
    // Positions sharing one tile's bytes (the same offset and length) are one stored tile; bytes
    // shared in part belong to two tiles at once.
    uint64_t maxend = 0;
    // The tile that reaches furthest so far, ending at maxend. After 100+50, the tile 120+10
    // overlaps it but ends earlier, so the first one stays; 140+20 overlaps it too and then takes
    // its place with an end of 160. The pointer stays good because refs_ does not change during
    // the sweep.
    const TileRef* owner = nullptr;
    for (const TileRef& t : refs_) {
      bool same = owner != nullptr && owner->offs == t.offs && owner->len == t.len;
      if (!same && owner != nullptr && t.offs < maxend) {
        report_.fault("entries-overlap",
                      "tile bytes " + std::to_string(t.offs) + "+" + std::to_string(t.len) +
                          " overlap those of another tile (range " + std::to_string(owner->range) +
                          ")",
                      attile(h, t.range, t.slot, t.offs));
      }
      if (t.offs + t.len > maxend) {
        maxend = t.offs + t.len;
        owner = &t;
      } else if (owner == nullptr) {
        owner = &t;
      }
    }
  }

  void tiles(const MapHeader& h) {
    // One check per stored tile; positions that share its bytes share its verdict.
    std::vector<size_t> distinct;
    // Keeps the index of the first of each run of equal references, which later stands for the
    // whole run.
    for (size_t k = 0; k < refs_.size(); k++) {
      if (k > 0 && refs_[k].offs == refs_[k - 1].offs && refs_[k].len == refs_[k - 1].len) continue;
      distinct.push_back(k);
    }
    struct Chunk {
      size_t begin, end;  // into distinct
    };
    std::vector<Chunk> chunks;
    // A chunk grows while its span stays within CHUNK_BYTES and inside one file. The first tile is
    // taken whatever its size, so a tile of 10 MiB makes a chunk of its own; gaps between tiles
    // are read along with them.
    for (size_t k = 0; k < distinct.size();) {
      size_t b = k;
      const TileRef& first = refs_[distinct[b]];
      uint64_t end = first.offs + first.len;
      k++;
      while (k < distinct.size()) {
        const TileRef& t = refs_[distinct[k]];
        // A tile may lie wholly inside an earlier one, so the end must not move back.
        uint64_t tend = std::max(end, t.offs + t.len);
        if (tend - first.offs > CHUNK_BYTES ||
            !set_.locate(first.offs, static_cast<uint32_t>(tend - first.offs)))
          break;
        end = tend;
        k++;
      }
      chunks.push_back(Chunk{b, k});
    }
    std::vector<TileVerdict> verdicts(distinct.size());
    // 0 means read, 1 that the read failed, 2 that the tile is too large. Whole bytes matter here:
    // threads write neighbouring elements at the same time, which the packed bits of a
    // vector<bool> would not allow.
    std::vector<uint8_t> unread(distinct.size(), 0);
    FirstError never;
    // Each call writes only the elements of its own chunk, in vectors that already have their full
    // size, so no lock is needed. The report is left alone until all chunks are done.
    parallelfor(chunks.size(), threadcount(settings_.threads), never, [&](size_t c) {
      const Chunk& ch = chunks[c];
      const TileRef& first = refs_[distinct[ch.begin]];
      uint64_t end = 0;
      for (size_t k = ch.begin; k < ch.end; k++) {
        end = std::max(end, refs_[distinct[k]].offs + refs_[distinct[k]].len);
      }
      uint64_t span = end - first.offs;
      if (span > MAX_TILE_READ) {
        // Marking the first tile is enough: a chunk of several tiles stays within CHUNK_BYTES, far
        // below this limit, so one that exceeds it holds a single tile.
        unread[ch.begin] = 2;
        return;
      }
      std::vector<uint8_t> buf(static_cast<size_t>(span));
      SplitPosition at = set_.locate(first.offs, static_cast<uint32_t>(span));
      if (!at || set_.pread(at, buf) != span) {
        // The chunk is one read, so when it fails none of its tiles has bytes to check.
        for (size_t k = ch.begin; k < ch.end; k++) unread[k] = 1;
        return;
      }
      for (size_t k = ch.begin; k < ch.end; k++) {
        const TileRef& t = refs_[distinct[k]];
        // The references are sorted, so no tile of the chunk starts before its first one and the
        // difference cannot wrap.
        verdicts[k] = checktile({buf.data() + (t.offs - first.offs), t.len}, settings_.decode);
      }
    });
    size_t d = 0;
    for (size_t k = 0; k < refs_.size(); k++) {
      // Keeps d on the run that k belongs to. If distinct is 0, 1, 3, then k = 2 leaves d at 1 and
      // is a repeat of reference 1, while k = 3 moves d on to 2.
      if (d + 1 < distinct.size() && distinct[d + 1] == k) d++;
      const TileRef& t = refs_[k];
      bool head = distinct[d] == k;
      if (unread[d] != 0) {
        // Reported once for the stored tile; the other positions that share it are passed over.
        if (head) {
          report_.fault(unread[d] == 2 ? "tile-too-large" : "tile-unreadable",
                        unread[d] == 2 ? "tile of " + std::to_string(t.len) + " bytes is not read"
                                       : "tile bytes cannot be read",
                        attile(h, t.range, t.slot, t.offs));
        }
        continue;
      }
      // The kind is counted for every position, but decoding and problems only once for the stored
      // tile.
      report_.tiles().add(verdicts[d].kind, t.len);
      if (!head) continue;
      if (verdicts[d].decoded) report_.tiles().decoded++;
      if (verdicts[d].problem) {
        report_.fault(verdicts[d].problem->kind, verdicts[d].problem->message,
                      attile(h, t.range, t.slot, t.offs));
      }
    }
  }

  const std::string& path_;
  const VerifySettings& settings_;
  VerifyReport& report_;
  SplitReader set_;
  std::vector<uint64_t> starts_;  // the set offset of each file's first byte
  // In the order of the header, so that a range's source number is the index here.
  std::vector<std::string> names_;
  uint64_t sourcesend_ = 0;  // where the range records begin
  uint64_t headerend_ = 0;
  // Sorted by offset and then by length once entries() is done.
  std::vector<TileRef> refs_;
};

}  // namespace

// The verifier keeps references to all three arguments but lives only for this one statement.
void verifygemf(const std::string& path, const VerifySettings& settings, VerifyReport& report) {
  report.setdecoded(settings.decode);
  GemfVerifier(path, settings, report).run();
}

}  // namespace gemftools
