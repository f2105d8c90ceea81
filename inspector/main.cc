// Mapsift: checks one GEMF map (see inspector.h).
#include "inspector/inspector.h"

int main(int argc, char** argv) { return mapsift(argc, argv); }
