/*
 * Builds a small test cursor and fills the screen with a pattern computed from position and seed
 * alone, so equal arguments paint the same picture.
 */
#include "screen_pattern.h"

namespace screen {

platform::gdi::CursorShape Arrow() {
    platform::gdi::CursorShape c;
    c.width = 8;
    c.height = 12;
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x) {
            // Columns 2 to 5 and rows 3 to 8 invert what lies beneath.
            bool middle = x >= 2 && x < 6 && y >= 3 && y < 9;
            c.andMask.push_back(middle ? 0xFFFFFFu : 0);
            c.xorMask.push_back(middle ? 0xFFFFFFu : 0x00F000u + static_cast<uint32_t>(y * 16 + x));
        }
    return c;
}

void PaintPattern(int width, int height, uint32_t seed) {
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // In a noisy tile neighbouring pixels differ; elsewhere the colour changes every 40
            // columns.
            uint32_t v = ((x / 16 + y / 16) % 3 == 0) ? (x * 2654435761u + y * 40503u + seed) : ((x / 40) * 0x10203u + seed);
            platform::gdi::SetScreenPixel(x, y, v & 0xFFFFFFu);
        }
}

}  // namespace screen
