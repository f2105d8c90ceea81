// Corruption sweep: a small valid map, whole and split, cut at every length and with every header
// byte changed, is given to the built Mapsift and re-ranged by the built Mapmeld. Each run must end
// in one of the programs' outcomes with its message: a report (Mapsift) or a valid output map
// (Mapmeld), a refused header, or the end of the run on a read past the files; never a signal, a
// hang or a sanitizer report. Where the outcome follows from the damage alone (cuts), it is checked
// exactly.
//
// The runs are independent processes in folders of their own, run a few at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testsupport.h"

namespace {

const std::string MAPSIFT = MAPSIFT_PATH;
const std::string MAPMELD = MAPMELD_PATH;
constexpr int TIMEOUT_MS = 30000;

// Provider "P"; zoom 1: (0,0) PNG, (1,0) JFIF; zoom 2: (1,2) empty, (1,3) PNG.
// The sources end at byte 25, the header at 137, the tiles follow it back to back up to 175.
constexpr size_t SOURCES_END = 25;
constexpr size_t HEADER_SIZE = 137;
constexpr size_t MAP_SIZE = 175;
constexpr size_t SPLIT_AT = 149;  // the first file holds the header and the first tile

Bytes smallmap() {
  GemfBuild b;
  b.sources = {"P"};
  b.ranges = {{1, 0, 1, 0, 0}, {2, 1, 1, 2, 3}};
  b.tiles[{1, 0, 0}] = pngtile(1, 12);
  b.tiles[{1, 1, 0}] = jpegtile(2, 14);
  b.tiles[{2, 1, 3}] = pngtile(3, 12);
  Bytes map = buildgemf(b);
  EXPECT_EQ(map.size(), MAP_SIZE);
  return map;
}

// One damaged map: its first file and, for a split map, its second (none when absent).
struct Case {
  std::string what;
  Bytes first;
  bool hassecond = false;
  Bytes second;
  int expect = -1;  // the status both programs must end with, or -1 when any outcome is allowed
};

// What one program did on a case; checked in the test's thread.
struct Outcome {
  std::string program;
  RunResult run;
  std::string base;     // the map's base name, as readblob names it
  int outputcheck = 0;  // Mapsift's status on Mapmeld's output after a success
};

bool clean(const RunResult& r) {
  return !r.timedout && r.status < 128 &&
         r.err.find("ERROR: AddressSanitizer") == std::string::npos &&
         r.err.find("runtime error:") == std::string::npos &&
         r.err.find("LeakSanitizer") == std::string::npos;
}

bool readblobend(const RunResult& r, const std::string& base) {
  return r.out.find("readblob, file " + base + " too short, requested ") != std::string::npos ||
         r.out.find("readblob, out of memory ") != std::string::npos;
}

// The message that each status of each program comes with.
std::string checkoutcome(const Outcome& o, int expect) {
  const RunResult& r = o.run;
  if (!clean(r)) return "crashed, hung or reported by a sanitizer";
  if (expect >= 0 && r.status != expect)
    return "status " + std::to_string(r.status) + ", expected " + std::to_string(expect);
  bool sift = o.program == "Mapsift";
  switch (r.status) {
    case 0:
      if (sift) return r.out.find("\nTotal: ") != std::string::npos ? "" : "no total line";
      return o.outputcheck == 0 ? "" : "its output map is refused by Mapsift";
    case 2:
      if (sift) return r.out == "Bad Gemf header\nPress enter\n" ? "" : "unexpected refusal text";
      return r.out.find("No good input maps, press enter") != std::string::npos ? ""
                                                                                : "unexpected text";
    case 3:
      return readblobend(r, o.base) ? "" : "status 3 without readblob's message";
    default:
      return "unexpected status " + std::to_string(r.status);
  }
}

std::vector<Outcome> runcase(const Case& c) {
  TempDir dir;
  writefile(dir / "m.gemf", c.first);
  if (c.hassecond) writefile(dir / "m.gemf-1", c.second);
  std::vector<Outcome> res(2);
  res[0].program = "Mapsift";
  res[0].base = dir / "m";
  res[0].run = runprogram(MAPSIFT, {MAPSIFT, dir / "m.gemf", "-p"}, "", dir.path, TIMEOUT_MS);
  res[1].program = "Mapmeld";
  res[1].base = dir / "m";
  res[1].run = runprogram(MAPMELD, {MAPMELD, dir / "m.gemf", "-p", "-l-", "-o" + dir / "out"}, "",
                          dir.path, TIMEOUT_MS);
  if (res[1].run.status == 0) {
    res[1].outputcheck =
        runprogram(MAPSIFT, {MAPSIFT, dir / "out.gemf", "-p", "-l-"}, "", "", TIMEOUT_MS).status;
  }
  return res;
}

// Runs every case, several at once, and reports each failure with the case and program.
void sweep(const std::vector<Case>& cases) {
  std::vector<std::vector<Outcome>> results(cases.size());
  std::atomic<size_t> next{0};
  unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < n; t++) {
    pool.emplace_back([&] {
      for (size_t i; (i = next++) < cases.size();) results[i] = runcase(cases[i]);
    });
  }
  for (auto& t : pool) t.join();
  int failures = 0;
  for (size_t i = 0; i < cases.size(); i++) {
    for (const Outcome& o : results[i]) {
      std::string why = checkoutcome(o, cases[i].expect);
      if (why.empty()) continue;
      ADD_FAILURE() << cases[i].what << ": " << o.program << " " << why << "\nstatus "
                    << o.run.status << "\nstdout: " << o.run.out.substr(0, 2000)
                    << "\nstderr: " << o.run.err.substr(0, 4000);
      if (++failures > 20) return;
    }
  }
}

