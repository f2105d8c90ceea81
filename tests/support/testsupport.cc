/*
 * Backs the tests with temporary folders, child processes and GEMF maps packed and parsed byte by
 * byte. runin() and rununder() arrange their arguments and go through runprogram(), which
 * exchanges input and output with the child through files in a TempDir; runhere() calls a function
 * in the test process instead. buildgemf() turns a description into the bytes of a map,
 * writesplit() spreads them over files, and parsegemf() joins such files again into a ParsedMap,
 * which checkmaplayout() then compares with the expected offsets. The byte helpers be32() and
 * rd32() and their 64-bit forms serve both directions.
 */
#include "tests/support/testsupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "gemftest-XXXXXX").string();
  // mkdtemp() overwrites the six X's in place, so it needs the string's own writable buffer.
  char* made = mkdtemp(tmpl.data());
  if (made == nullptr) std::abort();
  path = made;
}

TempDir::~TempDir() {
  // The overload with an error code reports a failed removal there instead of throwing, as an
  // exception leaving a destructor would end the process.
  std::error_code ec;
  fs::remove_all(path, ec);
}

// A file that cannot be opened reads as empty, the same as a file of no bytes; a test that must
// tell them apart calls exists() too.
Bytes readfile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string readtext(const std::string& file) {
  Bytes b = readfile(file);
  return std::string(b.begin(), b.end());
}

void writefile(const std::string& file, const Bytes& data) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void writetext(const std::string& file, const std::string& text) {
  writefile(file, Bytes(text.begin(), text.end()));
}

bool exists(const std::string& file) { return fs::exists(file); }

// Lists subfolders by name without entering them, and throws when dir cannot be opened.
std::set<std::string> filesin(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// For a missing file the bytes stay empty and the times 0, so two states taken while it is absent
// compare equal.
FileState filestate(const std::string& file) {
  FileState s;
  s.bytes = readfile(file);
  struct stat st {};
  if (stat(file.c_str(), &st) == 0) {
    s.mtimesec = st.st_mtim.tv_sec;
    s.mtimensec = st.st_mtim.tv_nsec;
  }
  return s;
}

namespace {

// Waits for the child; after timeoutms (when not 0) kills it.
int waitchild(pid_t pid, int timeoutms, bool& timedout) {
  int st = 0;
  if (timeoutms <= 0) {
    waitpid(pid, &st, 0);
    return st;
  }
  // Polls about once a millisecond, so the limit is counted in sleeps and real time may run
  // somewhat longer. The child is checked before the limit, so one that has ended by the last
  // round still counts as finished.
  for (int waited = 0;; waited++) {
    if (waitpid(pid, &st, WNOHANG) == pid) return st;
    if (waited >= timeoutms) break;
    usleep(1000);
  }
  kill(pid, SIGKILL);
  // The killed child must still be waited for, or it would stay behind as a zombie; this also
  // fetches the status that shows the signal.
  waitpid(pid, &st, 0);
  timedout = true;
  return st;
}

}  // namespace

// Files rather than pipes carry the streams: the parent reads nothing until the child has ended,
// and a child with much output would block on a full pipe meanwhile.
RunResult runprogram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& input, const std::string& cwd, int timeoutms) {
  RunResult res;
  TempDir io;
  std::string inname = io / "in", outname = io / "out", errname = io / "err";
  writetext(inname, input);
  // Everything the child needs is made before the fork: in a process with several threads the
  // child may only make calls that take no lock (no allocation).
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // _exit() leaves without running the exit handlers or flushing the stdio buffers copied from
    // the parent, which could print the test's pending output twice. Status 126 means the folder
    // could not be entered, 127 below that the program could not be started.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    int in = open(inname.c_str(), O_RDONLY);
    int out = open(outname.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errname.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int st = waitchild(pid, timeoutms, res.timedout);
  // A child ended by signal 11 gives 128 + 11 = 139.
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  res.out = readtext(outname);
  res.err = readtext(errname);
  return res;
}

RunResult runin(const std::string& dir, const std::string& program, std::vector<std::string> args,
                const std::string& input, int timeoutms) {
  args.insert(args.begin(), program);
  return runprogram(program, args, input, dir, timeoutms);
}

RunResult rununder(const std::string& setup, const std::string& dir, const std::string& program,
                   const std::vector<std::string>& args, int timeoutms) {
  // After -c and its script, sh takes the next argument as $0 and the rest as "$@", so the path
  // and arguments reach the program without being parsed as shell text. exec keeps the process id,
  // so a timeout kills the program itself and not just a shell around it.
  std::vector<std::string> sh = {"/bin/sh", "-c", setup + "exec \"$0\" \"$@\"", program};
  sh.insert(sh.end(), args.begin(), args.end());
  return runprogram("/bin/sh", sh, "", dir, timeoutms);
}

// The early returns leave status at -1, as does a failure to open the input, in which case fn is
// not run.
RunResult runhere(const std::function<int()>& fn, const std::string& input,
                  const std::string& cwd) {
  RunResult res;
  TempDir io;
  writetext(io / "in", input);
  char here[4096];
  if (getcwd(here, sizeof here) == nullptr) return res;
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) return res;
  if (std::freopen((io / "in").c_str(), "r", stdin) != nullptr) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    res.status = fn();
    res.out = testing::internal::GetCapturedStdout();
    res.err = testing::internal::GetCapturedStderr();
  }
  // The input file disappears with io on return, so standard input is moved off it first.
  if (std::freopen("/dev/null", "r", stdin) == nullptr) res.status = -1;
  if (chdir(here) != 0) res.status = -1;
  return res;
}

