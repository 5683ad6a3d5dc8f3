// Integer math of the library: rounding, roots, logarithms, angles in 1/512
// turn with trigonometry scaled by 128, and table-driven weights. The
// rounding rules are part of the results, bit for bit.
#pragma once

#include <cstdint>

namespace ridgemx {

// Nearest, exact halves toward positive infinity (for d > 0): (v + d/2)/d
// when v >= 0, (v - (d-1)/2)/d when v < 0, each division truncating. A
// negative d gets the same formula literally; d = 0 gives 0.
int32_t RoundDiv(int32_t v, int32_t d);
// floor(v/128 + 1/2).
int32_t RoundShift7(int32_t v);
// Into -255..256.
int16_t NormaliseAngle(int32_t a);

int16_t IntSqrt16(int32_t v);
int16_t IntSqrt(int32_t v);
int16_t Magnitude(int16_t x, int16_t y);
int16_t Magnitude16(int16_t x, int16_t y);
int16_t RootOfSum(int32_t a, int32_t b);
int16_t FloorLog2(int32_t v);

int16_t SinQ(int16_t a);
int16_t CosQ(int16_t a);
void SinCosQ(int16_t a, int32_t* sine, int32_t* cosine);
int16_t Atan2Q(int16_t y, int16_t x);
int16_t AsinSquaredQ(int32_t x);

// About 35 ln(a/b), at most 255 in magnitude.
int16_t LogRatio(int32_t a, int32_t b);
// The first index 0..n whose entry is at most value, -1 when none.
int16_t FindFirstAtMost(const uint8_t* table, int16_t value, int16_t n);

// A fraction num/den: exp(-a/b) from ExpRatio, a Gaussian weight from
// GaussWeight.
struct Ratio16 {
    int16_t num;
    int16_t den;
};

void ExpRatio(int32_t a, int32_t b, Ratio16* out);
void GaussWeight(int32_t a, int32_t b, int16_t* den, int16_t* num);

}  // namespace ridgemx
