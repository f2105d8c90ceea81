// The exit statuses of the programs, named in one place: Mapmeld's and Mapsift's, then Mapview's.
#pragma once

namespace gemftools {

// Mapmeld and Mapsift.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_USAGE = 1;  // no map named, or a map/output that cannot be opened
inline constexpr int EXIT_READ = 3;   // a read of a map's bytes failed
inline constexpr int EXIT_WRITE =
    4;  // a map, the log or the report could not be written completely

// Mapmeld.
inline constexpr int EXIT_NO_INPUT = 2;       // no input converted
inline constexpr int EXIT_MERGE_MEM = 2;      // no memory for a merge table (the same number)
inline constexpr int EXIT_HEADER_MEM = 5;     // no memory for the output header image
inline constexpr int EXIT_MAPS_LEFT_OUT = 6;  // the output is written, but maps named were left out

// Mapsift.
inline constexpr int EXIT_BAD_HEADER = 2;  // the header was refused

// Mapview.
inline constexpr int VIEW_EXIT_OK = 0;      // stopped by Ctrl-C or SIGTERM; --help, --version
inline constexpr int VIEW_EXIT_USAGE = 1;   // no map named, or a switch with a bad value
inline constexpr int VIEW_EXIT_MAP = 2;     // a map cannot be opened or its header is refused
inline constexpr int VIEW_EXIT_LISTEN = 5;  // the address cannot be listened on

}  // namespace gemftools