void be32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

void be64(Bytes& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// at() throws when the four bytes reach past the end, so a truncated map stops parsegemf() instead
// of yielding stray numbers.
uint32_t rd32(const Bytes& b, size_t at) {
  return (uint32_t{b.at(at)} << 24) | (uint32_t{b.at(at + 1)} << 16) |
         (uint32_t{b.at(at + 2)} << 8) | uint32_t{b.at(at + 3)};
}

uint64_t rd64(const Bytes& b, size_t at) { return (uint64_t{rd32(b, at)} << 32) | rd32(b, at + 4); }

namespace {

// The bytes after the head come from a generator seeded with n, whose unsigned arithmetic wraps,
// so equal n and size give equal tiles. A size shorter than the head cuts it: a pngtile() of 8
// bytes keeps the signature but loses n.
Bytes filler(Bytes head, uint32_t n, size_t size) {
  uint32_t seed = n * 2654435761u + 12345;
  while (head.size() < size) {
    seed = seed * 1103515245u + 12345;
    head.push_back(static_cast<uint8_t>(seed >> 16));
  }
  head.resize(size);
  return head;
}

}  // namespace

Bytes pngtile(uint32_t n, size_t size) {
  Bytes b = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  be32(b, n);
  return filler(b, n, size);
}

Bytes jpegtile(uint32_t n, size_t size) {
  Bytes b = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00};
  be32(b, n);
  return filler(b, n, size);
}

Bytes exiftile(uint32_t n, size_t size) {
  Bytes b = {0xff, 0xd8, 0xff, 0xe1, 0x00, 0x10, 'E', 'x', 'i', 'f', 0x00};
  be32(b, n);
  return filler(b, n, size);
}

std::map<TileKey, Bytes> tilearea(uint32_t zoom, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1,
                                  uint32_t tag, size_t size) {
  std::map<TileKey, Bytes> t;
  // Tag 1, x 2, y 3 gives number 100203; the numbers stay apart while x is below 1000 and y below
  // 100.
  for (uint32_t x = x0; x <= x1; x++)
    for (uint32_t y = y0; y <= y1; y++) t[{zoom, x, y}] = pngtile(tag * 100000 + x * 100 + y, size);
  return t;
}

