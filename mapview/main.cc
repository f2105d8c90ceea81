// Mapview: shows GEMF maps in a web browser (see mapview.h).
#include "mapview/mapview.h"

int main(int argc, char** argv) { return gemftools::mapview(argc, argv); }
