#include "combiner/file_guard.h"

#include "core/blobset.h"
#include "core/names.h"

void guardfile(FileGuard& g, const std::string& file) { g.files.push_back(file); }

void guardset(FileGuard& g, const std::string& base) {
  for (int n = 0; n < MAX_SPLIT_FILES; n++) g.files.push_back(splitfilename(base, n));
}

std::string setclash(const FileGuard& g, const std::string& base) {
  for (int n = 0; n < MAX_SPLIT_FILES; n++) {
    std::string file = splitfilename(base, n);
    for (const auto& f : g.files) {
      if (samefile(file, f)) return f;
    }
  }
  return "";
}