Bytes buildgemf(const GemfBuild& build) {
  Bytes h;
  be32(h, 4);
  be32(h, 256);
  be32(h, static_cast<uint32_t>(build.sources.size()));
  for (size_t i = 0; i < build.sources.size(); i++) {
    be32(h, static_cast<uint32_t>(i));
    be32(h, static_cast<uint32_t>(build.sources[i].size()));
    h.insert(h.end(), build.sources[i].begin(), build.sources[i].end());
  }
  be32(h, static_cast<uint32_t>(build.ranges.size()));
  uint64_t slots = 0;
  // Widths in 64 bits: a range may reach the largest coordinate.
  for (const auto& r : build.ranges)
    slots += (uint64_t{r.max_x} - r.min_x + 1) * (uint64_t{r.max_y} - r.min_y + 1);
  // Offsets in the index count from the start of the map, so the header's full size must be known
  // before any is written. A range record takes 32 bytes and an index entry 12: with the default
  // source and one range of 2 x 2 tiles, the index starts at 36 + 32 = 68 and the data at 68 + 48
  // = 116.
  uint64_t indexstart = h.size() + 32 * build.ranges.size();
  uint64_t headersize = indexstart + 12 * slots;
  uint64_t entry = indexstart;
  for (const auto& r : build.ranges) {
    be32(h, r.zoom);
    be32(h, r.min_x);
    be32(h, r.max_x);
    be32(h, r.min_y);
    be32(h, r.max_y);
    be32(h, r.source);
    be64(h, entry);
    entry += 12 * (uint64_t{r.max_x} - r.min_x + 1) * (uint64_t{r.max_y} - r.min_y + 1);
  }
  // Slots in index order, and the tiles to store.
  std::vector<const Bytes*> slot;
  // x is the outer loop, so a column's entries lie together. The 64-bit counters let a range end
  // at the largest 32-bit coordinate without wrapping round for ever.
  for (const auto& r : build.ranges)
    for (uint64_t x = r.min_x; x <= r.max_x; x++)
      for (uint64_t y = r.min_y; y <= r.max_y; y++) {
        auto it = build.tiles.find({r.zoom, static_cast<uint32_t>(x), static_cast<uint32_t>(y)});
        // A position covered by two ranges gets a slot in each, and its bytes are stored once per
        // slot.
        slot.push_back(it == build.tiles.end() ? nullptr : &it->second);
      }
  std::vector<uint64_t> offs(slot.size(), 0);
  Bytes data;
  auto place = [&](size_t i) {
    if (slot[i] == nullptr) return;
    offs[i] = headersize + data.size();
    data.insert(data.end(), slot[i]->begin(), slot[i]->end());
  };
  // Only the order of the data changes here; the index below is written in slot order either way.
  if (build.reversedata) {
    for (size_t i = slot.size(); i-- > 0;) place(i);
  } else {
    for (size_t i = 0; i < slot.size(); i++) place(i);
  }
  // An empty entry takes the end of the last filled slot before it. With data from 116 and slots
  // of 40 bytes, none and 40 bytes, stored forwards, the offsets are 116, 156 and 156.
  uint64_t running = headersize;
  for (size_t i = 0; i < slot.size(); i++) {
    if (slot[i] != nullptr) {
      be64(h, offs[i]);
      be32(h, static_cast<uint32_t>(slot[i]->size()));
      running = offs[i] + slot[i]->size();
    } else {
      be64(h, build.emptyoffszero ? 0 : running);
      be32(h, 0);
    }
  }
  h.insert(h.end(), data.begin(), data.end());
  return h;
}

std::string splitname(const std::string& base, int n) {
  return base + (n == 0 ? ".gemf" : ".gemf-" + std::to_string(n));
}

std::vector<std::string> setfiles(const std::string& base) {
  std::vector<std::string> files;
  for (int n = 0; exists(splitname(base, n)); n++) files.push_back(splitname(base, n));
  return files;
}

