// Small real PNG images for tests whose readers decode tiles (the viewer's page, GDAL): a 256 x 256
// tile of one colour, encoded with stored (uncompressed) deflate blocks, so that a browser draws it
// and a test knows every pixel.
#pragma once

#include <cstdint>
#include <vector>

std::vector<uint8_t> solidpng(uint8_t r, uint8_t g, uint8_t b);
