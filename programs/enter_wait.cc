/*
 * Flushes standard output so a waiting prompt shows, then discards input through a newline.
 */
#include "programs/enter_wait.h"

#include <cstdio>

namespace gemftools {

void waitenter() {
  std::fflush(stdout);
  int c;
  do {
    c = std::getchar();
  } while (c != '\n' && c != EOF);
}

void pressenter(Console& console) {
  console.printf("Press enter\n");
  waitenter();
}

}  // namespace gemftools
