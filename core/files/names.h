// File names of maps: base names, split file names and directory parts.
//
// Both "/" and "\" separate directories. An extension is the part of the last path component from
// its last "." on; a "." in a directory part is never taken for one.
#pragma once

#include <string>

namespace gemftools {

// The name less its extension; a name without one stays whole.
std::string stripextension(const std::string& name);

// File number n of a split set: "%s.gemf" for 0, "%s.gemf-%d" after that; with ext, the same
// with that spelling of the extension ("%s.GEMF", "%s.GEMF-%d").
std::string splitfilename(const std::string& base, int n);
std::string splitfilename(const std::string& base, int n, const std::string& ext);

// The spelling of the extension of the files that reading the map named `name` opens. A map copied
// from a system whose names ignore case may be spelled X.GEMF, X.GEMF-1, ...: when the name's
// extension is "gemf" in another case and a regular file of that name exists, the set is read under
// that spelling. Otherwise (no such file, or any other extension) it is "gemf": X.gemfs and
// X.gemf-1 name the set X.gemf, X.gemf-1, ...
std::string readextension(const std::string& name);

// True when the name's extension (in its last path component) begins with "gemf" in any case: the
// combiner reads such a map as GEMF and every other name as a tile database.
bool isgemfname(const std::string& name);

// The part after the last directory separator (the whole name when it has none).
std::string filepart(const std::string& name);

// True when both names denote the same existing file (or are the same text).
bool samefile(const std::string& a, const std::string& b);

// True when the file exists (any kind of file).
bool fileexists(const std::string& name);

}  // namespace gemftools
