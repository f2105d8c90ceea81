// The wait for Enter with which Mapmeld, Mapsift and Mapview end a failed run (and Mapmeld and
// Mapsift a successful one unless -p is given), so that a console window opened for the run stays
// until the user has read it.
#pragma once

#include "core/run/console.h"

namespace gemftools {

// Reads standard input up to and including a newline, or to its end. Prints nothing.
void waitenter();

// Prints "Press enter" and a line end, then waits.
void pressenter(Console& console);

}  // namespace gemftools
