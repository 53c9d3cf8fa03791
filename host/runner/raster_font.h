// A 5x7 bitmap font (upper-case letters, digits, a few signs) for text in
// raster images. Lower-case letters are drawn as upper case.
#pragma once

#include <stdint.h>

namespace hushtone_runner {

constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;

// Seven rows of five bits (bit 4 is the leftmost column); a blank glyph for
// characters the font does not have.
const uint8_t *glyph_rows(char c);

}  // namespace hushtone_runner
