/*
 * Defines an input count, starting at zero, and two MAX_INPUTS-sized arrays.
 */
#include "combiner/inputs.h"

int32_t ninputs = 0;
BlobSet insets[MAX_INPUTS];
MapHeader inhdrs[MAX_INPUTS];
