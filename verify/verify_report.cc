/*
 * Collects findings and totals while a map is checked, then tells them as text or JSON. fault()
 * and warn() both pass through add(), which counts every finding but keeps only the first few of a
 * kind, so the outcome and the totals do not depend on the limit. An unreadable map is held apart
 * from the findings and outranks them. text() and json() change nothing, but what they tell is
 * complete only once the checks are done.
 */
#include "verify/verify_report.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace gemftools {

namespace {

std::string severityname(Severity s) { return s == Severity::fault ? "fault" : "warning"; }

// "file roads.gemf-1 offset 1234, range 3, tile 12/2200/1350".
std::string placetext(const FindingPlace& p) {
  std::string out;
  auto sep = [&out] {
    if (!out.empty()) out += ", ";
  };
  if (!p.file.empty()) {
    out += "file " + p.file;
    if (p.offset) out += " offset " + std::to_string(*p.offset);
  } else if (p.offset) {
    out += "offset " + std::to_string(*p.offset);
  }
  if (p.range) {
    sep();
    out += "range " + std::to_string(*p.range);
  }
  // A tile is told only with its whole position; json() gives zoom, x and y each by itself.
  if (p.zoom && p.x && p.y) {
    sep();
    out +=
        "tile " + std::to_string(*p.zoom) + "/" + std::to_string(*p.x) + "/" + std::to_string(*p.y);
  }
  return out;
}

std::string plural(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string_view outcomename(VerifyOutcome outcome) {
  switch (outcome) {
    case VerifyOutcome::clean:
      return "clean";
    case VerifyOutcome::warnings:
      return "warnings";
    case VerifyOutcome::faults:
      return "faults";
    case VerifyOutcome::unreadable:
      break;
  }
  return "unreadable";
}

void TileCounts::add(TileKind kind, uint64_t length) {
  switch (kind) {
    case TileKind::Png:
      png++;
      break;
    case TileKind::Jpeg:
      jpeg++;
      break;
    case TileKind::Webp:
      webp++;
      break;
    case TileKind::Unknown:
      other++;
      break;
    case TileKind::Empty:
      empty++;
      break;
  }
  // Bytes count for each kind, Empty too. decoded is not touched here: the caller raises it once
  // the image has decoded.
  bytes += length;
}

void TileCounts::add(const TileCounts& o) {
  png += o.png;
  jpeg += o.jpeg;
  webp += o.webp;
  other += o.other;
  empty += o.empty;
  decoded += o.decoded;
  bytes += o.bytes;
}

void VerifyReport::add(Finding f) {
  (f.severity == Severity::fault ? faults_ : warnings_)++;
  KindCount& k = kinds_[f.kind];
  k.severity = f.severity;
  k.reader = f.reader;
  // The count goes up before the test: with a limit of 10 the 10th finding is kept and the 11th
  // only counted. f is moved from here, so its fields are read before.
  if (++k.count <= limit_) shown_.push_back(std::move(f));
}

void VerifyReport::fault(std::string kind, std::string message, FindingPlace place) {
  add(Finding{std::move(kind), Severity::fault, "", std::move(message), std::move(place)});
}

void VerifyReport::warn(std::string reader, std::string kind, std::string message,
                        FindingPlace place) {
  add(Finding{std::move(kind), Severity::warning, std::move(reader), std::move(message),
              std::move(place)});
}

void VerifyReport::unreadable(std::string message) {
  // The first reason stays; a later call does not replace it.
  if (!unreadable_) unreadable_ = std::move(message);
}

void VerifyReport::describe(std::string format, std::string label,
                            std::vector<std::pair<std::string, uint64_t>> files) {
  format_ = std::move(format);
  container_ = std::move(label);
  files_ = std::move(files);
}

VerifyOutcome VerifyReport::outcome() const {
  // Tested from worst to best, so the first match is the outcome.
  if (unreadable_) return VerifyOutcome::unreadable;
  if (faults_ > 0) return VerifyOutcome::faults;
  if (warnings_ > 0) return VerifyOutcome::warnings;
  return VerifyOutcome::clean;
}

uint64_t VerifyReport::count(const std::string& kind) const {
  auto it = kinds_.find(kind);
  return it == kinds_.end() ? 0 : it->second.count;
}

std::string VerifyReport::text() const {
  std::string out;
  // One line is all: findings and counts gathered before are left out here, but json() still gives
  // them.
  if (unreadable_) {
    out += map_ + ": cannot be read: " + *unreadable_ + "\n";
    return out;
  }
  uint64_t total = 0;
  for (const auto& f : files_) total += f.second;
  out += map_ + ": " + container_ + ", " + plural(files_.size(), "file", "files") + ", " +
         plural(total, "byte", "bytes") + "\n";
  for (const Finding& f : shown_) {
    out += severityname(f.severity);
    if (!f.reader.empty()) out += " (" + f.reader + ")";
    out += " " + f.kind + ": " + f.message;
    std::string where = placetext(f.place);
    if (!where.empty()) out += " [" + where + "]";
    out += "\n";
  }
  for (const auto& [kind, k] : kinds_) {
    // With 13 findings and a limit of 10 this tells of 3 more. kinds_ is a map, so these lines
    // come in order of kind name, while the findings above come in the order they were added.
    if (k.count > limit_) {
      out += "... " + std::to_string(k.count - limit_) + " more " + severityname(k.severity) +
             (k.count - limit_ == 1 ? "" : "s") + " of kind " + kind + " not shown\n";
    }
  }
  // tiles() leaves empty ones out, so they stand outside the brackets; the bytes are those of
  // both.
  out += "tiles: " + std::to_string(tiles_.tiles()) + " (" + std::to_string(tiles_.png) + " PNG, " +
         std::to_string(tiles_.jpeg) + " JPEG, " + std::to_string(tiles_.webp) + " WebP, " +
         std::to_string(tiles_.other) + " other), " + std::to_string(tiles_.empty) + " empty, " +
         plural(tiles_.bytes, "byte", "bytes");
  if (decode_) out += ", " + std::to_string(tiles_.decoded) + " decoded";
  out += "\n";
  // Unreadable has returned above, so what is left for the last branch is faults.
  VerifyOutcome o = outcome();
  out += "summary: " + plural(faults_, "fault", "faults") + ", " +
         plural(warnings_, "warning", "warnings") + ": " +
         (o == VerifyOutcome::clean      ? "clean"
          : o == VerifyOutcome::warnings ? "sound, with warnings for other readers"
                                         : "damaged") +
         "\n";
  return out;
}

std::string VerifyReport::json() const {
  using nlohmann::json;
  json j;
  j["map"] = map_;
  j["status"] = outcomename(outcome());
  if (unreadable_) j["error"] = *unreadable_;
  // Still written if describe() was never called: the container is then an empty string and the
  // file list an empty array.
  j["container"] = format_;
  json files = json::array();
  for (const auto& [name, size] : files_) files.push_back({{"name", name}, {"bytes", size}});
  j["files"] = files;
  j["faults"] = faults_;
  j["warnings"] = warnings_;
  json tiles = {{"png", tiles_.png},     {"jpeg", tiles_.jpeg},   {"webp", tiles_.webp},
                {"other", tiles_.other}, {"empty", tiles_.empty}, {"bytes", tiles_.bytes}};
  // Left out without decode, so that a 0 here means decoding was asked for and no image passed.
  if (decode_) tiles["decoded"] = tiles_.decoded;
  j["tiles"] = tiles;
  json kinds = json::array();
  for (const auto& [kind, k] : kinds_) {
    // shown is the smaller of count and limit: 13 findings with a limit of 10 give 10.
    json e = {{"kind", kind},
              {"severity", severityname(k.severity)},
              {"count", k.count},
              {"shown", k.count < limit_ ? k.count : uint64_t{limit_}}};
    if (!k.reader.empty()) e["reader"] = k.reader;
    kinds.push_back(e);
  }
  j["kinds"] = kinds;
  json findings = json::array();
  for (const Finding& f : shown_) {
    json e = {{"kind", f.kind}, {"severity", severityname(f.severity)}, {"message", f.message}};
    if (!f.reader.empty()) e["reader"] = f.reader;
    // Fields that are not set are left out rather than given as null, so offset 0 and a missing
    // offset differ.
    if (!f.place.file.empty()) e["file"] = f.place.file;
    if (f.place.offset) e["offset"] = *f.place.offset;
    if (f.place.range) e["range"] = *f.place.range;
    if (f.place.zoom) e["zoom"] = *f.place.zoom;
    if (f.place.x) e["x"] = *f.place.x;
    if (f.place.y) e["y"] = *f.place.y;
    findings.push_back(e);
  }
  j["findings"] = findings;
  // File names need not be UTF-8: bytes that are not are replaced (U+FFFD), never a failure.
  return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace gemftools
