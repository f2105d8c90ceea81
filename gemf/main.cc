// gemf: combines, converts, describes and serves offline tile maps (see gemf_cli.h).
#include "gemf/gemf_cli.h"

int main(int argc, char** argv) { return gemftools::gemfmain(argc, argv); }
