// A small PNG encoder for palette images (8 bits per pixel, uncompressed
// deflate blocks): enough for a plot, with no library needed.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace hushtone_runner {

struct PaletteImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;      // width * height palette indexes, row by row
    std::vector<uint32_t> palette;    // 0xRRGGBB, at most 256
};

// The bytes of a PNG file holding the image.
std::vector<uint8_t> encode_png(const PaletteImage &image);

}  // namespace hushtone_runner
