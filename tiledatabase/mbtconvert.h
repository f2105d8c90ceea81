// Converting one MBTiles database into a GEMF map written beside it.
//
// mbtconvert() works as sqlconvert() does (see sqlconvert.h), with the MBTiles reader in place of
// the sqlitedb one: the database named in the driver's 400-byte name buffer is opened read-only,
// its tiles are scanned into the tile grid, the ranges are rebuilt with the range builder, and the
// map "<base name>.gemf" (split as needed) is written through the writer's protocol, with the
// metadata name (else the base name) as its source. On success it returns 0 and leaves the
// converted map's name in the buffer; otherwise the buffer is unchanged and the result says why:
//   1  no memory for the template, no such file, the output cannot be created (or would be the
//      database itself), or a name that does not fit the 400-byte buffers
//   2  the database cannot be opened
//   3  the tile scan failed, or a tile could not be read (no converted map is left)
//   4  the range builder failed
//   5  the header would reach the split limit
//   6  no memory for the header image
// A failed write sets fault instead, for the driver to end the run with (status 4); nothing here
// ends the process.
#pragma once

#include <cstdint>

#include "core/fault.h"

int32_t mbtconvert(char* namebuf, Fault& fault);
