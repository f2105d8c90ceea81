/*
 * Derives the names of a map's files from the last dot and last separator of the text, asking the
 * file system only where a spelling, an identity or existence depends on it.
 */
#include "core/files/names.h"

#include <sys/stat.h>

#include <cctype>

namespace gemftools {

namespace {

size_t lastseparator(const std::string& name) { return name.find_last_of("/\\"); }

}  // namespace

std::string stripextension(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return name;
  size_t sep = lastseparator(name);
  // The last dot lies in a directory part here, so maps.v2/world stays whole instead of becoming
  // maps.
  if (sep != std::string::npos && sep > dot) return name;
  return name.substr(0, dot);
}

std::string splitfilename(const std::string& base, int n) { return splitfilename(base, n, "gemf"); }

std::string splitfilename(const std::string& base, int n, const std::string& ext) {
  if (n == 0) return base + "." + ext;
  return base + "." + ext + "-" + std::to_string(n);
}

std::string readextension(const std::string& name) {
  std::string base = stripextension(name);
  // Equal lengths mean that no extension was cut off; the substr below would then start beyond the
  // end and throw.
  if (base.size() == name.size()) return "gemf";
  std::string ext = name.substr(base.size() + 1);
  if (ext.size() != 4 || ext == "gemf") return "gemf";
  for (size_t i = 0; i < 4; i++) {
    if (std::tolower(static_cast<unsigned char>(ext[i])) != "gemf"[i]) return "gemf";
  }
  struct stat st {};
  if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "gemf";
  return ext;
}

std::string filepart(const std::string& name) {
  size_t sep = lastseparator(name);
  return sep == std::string::npos ? name : name.substr(sep + 1);
}

bool samefile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa {
  }, sb{};
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  // Device and inode together identify a file, so a link to the same map matches too.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool fileexists(const std::string& name) {
  struct stat st {};
  return stat(name.c_str(), &st) == 0;
}

bool isgemfname(const std::string& name) {
  std::string file = filepart(name);
  size_t dot = file.rfind('.');
  // Four characters must follow the dot, which keeps the loop's index inside the name; gemf-1 has
  // six and passes.
  if (dot == std::string::npos || file.size() - dot - 1 < 4) return false;
  const char* want = "gemf";
  for (size_t i = 0; i < 4; i++) {
    if (std::tolower(static_cast<unsigned char>(file[dot + 1 + i])) != want[i]) return false;
  }
  return true;
}

}  // namespace gemftools
