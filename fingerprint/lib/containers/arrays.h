// Fixed-capacity arrays of 16-bit, 32-bit, byte, pair and triple elements.
// A header owns its data; the capacity given at creation is the limit for
// the array's life. A failed creation leaves the header empty (data null,
// count and capacity 0).
#pragma once

#include <cstdint>

#include "fq_status.h"

namespace ridgemx {

struct Pair16 {
    int16_t first;
    int16_t second;
};

struct Triple16 {
    int16_t first;
    int16_t second;
    int16_t third;
};

struct I16Array {
    int16_t* data;
    int16_t count;
    int16_t capacity;
};

struct I32Array {
    int32_t* data;
    int16_t count;
    int16_t capacity;
};

struct ByteArray {
    uint8_t* data;
    int16_t count;
    int16_t capacity;
};

struct PairArray {
    Pair16* data;
    int16_t count;
    int16_t capacity;
};

struct TripleArray {
    Triple16* data;
    int16_t count;
    int16_t capacity;
};

// 16-bit arrays. Ranges {lo, hi} are inclusive and pass as a Pair16
// {first = lo, second = hi}.
FqStatus CreateI16Array(int16_t capacity, I16Array* a);
void FreeI16Array(I16Array* a);
void FillI16Array(int16_t value, I16Array* a);
void FillI16Range(int16_t value, Pair16 range, I16Array* a);
void SortI16Descending(I16Array* a);
I16Array* CloneI16Array(const I16Array* source);
void AppendI16Array(const I16Array* source, I16Array* destination);
int32_t SumI16Array(const I16Array* a);
void AddI16Array(const I16Array* source, I16Array* destination);
void SetI16Where(int16_t value, const I16Array* mask, I16Array* destination);
int16_t ArgExtremeI16(int16_t sign, const I16Array* a);
int16_t ArgMaxI16(const I16Array* a);
int16_t ArgMinI16(const I16Array* a);
void FindFirstI16(int16_t value, const I16Array* a, int16_t* index, int16_t* found);
int16_t FindLastI16(const I16Array* a, int16_t value);
int16_t FindNearestI16(int16_t value, const I16Array* a);
void PrefixSumI16(I16Array* a);
void ScaleI16Array(int16_t num, int16_t den, I16Array* a);
void NonNegativeSpan(const I16Array* a, Pair16* span);
int16_t SumI16Range(const I16Array* a, Pair16 range);

// 32-bit arrays.
FqStatus CreateI32Array(int16_t capacity, I32Array* a);
void FreeI32Array(I32Array* a);
void SortI32Descending(I32Array* a);

// Byte arrays.
FqStatus CreateByteArray(int16_t capacity, ByteArray* a);
void FreeByteArray(ByteArray* a);
void FillByteArray(uint8_t value, ByteArray* a);

// Pair arrays (the points of lookup curves, scored index lists).
FqStatus CreatePairArray(uint16_t capacity, PairArray* a);
void FreePairArray(PairArray* a);
void SortPairsDescending(PairArray* a);
PairArray* ClonePairArray(const PairArray* source);

// Triple arrays (point-and-value lists, pose lists).
FqStatus CreateTripleArray(uint16_t capacity, TripleArray* a);
void FreeTripleArray(TripleArray* a);
void AppendTripleArray(const TripleArray* source, TripleArray* destination);
TripleArray* CloneTripleArray(const TripleArray* source);
void SortTriplesDescending(TripleArray* a);

}  // namespace ridgemx
