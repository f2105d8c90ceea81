// Guards the files a combiner run must not destroy: every input named on the command line, every
// temporary map made in this run, and their split files. A conversion target or an output whose
// files would replace one of them is refused before anything is opened for writing.
#pragma once

#include <string>
#include <vector>

namespace gemftools {

struct FileGuard {
  std::vector<std::string> files;
};

// Adds a file, or the split files of a set with this base name: base.gemf to base.gemf-7 whether
// they exist or not, and every later one that exists, up to the first gap.
void guardfile(FileGuard& g, const std::string& file);
void guardset(FileGuard& g, const std::string& base, const std::string& ext = "gemf");

// The guarded file that one of the files of the set with this base name would replace, or "".
std::string setclash(const FileGuard& g, const std::string& base);

}  // namespace gemftools
