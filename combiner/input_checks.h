// The checks a combiner run makes on its map arguments before it converts any of them, so that no
// run destroys a map it was not asked to replace, reads a map other than the one named, or drops a
// map without a word.
//
// For each map argument, in this order (the first that applies decides):
//   - a map that does not exist goes on to its converter, which reports it ("does not exist" for a
//     tile database), whatever its converted name would clash with;
//   - a map whose file is the same file as an earlier map argument's (one name twice, or two
//     spellings of one file) is left out: "named twice";
//   - a map whose converted map would replace an input or a temporary map of the run is left out
//     ("would replace");
//   - a map whose converted map would replace a file that is not an earlier result of the same
//     conversion is left out, naming the file in the way: beside a tile database only an empty file
//     or a GEMF map with one source named as this conversion names it (for a sqlitedb database its
//     map name behind the "<...>" text, for an MBTiles database its provider) is replaced, and for
//     a temporary map "name@.gemf" only an empty file or a GEMF map.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "combiner/file_guard.h"
#include "core/run/console.h"

namespace gemftools {

// The file that is read for a map argument: the database itself, or the first file of a GEMF set
// as the reader spells it (X.GEMF for X.GEMF when that file exists, X.gemf for X.gemfs).
std::string inputfile(const std::string& arg, bool gemf);

// The base name of the converted map of a map argument: the name less its extension, followed by
// "@" for a GEMF map.
std::string convertedbase(const std::string& arg, bool gemf);

// Every map argument, with the split files of the GEMF ones as they are read.
FileGuard guardmaps(const std::vector<std::string>& maps);

// The file that an output named outname would replace among the map arguments (guarded by inputs,
// guardmaps() of maps) and the temporary maps that their conversions would write (those of the
// first MAX_INPUTS maps that exist), or "".
std::string earlyoutputclash(const FileGuard& inputs, const std::vector<std::string>& maps,
                             const std::string& outname);

// Applies the checks above to map argument number k of maps. Returns true when the map is left out;
// its message has then been printed on standard output (the caller logs the failure).
bool leftoutbeforeconversion(Console& console, const std::vector<std::string>& maps, size_t k,
                             const FileGuard& guard);

// The single source name by which a converted map is known as an earlier conversion of its
// database: the whole name (an MBTiles database's provider), or the map name that a sqlitedb
// conversion puts behind its "<...>" text.
struct ConvertedSource {
  std::string text;
  bool whole = false;
};

// True when an existing file may be replaced by a GEMF map that a conversion writes: it is empty,
// or it is a GEMF map and, when source is given, has exactly one source of that name.
bool replaceablemap(const std::string& file, std::optional<ConvertedSource> source);

}  // namespace gemftools
