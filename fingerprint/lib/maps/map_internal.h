// What the map operations share and the library's callers do not see.
#pragma once

#include <cstddef>
#include <cstdint>

#include "maps.h"

namespace ridgemx {

template <typename Map>
size_t Elements(const Map* map) {
    return static_cast<size_t>(map->rows) * map->cols;
}

// A rectangle clipped to a map: x0, y0 at least 0, x1 at most cols - 1,
// y1 at most rows - 1; empty when x0 > x1 or y0 > y1.
struct Clip {
    int32_t x0, y0, x1, y1;
};

inline Clip ClipToMap(const Rect16& r, uint16_t rows, uint16_t cols) {
    Clip c{r.x0 < 0 ? 0 : r.x0, r.y0 < 0 ? 0 : r.y0, r.x1, r.y1};
    if (c.x1 > cols - 1) c.x1 = cols - 1;
    if (c.y1 > rows - 1) c.y1 = rows - 1;
    return c;
}

// A cleared new I16Map header with its data, or null.
I16Map* NewI16Map(uint16_t rows, uint16_t cols);
// A work map of any size that fits the heap (no 16-bit element limit).
FqStatus CreateWorkI16Map(uint16_t rows, uint16_t cols, I16Map* map);

}  // namespace ridgemx
