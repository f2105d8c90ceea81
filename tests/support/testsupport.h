// Test support: temporary folders, files, running the built programs, and an independent GEMF
// builder that packs big-endian bytes by hand (it shares no code with the programs, so a mistake
// made in both places cannot hide itself).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using Bytes = std::vector<uint8_t>;

// True in a build with AddressSanitizer, where tests that loop over many cases run fewer of them.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

Bytes readfile(const std::string& file);
std::string readtext(const std::string& file);
void writefile(const std::string& file, const Bytes& data);
void writetext(const std::string& file, const std::string& text);
bool exists(const std::string& file);

// The names of a folder's entries.
std::set<std::string> filesin(const std::string& dir);

// A file's bytes and modification time, to show that reading it changed nothing.
struct FileState {
  Bytes bytes;
  int64_t mtimesec = 0;
  int64_t mtimensec = 0;
  bool operator==(const FileState&) const = default;
};
FileState filestate(const std::string& file);

struct RunResult {
  int status = -1;        // exit status, or 128 + signal
  std::string out;        // standard output
  std::string err;        // standard error
  bool timedout = false;  // killed (SIGKILL, status 137) after the time limit
};

// Runs a program with the arguments (argv[0] is the program path) in the folder cwd (or the current
// one), with input as its standard input (closed at its end), and waits for it; with a timeout (in
// milliseconds, 0 for none) a program still running then is killed and reported as timed out.
// Safe to call from several threads at once.
RunResult runprogram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& input = "", const std::string& cwd = "", int timeoutms = 0);

// Runs program in the folder dir with the arguments after argv[0] (which is the program path).
RunResult runin(const std::string& dir, const std::string& program, std::vector<std::string> args,
                const std::string& input = "", int timeoutms = 0);

// Runs program as runin() does, but through /bin/sh, which first runs the shell commands setup
// (limits such as "ulimit -v 1048576; ", each ended by ";"), then replaces itself with the program.
RunResult rununder(const std::string& setup, const std::string& dir, const std::string& program,
                   const std::vector<std::string>& args, int timeoutms = 0);

// Runs fn in this process in the folder cwd (or the current one), with input as its standard input
// and its standard output and error caught: for a whole run of a program, whose exit status fn
// returns (status). The folder is restored afterwards and standard input left at /dev/null.
RunResult runhere(const std::function<int()>& fn, const std::string& input = "",
                  const std::string& cwd = "");

// The text that printf would print for the format and the values (up to 599 characters).
std::string printed(const char* fmt, auto... args) {
  char buf[600];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// Big-endian helpers.
void be32(Bytes& out, uint32_t v);
void be64(Bytes& out, uint64_t v);
uint32_t rd32(const Bytes& b, size_t at);
uint64_t rd64(const Bytes& b, size_t at);

// Tiles that look like PNG, JFIF JPEG and Exif JPEG files; n makes them distinct and sets the size.
Bytes pngtile(uint32_t n, size_t size = 64);
Bytes jpegtile(uint32_t n, size_t size = 64);
Bytes exiftile(uint32_t n, size_t size = 64);

// Tile bytes that differ by n (PNG-like, 50 bytes unless told).
inline Bytes tilebytes(uint32_t n, size_t size = 50) { return pngtile(n, size); }

struct BuildRange {
  uint32_t zoom, min_x, max_x, min_y, max_y;
  uint32_t source = 0;
};

using TileKey = std::tuple<uint32_t, uint32_t, uint32_t>;  // zoom, x, y

// Every position of a rectangle of one zoom level with a PNG-like tile of size bytes, distinct per
// tag and position.
std::map<TileKey, Bytes> tilearea(uint32_t zoom, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1,
                                  uint32_t tag, size_t size = 40);

struct GemfBuild {
  std::vector<std::string> sources = {"TestProvider"};
  std::vector<BuildRange> ranges;
  std::map<TileKey, Bytes> tiles;  // a slot gets a tile when its zoom, x, y is listed
  bool emptyoffszero = false;      // empty entries carry offset 0 (as some writers do)
  bool reversedata = false;        // store tile data in reverse index order
};

// The bytes of the whole map as one file.
Bytes buildgemf(const GemfBuild& build);

// File number n of the map set with this base name: base.gemf, then base.gemf-1, base.gemf-2, ...
std::string splitname(const std::string& base, int n);

// The files of the map set with this base name that exist, up to the first that does not.
std::vector<std::string> setfiles(const std::string& base);

// Writes a map as split files base.gemf, base.gemf-1, ... cutting after the given sizes of the
// first files (every cut must fall between tiles for the map to be valid).
void writesplit(const std::string& base, const Bytes& map, const std::vector<size_t>& cuts);

// Reads back every slot of a GEMF map (all split files) independently of the programs:
// the provider, the ranges and, for every position with a tile, its bytes. Fails the test on a
// malformed map.
struct ParsedMap {
  std::vector<std::string> sources;
  std::vector<BuildRange> ranges;
  std::vector<uint64_t> rangeoffs;  // stored offs of each range record
  std::vector<std::vector<std::pair<uint64_t, uint32_t>>> entries;  // per range, x-major
  uint64_t headersize = 0;
  std::map<TileKey, Bytes> firsttile;  // the tile that the first range with data supplies
};
ParsedMap parsegemf(const std::string& base);

// Checks the layout this system writes a map in: each range's offs is its first index entry, the
// entries follow the range records in range order up to the end of the header, and every entry's
// offs is the running offset of the stored tiles from there (an empty entry's, the next tile's).
void checkmaplayout(const ParsedMap& m);
