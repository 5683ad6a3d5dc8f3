// Creation and the plain element operations of the 2-D maps.
#include <cstring>

#include "fq_memory.h"
#include "maps.h"
#include "map_internal.h"

namespace ridgemx {
namespace {

// One creation for every element kind. A size at or above the limit is
// refused before any allocation, so that no size is cut to 16 bits while
// the full dimensions are stored; any failure leaves the header empty.
template <typename Map, typename T>
FqStatus CreateMap(uint16_t rows, uint16_t cols, uint32_t limit, Map* map) {
    map->data = nullptr;
    map->rows = 0;
    map->cols = 0;
    // The cast makes this an unsigned 32-bit product, which even the largest size fits: 65535 x
    // 65535 = 4294836225. Without it both factors would be promoted to int and the product could
    // overflow.
    uint32_t n = static_cast<uint32_t>(rows) * cols;
    if (n > limit) return FQ_ERR_PARAM;
    // Zero rows or columns succeed with null data and the dimensions stored, so null data alone
    // does not mean that the creation failed.
    if (n > 0) {
        map->data = MemAllocArray<T>(n);
        if (map->data == nullptr) return FQ_ERR_PARAM;
    }
    map->rows = rows;
    map->cols = cols;
    return FQ_OK;
}

// Because rows and cols survive, SameMapSize can still match a freed map; CopyI16Map therefore
// tests the data pointers as well as the sizes.
template <typename Map>
void FreeMap(Map* map) {
    MemFree(map->data);
    map->data = nullptr;
}

}  // namespace

FqStatus CreateI16Map(uint16_t rows, uint16_t cols, I16Map* map) {
    return CreateMap<I16Map, int16_t>(rows, cols, kMaxI16MapElements, map);
}

// The limit keeps the byte count n x 4 within 32 bits: 32768 x 32768 elements is one too many and
// is refused.
FqStatus CreateI32Map(uint16_t rows, uint16_t cols, I32Map* map) {
    return CreateMap<I32Map, int32_t>(rows, cols, 0xFFFFFFFFu / sizeof(int32_t), map);
}

FqStatus CreateByteMap(uint16_t rows, uint16_t cols, ByteMap* map) {
    return CreateMap<ByteMap, uint8_t>(rows, cols, kMaxByteMapElements, map);
}

// Same as CreateByteMap but with the higher limit: 200 x 200 = 40000 elements pass here and are
// refused there.
FqStatus AllocByteMap(uint16_t rows, uint16_t cols, ByteMap* map) {
    return CreateMap<ByteMap, uint8_t>(rows, cols, kMaxAllocByteMapElements, map);
}

FqStatus CreateWorkI16Map(uint16_t rows, uint16_t cols, I16Map* map) {
    return CreateMap<I16Map, int16_t>(rows, cols, 0xFFFFFFFFu / sizeof(int16_t), map);
}

void FreeI16Map(I16Map* map) { FreeMap(map); }
void FreeI32Map(I32Map* map) { FreeMap(map); }
void FreeByteMap(ByteMap* map) { FreeMap(map); }

// The caller owns both the header and its zeroed data. If the data cannot be created, the header
// is freed here, so a null result leaves nothing to release.
I16Map* NewI16Map(uint16_t rows, uint16_t cols) {
    I16Map* map = static_cast<I16Map*>(MemAlloc(sizeof(I16Map)));
    if (map == nullptr) return nullptr;
    if (CreateI16Map(rows, cols, map) != FQ_OK) {
        MemFree(map);
        return nullptr;
    }
    FillI16Map(0, map);
    return map;
}

void FillI16Map(int16_t value, I16Map* map) {
    if (map->data == nullptr) return;
    if (value == 0) {
        std::memset(map->data, 0, Elements(map) * sizeof(int16_t));
        return;
    }
    // The corners are inclusive, hence the - 1. Within the element limit of CreateI16Map neither
    // side exceeds 32767, so both corners fit 16 bits.
    Rect16 all{0, 0, static_cast<int16_t>(map->cols - 1), static_cast<int16_t>(map->rows - 1)};
    FillI16MapRect(value, &all, map);
}

void FillI16MapRect(int16_t value, const Rect16* rect, I16Map* map) {
    if (map->data == nullptr) return;
    Clip c = ClipToMap(*rect, map->rows, map->cols);
    for (int32_t y = c.y0; y <= c.y1; y++)
        for (int32_t x = c.x0; x <= c.x1; x++) map->data[y * map->cols + x] = value;
}

void FillI32Map(int32_t value, I32Map* map) {
    if (map->data == nullptr) return;
    for (size_t i = 0, n = Elements(map); i < n; i++) map->data[i] = value;
}

void FillByteMap(uint8_t value, ByteMap* map) {
    if (map->data != nullptr) std::memset(map->data, value, Elements(map));
}

// Maps of different size, or without data, are skipped silently: the destination keeps its old
// contents and the caller gets no sign of it.
void CopyI16Map(const I16Map* source, I16Map* destination) {
    if (!SameMapSize(source, destination) || source->data == nullptr || destination->data == nullptr) return;
    std::memcpy(destination->data, source->data, Elements(source) * sizeof(int16_t));
}

void AbsI16Map(I16Map* map) {
    if (map->data == nullptr) return;
    for (size_t i = 0, n = Elements(map); i < n; i++)
        if (map->data[i] < 0) map->data[i] = static_cast<int16_t>(-map->data[i]);
}

// Expects a mask of 0 and 1, which it swaps. Other values wrap in the byte: 5 becomes 252.
void InvertByteMask(ByteMap* map) {
    if (map->data == nullptr) return;
    for (size_t i = 0, n = Elements(map); i < n; i++) map->data[i] = static_cast<uint8_t>(1 - map->data[i]);
}

I32Map* MultiplyI16Maps(const I16Map* a, const I16Map* b) {
    // b must cover a: a smaller b would be read past its end.
    if (!SameMapSize(a, b)) return nullptr;
    I32Map* product = static_cast<I32Map*>(MemAlloc(sizeof(I32Map)));
    if (product == nullptr) return nullptr;
    if (CreateI32Map(a->rows, a->cols, product) != FQ_OK) {
        MemFree(product);
        return nullptr;
    }
    // The product of two 16-bit values is at most 2^30 in size, so it fits the 32-bit element.
    // Maps of zero elements give a header with null data, not a null result.
    for (size_t i = 0, n = product->data == nullptr ? 0 : Elements(a); i < n; i++)
        product->data[i] = static_cast<int32_t>(a->data[i]) * b->data[i];
    return product;
}

// The square of half-side r bounds what is painted, while e only loosens the circle inside it.
// With r = 3 and e = 0 the offset (3, 2) is out, as 13 > 9; with e = 1 the limit is 16 and it is
// in, but (3, 3) at 18 is not.
void FillI16Disc(int16_t value, uint32_t centre, int16_t r, int16_t e, I16Map* map) {
    if (map->data == nullptr) return;
    int32_t cx = PackedX(centre), cy = PackedY(centre);
    Rect16 square{static_cast<int16_t>(cx - r), static_cast<int16_t>(cy - r), static_cast<int16_t>(cx + r),
                  static_cast<int16_t>(cy + r)};
    Clip c = ClipToMap(square, map->rows, map->cols);
    // Limit and distance are held in 16 bits, so r may be at most 127 (2 x 127 x 127 = 32258) and
    // r + e at most 181.
    int16_t limit = static_cast<int16_t>((r + e) * (r + e));
    for (int32_t y = c.y0; y <= c.y1; y++) {
        for (int32_t x = c.x0; x <= c.x1; x++) {
            int16_t d = static_cast<int16_t>((x - cx) * (x - cx) + (y - cy) * (y - cy));
            if (d <= limit) map->data[y * map->cols + x] = value;
        }
    }
}

// Without data or with an empty clipped rectangle, out is not written, so the caller must preset
// it. Ties go to the last element in row order: 3, 7, 7 gives the second 7.
void FindMaxInRect(const I16Map* map, const Rect16* rect, Point16* out) {
    if (map->data == nullptr) return;
    Clip c = ClipToMap(*rect, map->rows, map->cols);
    if (c.x0 > c.x1 || c.y0 > c.y1) return;
    int16_t best = map->data[c.y0 * map->cols + c.x0];
    for (int32_t y = c.y0; y <= c.y1; y++) {
        for (int32_t x = c.x0; x <= c.x1; x++) {
            int16_t v = map->data[y * map->cols + x];
            if (v >= best) {
                best = v;
                *out = Point16{static_cast<int16_t>(x), static_cast<int16_t>(y)};
            }
        }
    }
}

// The weight is (count - 1) / 8, with the count read as a signed byte: 9 keeps the value, 5 turns
// 100 into 50, 1 gives 0, and 0 turns 100 into -13, since the shift rounds down.
void WeightByNeighbourCount(const ByteMap* counts, I16Map* map) {
    if (!SameMapSize(counts, map) || counts->data == nullptr || map->data == nullptr) return;
    for (size_t i = 0, n = Elements(map); i < n; i++) {
        int32_t count = static_cast<int8_t>(counts->data[i]);
        map->data[i] = static_cast<int16_t>(((count - 1) * map->data[i]) >> 3);
    }
}

}  // namespace ridgemx
