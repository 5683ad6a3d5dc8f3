// The display as GDI shows it: one screen surface whose size, depth and
// pixels a test sets, the cursor's position and shape, and counts of the
// drawing objects still alive. Creates fail at faults::Point::GdiCreate.
#pragma once

#include <cstdint>
#include <vector>

namespace platform::gdi {

// 16 (5-5-5), 24 or 32 bits per pixel; the screen starts black. The default
// is 240 by 320 at 16 bits.
void SetScreen(int width, int height, int bitsPerPixel);
// Pixels as 0xRRGGBB; a 16-bit screen keeps the top 5 bits of each channel.
void SetScreenPixel(int x, int y, uint32_t rgb);
uint32_t ScreenPixel(int x, int y);
void FillScreen(int left, int top, int right, int bottom, uint32_t rgb);  // right, bottom exclusive

struct CursorShape {
    int width = 0;
    int height = 0;
    // One entry a pixel, rows top to bottom: the screen pixel is ANDed with
    // `andMask` (0 or 0xFFFFFF) and then XORed with `xorMask`.
    std::vector<uint32_t> andMask;
    std::vector<uint32_t> xorMask;
};
// The cursor the system metrics report (default 32 by 32) and the shape
// GetCursor returns; no shape: GetCursor gives 0.
void SetCursorSize(int width, int height);
void SetCursorShape(const CursorShape& shape);
void HideCursor();
void SetCursorPos(int x, int y);

// What a cursor drawn at x, y over the screen gives at a pixel (the oracle
// for what a viewer must see).
uint32_t ScreenWithCursor(int px, int py, int cursorX, int cursorY);

// Contexts and bitmaps created and not deleted, screen contexts not released.
int LiveObjects();

void Reset();

}  // namespace platform::gdi
