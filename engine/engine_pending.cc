// TEMPORARY, to be replaced by the engine library: stand-ins for the engine's entry points and the
// container names, so that `gemf` builds and runs before the engine exists. Every operation fails
// with "not built yet"; container_kind.h's functions are the real ones until the containers'
// library brings its own.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "containers/container_kind.h"
#include "engine/combine.h"
#include "engine/convert.h"

namespace gemftools {

namespace {

TileSetError pending(const std::string& what) {
  return TileSetError{TileSetFailure::unsupported, what + ": not built yet"};
}

}  // namespace

TileSetResult<CombineReport> combinetilesets(const CombineSettings& settings, Progress&) {
  return pending("combining into " + settings.output);
}

TileSetResult<ConvertReport> converttileset(const ConvertSettings& settings, Progress&) {
  return pending("converting " + settings.input);
}

TileSetResult<std::unique_ptr<TileSource>> opentileset(const std::string& path) {
  return pending("reading " + path + " as a PMTiles archive or a folder");
}

std::string_view containername(ContainerKind kind) {
  switch (kind) {
    case ContainerKind::gemf:
      return "gemf";
    case ContainerKind::mbtiles:
      return "mbtiles";
    case ContainerKind::sqlitedb:
      return "sqlitedb";
    case ContainerKind::pmtiles:
      return "pmtiles";
    case ContainerKind::folder:
      return "folder";
  }
  return "gemf";
}

std::optional<ContainerKind> containerfromformat(std::string_view format) {
  for (ContainerKind k : {ContainerKind::gemf, ContainerKind::mbtiles, ContainerKind::sqlitedb,
                          ContainerKind::pmtiles, ContainerKind::folder}) {
    if (containername(k) == format) return k;
  }
  return std::nullopt;
}

std::optional<ContainerKind> containerfromname(const std::string& path) {
  if (!path.empty() && path.back() == '/') return ContainerKind::folder;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ContainerKind::folder;
  size_t dot = path.find_last_of("./");
  if (dot == std::string::npos || path[dot] != '.') return std::nullopt;
  std::string ext = path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  std::optional<ContainerKind> kind = containerfromformat(ext);
  if (kind == ContainerKind::folder) return std::nullopt;
  return kind;
}

}  // namespace gemftools
