#include "combiner/file_guard.h"

#include "core/files/blobset.h"
#include "core/files/names.h"

namespace gemftools {

void guardfile(FileGuard& g, const std::string& file) { g.files.push_back(file); }

namespace {

// The split file numbers of a set that a guard looks at: the first MAX_SPLIT_FILES names whether
// or not they exist, and every file after them up to the first that is missing.
bool guardednumber(const std::string& base, int n, const std::string& ext = "gemf") {
  return n < MAX_SPLIT_FILES || fileexists(splitfilename(base, n, ext));
}

}  // namespace

void guardset(FileGuard& g, const std::string& base, const std::string& ext) {
  for (int n = 0; guardednumber(base, n, ext); n++) g.files.push_back(splitfilename(base, n, ext));
}

std::string setclash(const FileGuard& g, const std::string& base) {
  for (int n = 0; guardednumber(base, n); n++) {
    std::string file = splitfilename(base, n);
    for (const auto& f : g.files) {
      if (samefile(file, f)) return f;
    }
  }
  return "";
}

}  // namespace gemftools