// A map cut after `length` bytes: refused while its sources are incomplete, then readblob ends
// the run until every byte of the header and of the tiles is there.
int cutstatus(size_t length, size_t whole) {
  return length < SOURCES_END ? 2 : length < whole ? 3 : 0;
}

TEST(CorruptionSweep, MapCutAtEveryLength) {
  const Bytes map = smallmap();
  std::vector<Case> cases;
  for (size_t len = 0; len <= map.size(); len++) {
    cases.push_back(Case{"cut at " + std::to_string(len),
                         Bytes(map.begin(), map.begin() + static_cast<long>(len)),
                         false,
                         {},
                         cutstatus(len, map.size())});
  }
  sweep(cases);
}

TEST(CorruptionSweep, SplitMapCutAtEveryLength) {
  const Bytes map = smallmap();
  const Bytes first(map.begin(), map.begin() + SPLIT_AT);
  const Bytes second(map.begin() + SPLIT_AT, map.end());
  std::vector<Case> cases;
  // The second file cut, or missing: its tiles are past the end of the set.
  cases.push_back(Case{"second file missing", first, false, {}, 3});
  for (size_t len = 0; len <= second.size(); len++) {
    cases.push_back(Case{"second file cut at " + std::to_string(len), first, true,
                         Bytes(second.begin(), second.begin() + static_cast<long>(len)),
                         len < second.size() ? 3 : 0});
  }
  // The first file cut with the second intact: the set offsets of the second file's tiles move, so
  // some reads land on other bytes, but the last tile is always past the end.
  for (size_t len = 0; len < first.size(); len++) {
    cases.push_back(Case{"first file cut at " + std::to_string(len),
                         Bytes(first.begin(), first.begin() + static_cast<long>(len)), true, second,
                         cutstatus(len, first.size())});
  }
  sweep(cases);
}

TEST(CorruptionSweep, EveryHeaderByteChanged) {
  const Bytes map = smallmap();
  std::vector<Case> cases;
  const std::vector<std::pair<std::string, std::function<uint8_t(uint8_t)>>> changes = {
      {"xor ff", [](uint8_t b) { return static_cast<uint8_t>(b ^ 0xFF); }},
      {"xor 01", [](uint8_t b) { return static_cast<uint8_t>(b ^ 0x01); }},
      {"xor 80", [](uint8_t b) { return static_cast<uint8_t>(b ^ 0x80); }},
      {"set 00", [](uint8_t) { return uint8_t{0}; }},
  };
  for (size_t at = 0; at < HEADER_SIZE; at++) {
    for (const auto& [name, change] : changes) {
      Bytes m = map;
      m[at] = change(m[at]);
      if (m == map) continue;
      cases.push_back(Case{"byte " + std::to_string(at) + " " + name, m, false, {}, -1});
    }
  }
  // The version and the tile size are checked: any change there is a refused header.
  for (auto& c : cases) {
    size_t at = std::stoul(c.what.substr(5));
    if (at < 8) c.expect = 2;
  }
  sweep(cases);
}

}  // namespace
