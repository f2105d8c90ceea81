// The findings of `gemf verify` and how they are told: each finding is a fault (the map is not
// sound: a reader reads a wrong tile, fails or cannot read it at all) or a warning (the map is
// sound, but a named reader of another program cannot read all of it), of one kind, with where it
// is.
//
// A report keeps up to a limit of findings of each kind and counts the rest, so that a map damaged
// in a million places still gives a short report with every kind in it. Its outcome is what the
// findings add up to; the text and the JSON object are made from the report alone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/format/tilekind.h"

namespace gemftools {

enum class Severity : uint8_t { fault, warning };

// Where a finding is: any of a file and a byte offset in it, a range of a GEMF header (from 0),
// a tile's position; a database's row is told by its position too.
struct FindingPlace {
  std::string file = {};
  std::optional<uint64_t> offset = std::nullopt;
  std::optional<uint32_t> range = std::nullopt;
  std::optional<uint32_t> zoom = std::nullopt;
  std::optional<uint64_t> x = std::nullopt;
  std::optional<uint64_t> y = std::nullopt;
};

struct Finding {
  std::string kind;  // a stable name: "range-outside-grid", "png-crc", "osmdroid-split-start"
  Severity severity = Severity::fault;
  std::string reader;  // for a reader's warning, the reader it names ("osmdroid", "avnav")
  std::string message;
  FindingPlace place;
};

// The outcome of a verification, from best to worst.
enum class VerifyOutcome : uint8_t {
  clean,       // no fault and no warning
  warnings,    // warnings only
  faults,      // one fault or more
  unreadable,  // the file cannot be read at all (missing, unreadable, not a tile set)
};

std::string_view outcomename(VerifyOutcome outcome);  // "clean", "warnings", "faults", "unreadable"

// The tiles looked at, by kind.
struct TileCounts {
  uint64_t png = 0, jpeg = 0, webp = 0, other = 0, empty = 0;
  uint64_t decoded = 0;  // with --decode: the images decoded whole
  uint64_t bytes = 0;    // the bytes of the tiles read
  void add(TileKind kind, uint64_t length);
  void add(const TileCounts& o);
  uint64_t tiles() const { return png + jpeg + webp + other; }
};

class VerifyReport {
 public:
  VerifyReport(std::string map, uint32_t limit) : map_(std::move(map)), limit_(limit) {}

  void add(Finding f);
  void fault(std::string kind, std::string message, FindingPlace place = {});
  void warn(std::string reader, std::string kind, std::string message, FindingPlace place = {});
  // The file cannot be read at all: the outcome is unreadable whatever else was found.
  void unreadable(std::string message);

  // What was verified: the container (its format name, "gemf", and how a person reads it, "GEMF
  // map"), its files and their sizes.
  void describe(std::string format, std::string label,
                std::vector<std::pair<std::string, uint64_t>> files);
  TileCounts& tiles() { return tiles_; }
  const TileCounts& tiles() const { return tiles_; }
  void setdecoded(bool decoded) { decode_ = decoded; }

  VerifyOutcome outcome() const;
  uint64_t faults() const { return faults_; }
  uint64_t warnings() const { return warnings_; }
  // The number of findings of a kind, shown or not.
  uint64_t count(const std::string& kind) const;
  const std::vector<Finding>& shown() const { return shown_; }

  // For a person: one line per finding shown, a line per kind with findings beyond the limit, the
  // tile counts and a summary line.
  std::string text() const;
  // For scripts: one JSON object (described in gemf(1)).
  std::string json() const;

 private:
  std::string map_;
  uint32_t limit_;
  std::string format_;
  std::string container_;
  std::vector<std::pair<std::string, uint64_t>> files_;
  std::vector<Finding> shown_;
  struct KindCount {
    Severity severity;
    std::string reader;
    uint64_t count = 0;
  };
  std::map<std::string, KindCount> kinds_;
  uint64_t faults_ = 0;
  uint64_t warnings_ = 0;
  std::optional<std::string> unreadable_;
  TileCounts tiles_;
  bool decode_ = false;
};

}  // namespace gemftools
