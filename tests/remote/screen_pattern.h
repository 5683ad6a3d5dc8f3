// Screen content and a cursor for the capture and viewer tests.
#pragma once

#include <cstdint>

#include "platform/gdi.h"

namespace screen {

// An opaque block with an inverting middle: both masks matter.
platform::gdi::CursorShape Arrow();

// Flat runs beside noisy tiles, so both Hextile's plain and raw tiles occur.
void PaintPattern(int width, int height, uint32_t seed);

}  // namespace screen
