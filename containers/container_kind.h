// The containers that tile sets are read from and written to, told by a file's content (inputs)
// or by an output's name (outputs).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gemftools {

enum class ContainerKind : uint8_t { gemf, mbtiles, sqlitedb, pmtiles, folder };

// "gemf", "mbtiles", "sqlitedb", "pmtiles", "folder": the names `--format` takes.
std::string_view containername(ContainerKind kind);
std::optional<ContainerKind> containerfromformat(std::string_view format);

// The container an output path asks for by its extension (.gemf, .mbtiles, .sqlitedb, .pmtiles,
// any case), or a folder for a path that ends in '/' or is an existing folder; nothing otherwise.
std::optional<ContainerKind> containerfromname(const std::string& path);

}  // namespace gemftools
