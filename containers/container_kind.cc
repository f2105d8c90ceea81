#include "containers/container_kind.h"

#include <sys/stat.h>

#include <array>
#include <cctype>
#include <utility>

namespace gemftools {

namespace {

constexpr std::array<std::pair<ContainerKind, std::string_view>, 5> NAMES = {{
    {ContainerKind::gemf, "gemf"},
    {ContainerKind::mbtiles, "mbtiles"},
    {ContainerKind::sqlitedb, "sqlitedb"},
    {ContainerKind::pmtiles, "pmtiles"},
    {ContainerKind::folder, "folder"},
}};

bool sametext(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != static_cast<unsigned char>(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view containername(ContainerKind kind) {
  for (const auto& [k, name] : NAMES) {
    if (k == kind) return name;
  }
  return "unknown";
}

std::optional<ContainerKind> containerfromformat(std::string_view format) {
  for (const auto& [k, name] : NAMES) {
    if (format == name) return k;
  }
  return std::nullopt;
}

std::optional<ContainerKind> containerfromname(const std::string& path) {
  if (!path.empty() && path.back() == '/') return ContainerKind::folder;
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    std::string_view ext = std::string_view(path).substr(dot + 1);
    for (const auto& [k, name] : NAMES) {
      if (k != ContainerKind::folder && sametext(ext, name)) return k;
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ContainerKind::folder;
  return std::nullopt;
}

}  // namespace gemftools
