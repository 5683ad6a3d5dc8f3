// Plain 2-D maps of 16-bit, 32-bit and byte elements, row-major (element
// (x, y) at y * cols + x), and the small toolbox that works on them:
// fills, copies, discs, maximum search, smoothing and box kernels,
// reduction, derivative kernels and element products.
#pragma once

#include <cstdint>

#include "fq_status.h"
#include "rect.h"

namespace ridgemx {

struct I16Map {
    int16_t* data;
    uint16_t rows;
    uint16_t cols;
};

struct I32Map {
    int32_t* data;
    uint16_t rows;
    uint16_t cols;
};

struct ByteMap {
    uint8_t* data;
    uint16_t rows;
    uint16_t cols;
};

// The element counts the creations accept: below these, or FQ_ERR_PARAM
// with the header empty.
constexpr uint32_t kMaxI16MapElements = 32767;
constexpr uint32_t kMaxByteMapElements = 32767;
constexpr uint32_t kMaxAllocByteMapElements = 65535;

FqStatus CreateI16Map(uint16_t rows, uint16_t cols, I16Map* map);
FqStatus CreateI32Map(uint16_t rows, uint16_t cols, I32Map* map);
FqStatus CreateByteMap(uint16_t rows, uint16_t cols, ByteMap* map);
FqStatus AllocByteMap(uint16_t rows, uint16_t cols, ByteMap* map);
// Free the data; rows and cols stay as they were.
void FreeI16Map(I16Map* map);
void FreeI32Map(I32Map* map);
void FreeByteMap(ByteMap* map);

void FillI16Map(int16_t value, I16Map* map);
void FillI16MapRect(int16_t value, const Rect16* rect, I16Map* map);
void FillI32Map(int32_t value, I32Map* map);
void FillByteMap(uint8_t value, ByteMap* map);

template <typename A, typename B>
int16_t SameMapSize(const A* a, const B* b) {
    return a->rows == b->rows && a->cols == b->cols ? 1 : 0;
}

void CopyI16Map(const I16Map* source, I16Map* destination);
void AbsI16Map(I16Map* map);
void InvertByteMask(ByteMap* map);
// New maps: the caller frees the data with the map's free operation and the
// header with MemFree. Null when an allocation fails.
I32Map* MultiplyI16Maps(const I16Map* a, const I16Map* b);
void FillI16Disc(int16_t value, uint32_t centre, int16_t r, int16_t e, I16Map* map);
void FindMaxInRect(const I16Map* map, const Rect16* rect, Point16* out);
void WeightByNeighbourCount(const ByteMap* counts, I16Map* map);

// Kernels and reductions.
void SmoothI32Rows(const I32Map* source, I32Map* destination);
void SmoothI32Cols(const I32Map* source, I32Map* destination);
// FQ_ERR_PARAM, the map as it was, when the work map cannot be allocated.
FqStatus SmoothI32Map(I32Map* map);
void BoxSum3Line(int16_t alongRows, ByteMap* map);
void BoxSum3x3(ByteMap* map);
void BoxFilterI16(const I16Map* source, int16_t r, int16_t clear, int16_t mean, int16_t noCorners,
                  I16Map* destination);
void CopyRowsToI32(const I16Map* source, int16_t first, I32Map* band);
void SmoothRowsToI32(const I16Map* source, int16_t first, int16_t lo, int16_t margin, I32Map* band);
void ReduceI16Map(const I16Map* source, int16_t smooth, int16_t lo, int16_t margin, I32Map* work,
                  I16Map* destination);
void ReduceByteMap(int16_t k, ByteMap* map);
I16Map* GradientX(const I16Map* source, int16_t cyclic);
I16Map* GradientY(const I16Map* source, int16_t cyclic);
I16Map* WrappedDiffX(const I16Map* source);
I16Map* WrappedDiffY(const I16Map* source);

}  // namespace ridgemx