void writesplit(const std::string& base, const Bytes& map, const std::vector<size_t>& cuts) {
  size_t at = 0;
  int n = 0;
  for (size_t cut : cuts) {
    writefile(splitname(base, n), Bytes(map.begin() + static_cast<long>(at),
                                        map.begin() + static_cast<long>(at + cut)));
    at += cut;
    n++;
  }
  // The rest always gets a file of its own, so two cuts make three files; it is empty when the
  // cuts add up to the whole map.
  writefile(splitname(base, n), Bytes(map.begin() + static_cast<long>(at), map.end()));
}

void checkmaplayout(const ParsedMap& m) {
  uint64_t entrypos = 16;  // the four header numbers before the sources and the range count
  for (const auto& s : m.sources) entrypos += 8 + s.size();
  entrypos += 32 * m.ranges.size();
  // Each entry must start where the previous one's bytes ended, so a map built with reversedata
  // and several tiles, or with emptyoffszero and an empty slot, does not pass.
  uint64_t running = m.headersize;
  for (size_t i = 0; i < m.ranges.size() && i < m.entries.size(); i++) {
    EXPECT_EQ(m.rangeoffs[i], entrypos) << "range " << i;
    entrypos += 12 * m.entries[i].size();
    for (const auto& [offs, len] : m.entries[i]) {
      EXPECT_EQ(offs, running) << "range " << i;
      running += len;
    }
  }
  EXPECT_EQ(entrypos, m.headersize);
}

ParsedMap parsegemf(const std::string& base) {
  ParsedMap m;
  Bytes all;
  // Tile offsets run on through the whole set, so once the files are joined in order they index
  // straight into all.
  for (const std::string& name : setfiles(base)) {
    Bytes part = readfile(name);
    all.insert(all.end(), part.begin(), part.end());
  }
  EXPECT_GE(all.size(), 16u) << base;
  if (all.size() < 16) return m;
  EXPECT_EQ(rd32(all, 0), 4u);
  EXPECT_EQ(rd32(all, 4), 256u);
  uint32_t ns = rd32(all, 8);
  size_t pos = 12;
  for (uint32_t s = 0; s < ns; s++) {
    uint32_t len = rd32(all, pos + 4);
    m.sources.emplace_back(all.begin() + static_cast<long>(pos + 8),
                           all.begin() + static_cast<long>(pos + 8 + len));
    pos += 8 + len;
  }
  uint32_t nr = rd32(all, pos);
  pos += 4;
  for (uint32_t i = 0; i < nr; i++) {
    BuildRange r{rd32(all, pos),      rd32(all, pos + 4),  rd32(all, pos + 8),
                 rd32(all, pos + 12), rd32(all, pos + 16), rd32(all, pos + 20)};
    m.ranges.push_back(r);
    m.rangeoffs.push_back(rd64(all, pos + 24));
    pos += 32;
  }
  // The entries are read one after another behind the range records, without following rangeoffs;
  // checkmaplayout() is what compares the two.
  for (const auto& r : m.ranges) {
    std::vector<std::pair<uint64_t, uint32_t>> es;
    for (uint64_t x = r.min_x; x <= r.max_x; x++)
      for (uint64_t y = r.min_y; y <= r.max_y; y++) {
        uint64_t o = rd64(all, pos);
        uint32_t l = rd32(all, pos + 8);
        pos += 12;
        es.emplace_back(o, l);
        TileKey k{r.zoom, static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
        // An empty slot does not claim its position, so a later range that overlaps may still
        // supply the tile. Once one is held, later copies appear in entries alone.
        if (l != 0 && m.firsttile.count(k) == 0) {
          EXPECT_LE(o + l, all.size()) << "tile past the end of " << base;
          if (o + l <= all.size())
            m.firsttile[k] =
                Bytes(all.begin() + static_cast<long>(o), all.begin() + static_cast<long>(o + l));
        }
      }
    m.entries.push_back(std::move(es));
  }
  m.headersize = pos;
  return m;
}
