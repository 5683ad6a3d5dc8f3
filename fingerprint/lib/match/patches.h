// Image patches: small discs of the finger image, reduced to three grey
// levels and packed five pixels to a byte, and the value and bonus that
// matched patches add to a pair's score.
#pragma once

#include <cstdint>

#include "arrays.h"
#include "images.h"

namespace ridgemx {

constexpr int kPatchSide = 20;
constexpr int kDiscPixels = 308;
constexpr int kDiscBytes = 62;
constexpr int kMaxPatches = 5;

struct PatchEntry {
    int8_t x;  // centre relative to the image centre, low byte
    int8_t y;
    uint8_t blocks;
    uint8_t strength;  // 0..100
    uint8_t disc[kDiscBytes];
};
static_assert(sizeof(PatchEntry) == 66, "a patch entry is 66 bytes");

// The 344-byte area: a header and five entries.
struct PatchRecord {
    uint32_t storedSize;  // (capacity - 1) x 66 + 344, 0 when empty: stored, never used as a length
    int16_t patchSide;
    int16_t spread;  // -1 when empty
    int16_t count;
    int16_t capacity;
    PatchEntry entries[kMaxPatches];
    uint8_t reserved[2];
};
static_assert(sizeof(PatchRecord) == 344, "the patch area is 344 bytes");

struct PatchPosition {
    int16_t x, y;
    uint8_t blocks;
    uint8_t strength;
    uint32_t valid;
};

void InitPatchRecord(PatchRecord* record);
void CopyPatchRecord(const PatchRecord* source, PatchRecord* destination);
// The disc of a 20 x 20 image (at least 20 x 20) packed into 62 bytes.
FqStatus PackDisc(const GreyImage* image, uint8_t bytes[kDiscBytes]);
// Fills a 20 x 20 image (at least): 0 outside the disc.
FqStatus UnpackDisc(const uint8_t bytes[kDiscBytes], GreyImage* image);
// Refused (FQ_ERR_PARAM) when the record holds five entries already.
FqStatus AddPatch(const GreyImage* patch, const PatchPosition* position, int16_t capacity, PatchRecord* record);

int16_t TableCurveValue(const int16_t table[][7], const int16_t* xs, int16_t n, int16_t x, int16_t y, int16_t y0,
                        int16_t dy);
int16_t PatchValue(int16_t score, int16_t strength, int16_t pairValue);
// values[i] = PatchValue of triple i {score, strength, pair value} - 7.
void PatchValues(const TripleArray* triples, I16Array* values);
// Sorts values in place.
int16_t PatchBonus(I16Array* values);
int16_t MapPatchScore(uint32_t scaleFlag, uint32_t patchFlag, int32_t sizeClass, int16_t x);
int16_t MapPlainScore(uint32_t scaleFlag, int32_t sizeClass, int16_t x);

}  // namespace ridgemx
