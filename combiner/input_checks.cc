#include "combiner/input_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "combiner/inputs.h"
#include "core/files/blobset.h"
#include "core/files/names.h"
#include "core/format/codec.h"
#include "core/run/console.h"
#include "tiledatabase/mbtiles_reader.h"

namespace gemftools {

namespace {

// The sources of a GEMF header are read from at most this many bytes of the first file: far more
// than any source list needs, little enough to read for each input.
constexpr uint64_t SOURCE_BYTES = 1 << 16;

// Reads the start of a file (up to SOURCE_BYTES). False when it cannot be read.
bool readstart(const std::string& file, std::vector<uint8_t>& bytes, uint64_t& size) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  size = static_cast<uint64_t>(st.st_size);
  bytes.resize(static_cast<size_t>(size < SOURCE_BYTES ? size : SOURCE_BYTES));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  ::close(fd);
  bytes.resize(done);
  return true;
}

// The source names of a GEMF header (version 4, 256-pixel tiles), or false when the bytes do not
// begin one.
bool gemfsources(const std::vector<uint8_t>& b, std::vector<std::string>& sources) {
  if (b.size() < 12 || getbe32(b.data()) != MAP_VERSION || getbe32(b.data() + 4) != MAP_TILE_SIZE)
    return false;
  uint64_t count = getbe32(b.data() + 8);
  uint64_t pos = 12;
  for (uint64_t s = 0; s < count; s++) {
    if (b.size() - pos < 8) return false;
    uint64_t len = getbe32(b.data() + pos + 4);
    if (b.size() - pos - 8 < len) return false;
    sources.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(pos + 8),
                         b.begin() + static_cast<std::ptrdiff_t>(pos + 8 + len));
    pos += 8 + len;
  }
  return b.size() - pos >= 4;  // the range count follows the sources
}

bool endswith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string inputfile(const std::string& arg, bool gemf) {
  if (!gemf) return arg;
  return splitfilename(stripextension(arg), 0, readextension(arg));
}

std::string convertedbase(const std::string& arg, bool gemf) {
  return stripextension(arg) + (gemf ? "@" : "");
}

FileGuard guardmaps(const std::vector<std::string>& maps) {
  FileGuard guard;
  for (const std::string& m : maps) {
    guardfile(guard, m);
    if (isgemfname(m)) guardset(guard, stripextension(m), readextension(m));
  }
  return guard;
}

std::string earlyoutputclash(const FileGuard& inputs, const std::vector<std::string>& maps,
                             const std::string& outname) {
  FileGuard guard = inputs;
  // Only the maps that are there can be converted, and at most MAX_INPUTS of them: the temporary
  // maps of those are guarded here. Should one of them fail, a later map takes its place, and its
  // temporary map is guarded by the check made after the conversions.
  int32_t converted = 0;
  for (const std::string& m : maps) {
    if (converted == MAX_INPUTS) break;
    bool gemf = isgemfname(m);
    if (!fileexists(inputfile(m, gemf))) continue;
    guardset(guard, convertedbase(m, gemf));
    converted++;
  }
  return setclash(guard, stripextension(outname));
}

bool replaceablemap(const std::string& file, std::optional<ConvertedSource> source) {
  std::vector<uint8_t> bytes;
  uint64_t size = 0;
  if (!readstart(file, bytes, size)) return false;
  if (size == 0) return true;
  std::vector<std::string> sources;
  if (!gemfsources(bytes, sources)) return false;
  if (!source) return true;
  if (sources.size() != 1) return false;
  const std::string& name = sources[0];
  if (source->whole) return name == source->text;
  return name.size() > 1 + source->text.size() && name[0] == '<' &&
         endswith(name, ">" + source->text);
}

bool leftoutbeforeconversion(Console& console, const std::vector<std::string>& maps, size_t k,
                             const FileGuard& guard) {
  const std::string& arg = maps[k];
  bool gemf = isgemfname(arg);
  std::string file = inputfile(arg, gemf);
  // A map that is not there is reported by its converter, before anything else is said about it.
  if (!fileexists(file)) return false;
  for (size_t i = 0; i < k; i++) {
    if (samefile(inputfile(maps[i], isgemfname(maps[i])), file)) {
      console.printf("Map %s left out: named twice\n", arg.c_str());
      return true;
    }
  }
  std::string target = convertedbase(arg, gemf);
  std::string clash = setclash(guard, target);
  if (!clash.empty()) {
    console.printf("Map %s left out: its converted map %s.gemf would replace %s\n", arg.c_str(),
                   target.c_str(), clash.c_str());
    return true;
  }
  std::string converted = splitfilename(target, 0);
  // A converted map that is the database itself is refused by the conversion, with its own words.
  if (!fileexists(converted) || samefile(converted, file)) return false;
  if (gemf) {
    // Another run replacing the same temporary map removes its first file for an instant: a file
    // gone by the time it is read is nothing in the way.
    if (replaceablemap(converted, std::nullopt) || !fileexists(converted)) return false;
    console.printf(
        "Map %s left out: %s is in the way of its temporary map and is not a GEMF map; move "
        "that file or rename the map\n",
        arg.c_str(), converted.c_str());
    return true;
  }
  std::string mapname = filepart(stripextension(arg));
  if (ismbtiles(file.c_str())) {
    std::string source = mbtconvertedsource(file.c_str(), mapname);
    if (replaceablemap(converted, ConvertedSource{source, true})) return false;
  } else if (replaceablemap(converted, ConvertedSource{mapname, false})) {
    return false;
  }
  if (!fileexists(converted)) return false;
  console.printf(
      "Map %s left out: %s is in the way of its converted map and is not an earlier "
      "conversion of it; move that file or rename the database\n",
      arg.c_str(), converted.c_str());
  return true;
}

}  // namespace gemftools
