// Masks on block maps: counting set blocks, coverage tests, clearing a
// disc and marking the background reachable from the edges.
#include <cstring>

#include "fixed_math.h"
#include "kernels.h"
#include "maps.h"

namespace ridgemx {
namespace {

// Reads and writes maps that hold one byte per block, where zero and non-zero are the two states
// of interest. The coverage tests build on one clipped counter: PixelRectCovered turns pixels into
// blocks, charges whatever lies off the map against both limits, and passes the rest to
// BlocksCovered, which counts through CountSetBlocks. The two MarkOutside overloads first bring
// the mask to the map's size and then share one routine that walks inwards from the four edges.
// ClearDisc stands apart and edits its map in place.
int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }
int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }

}  // namespace

uint16_t CountSetBlocks(const BlockMap* map, Point16 topLeft, Point16 bottomRight) {
    if (map == nullptr || map->pixels == nullptr) return 0;
    // Clipping lets the corners lie off the map; a rectangle wholly outside, or with swapped
    // corners, leaves the loops empty and gives 0.
    int32_t x0 = Max(topLeft.x, 0), y0 = Max(topLeft.y, 0);
    int32_t x1 = Min(bottomRight.x, map->width - 1), y1 = Min(bottomRight.y, map->height - 1);
    uint32_t n = 0;
    for (int32_t y = y0; y <= y1; y++)
        for (int32_t x = x0; x <= x1; x++) n += map->pixels[y * map->width + x] != 0;
    return static_cast<uint16_t>(n);
}

uint16_t CountSetBlocksInSquare(const BlockMap* map, Point16 centre, int16_t size) {
    // An even size reaches one block further up and left: centre 10 with size 4 covers 8..11, with
    // size 3 it covers 9..11.
    Point16 a{static_cast<int16_t>(centre.x - size / 2), static_cast<int16_t>(centre.y - size / 2)};
    Point16 b{static_cast<int16_t>(a.x + size - 1), static_cast<int16_t>(a.y + size - 1)};
    return CountSetBlocks(map, a, b);
}

// Both limits are inclusive. The outside map may be null and then counts as having no set blocks,
// but the inside map must exist because its size is read here.
int16_t BlocksCovered(const BlockMap* inside, const BlockMap* outside, Point16 topLeft, Point16 size,
                      int16_t outsideLimit, int16_t emptyLimit) {
    Point16 b{static_cast<int16_t>(topLeft.x + size.x - 1), static_cast<int16_t>(topLeft.y + size.y - 1)};
    // Zeros of the inside map within the rectangle as far as the map reaches.
    int32_t w = Max(Min(b.x, inside->width - 1) - Max(topLeft.x, 0) + 1, 0);
    // Both sides are floored at 0 before they are multiplied; a rectangle past two edges would
    // otherwise turn two negative sides into a positive area.
    int32_t h = Max(Min(b.y, inside->height - 1) - Max(topLeft.y, 0) + 1, 0);
    int32_t empty = w * h - CountSetBlocks(inside, topLeft, b);
    int32_t set = CountSetBlocks(outside, topLeft, b);
    return empty <= emptyLimit && set <= outsideLimit ? 1 : 0;
}

int16_t PixelRectCovered(const BlockMap* inside, const BlockMap* outside, Point16 topLeftPx, Point16 sizePx,
                         int16_t outsidePercent, int16_t emptyPercent) {
    int32_t bx0 = topLeftPx.x / 4, by0 = topLeftPx.y / 4;
    // The last pixel, not the one after it, picks the last block: x = 6 with width 10 ends at
    // pixel 15, so columns 1..3 are covered.
    int32_t bx1 = (topLeftPx.x + sizePx.x - 1) / 4, by1 = (topLeftPx.y + sizePx.y - 1) / 4;
    int32_t n = static_cast<int16_t>((bx1 - bx0 + 1) * (by1 - by0 + 1));
    int32_t outsideLimit = RoundDiv(static_cast<int16_t>(outsidePercent * n), 100);
    int32_t emptyLimit = RoundDiv(static_cast<int16_t>(emptyPercent * n), 100);
    int32_t c0 = Max(bx0, 0), c1 = Min(bx1 + 1, inside->width) - 1;
    int32_t r0 = Max(by0, 0), r1 = Min(by1 + 1, inside->height) - 1;
    int32_t cols = Max(c1 - c0 + 1, 0), rows = Max(r1 - r0 + 1, 0);
    // Blocks off the map count as empty and as outside at once, so they use up both allowances: if
    // 3 of 12 blocks are missing, limits of 4 and 5 shrink to 1 and 2.
    int32_t missing = n - cols * rows;
    outsideLimit -= missing;
    emptyLimit -= missing;
    if (outsideLimit < 0 || emptyLimit < 0 || cols == 0 || rows == 0) return 0;
    return BlocksCovered(inside, outside, Point16{static_cast<int16_t>(c0), static_cast<int16_t>(r0)},
                         Point16{static_cast<int16_t>(cols), static_cast<int16_t>(rows)},
                         static_cast<int16_t>(outsideLimit), static_cast<int16_t>(emptyLimit));
}

