// The system's one fixed font, as the GDI stand-in draws it.
#pragma once

#include <cstdint>

namespace platform::gdi::font {

// A character cell: the glyph's 5 by 7 pixels at its top-left, the rest
// spacing (and room for descenders' lines).
constexpr int kCellWidth = 6;
constexpr int kCellHeight = 10;
constexpr int kGlyphWidth = 5;
constexpr int kGlyphRows = 7;

// The glyph's rows, top first; bit 4 of a row is its leftmost pixel.
// Characters outside 32 to 126 get a box.
const uint8_t* Glyph(char16_t character);

}  // namespace platform::gdi::font
