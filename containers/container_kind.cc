/*
 * Maps container kinds to names and back through one table, and picks an output's container from
 * its path: the folder tests come first, then the extension, which is looked up in the same table
 * as a format name.
 */
#include "containers/container_kind.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

namespace gemftools {

namespace {

struct KindName {
  ContainerKind kind;
  std::string_view name;
};
constexpr KindName KINDS[] = {{ContainerKind::gemf, "gemf"},
                              {ContainerKind::mbtiles, "mbtiles"},
                              {ContainerKind::sqlitedb, "sqlitedb"},
                              {ContainerKind::pmtiles, "pmtiles"},
                              {ContainerKind::folder, "folder"}};

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower() is undefined for negative char values other than EOF, hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string_view containername(ContainerKind kind) {
  for (const KindName& k : KINDS) {
    if (k.kind == kind) return k.name;
  }
  return "unknown";
}

std::optional<ContainerKind> containerfromformat(std::string_view format) {
  std::string f = lower(format);
  for (const KindName& k : KINDS) {
    if (k.name == f) return k.kind;
  }
  return std::nullopt;
}

std::optional<ContainerKind> containerfromname(const std::string& path) {
  if (!path.empty() && path.back() == '/') return ContainerKind::folder;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ContainerKind::folder;
  size_t slash = path.find_last_of('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name: in "v1.2/out" the dot is at 2 and the
  // slash at 4, so no extension is found.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
  std::string ext = lower(std::string_view(path).substr(dot + 1));
  // "folder" is a format name but not an extension, so "x.folder" selects nothing.
  if (ext == "folder") return std::nullopt;
  return containerfromformat(ext);
}

}  // namespace gemftools
