// Mapmeld: combines GEMF maps and sqlitedb tile databases into one GEMF map.
#include "combiner/driver.h"

int main(int argc, char** argv) { return runmapmeld(argc, argv); }