void ClearDisc(Point16 centrePx, int16_t diameterPx, int16_t blockSize, BlockMap* map) {
    if (map->pixels == nullptr || blockSize <= 0) return;
    const int32_t bs = blockSize;
    // The centre is given relative to the corner of the map's middle block: with 9 columns of 4
    // pixels, x = 0 becomes pixel 16.
    const int32_t cx = centrePx.x + (map->width >> 1) * bs, cy = centrePx.y + (map->height >> 1) * bs;
    const int32_t r = diameterPx / 2;
    auto floorDiv = [&](int32_t v) { return v >= 0 ? v / bs : v / bs; };  // negative values truncate
    auto ceilDiv = [&](int32_t v) { return v >= 0 ? (v + bs - 1) / bs : v / bs; };
    int32_t bx0 = floorDiv(cx - r), by0 = floorDiv(cy - r);
    int32_t bx1 = Min(map->width - 1, ceilDiv(cx + r)), by1 = Min(map->height - 1, ceilDiv(cy + r));
    // A quarter of the squared diameter keeps the half pixel of an odd diameter: 5 gives 6, where
    // r * r would give 4.
    const int32_t limit = static_cast<int16_t>(diameterPx * diameterPx) >> 2;
    for (int32_t by = Max(by0, 0); by <= by1; by++)
        for (int32_t bx = Max(bx0, 0); bx <= bx1; bx++) {
            // The distance is taken from the middle of the block, and a block whose middle lies
            // exactly on the circle is kept.
            int32_t dx = bs / 2 + bx * bs - cx, dy = bs / 2 + by * bs - cy;
            if (limit > static_cast<int16_t>(dx * dx) + static_cast<int16_t>(dy * dy)) map->pixels[by * map->width + bx] = 0;
        }
}

namespace {

// The edge walks of MarkOutside over w x h bytes; the mask is zeroed first.
void MarkOutsideBytes(const uint8_t* m, uint8_t* k, int32_t w, int32_t h) {
    // The mask is wiped before the map is read, so the two must not share a buffer.
    std::memset(k, 0, static_cast<size_t>(w * h));
    if (m == nullptr) return;
    for (int32_t y = 0; y < h; y++) {
        // A walk stops at the first non-zero block, so zeros enclosed by set blocks in all four
        // directions stay unmarked. The row 0 0 5 0 0 becomes 1 1 0 1 1.
        for (int32_t x = 0; x <= w - 3 && m[y * w + x] == 0; x++) k[y * w + x] = 1;
        for (int32_t x = w - 1; x >= 2 && m[y * w + x] == 0; x--) k[y * w + x] = 1;
    }
    for (int32_t x = 0; x < w; x++) {
        for (int32_t y = 0; y <= h - 3 && m[y * w + x] == 0; y++) k[y * w + x] = 1;
        for (int32_t y = h - 1; y >= 1 && m[y * w + x] == 0; y--) k[y * w + x] = 1;
    }
}

}  // namespace

FqStatus MarkOutside(const BlockMap* map, BlockMap* mask) {
    // A mask that already has the map's size keeps its buffer and is merely overwritten.
    if (mask->pixels == nullptr || mask->width != map->width || mask->height != map->height) {
        if (CreateBlockMap(map->width, map->height, map->spread, map->roughness, map->reduceBy8, mask) != 0)
            return FQ_ERR_PARAM;
    }
    const int32_t w = map->width, h = map->height;
    if (w * h == 0) return FQ_OK;
    MarkOutsideBytes(map->pixels, mask->pixels, w, h);
    return FQ_OK;
}

FqStatus MarkOutside(const ByteMap* map, ByteMap* mask) {
    if (mask->data == nullptr || !SameMapSize(map, mask)) {
        // The old mask is released before the new one is requested, so its contents are gone even
        // when the allocation fails.
        FreeByteMap(mask);
        if (CreateByteMap(map->rows, map->cols, mask) != FQ_OK) return FQ_ERR_PARAM;
    }
    const int32_t w = map->cols, h = map->rows;
    if (w * h == 0) return FQ_OK;
    MarkOutsideBytes(map->data, mask->data, w, h);
    return FQ_OK;
}

}  // namespace ridgemx
