#include "fixed_math.h"

#include "fixed_tables.h"

namespace ridgemx {
namespace {

// The quotient rules in 64 bits, so that no sum overflows on the way.
int64_t RoundDiv64(int64_t v, int64_t d) { return v >= 0 ? (v + d / 2) / d : (v - (d - 1) / 2) / d; }

int32_t Clamp32(int64_t v) { return v > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(v); }

}  // namespace

int32_t RoundDiv(int32_t v, int32_t d) {
    if (d == 0) return 0;
    return static_cast<int32_t>(RoundDiv64(v, d));
}

int32_t RoundShift7(int32_t v) { return static_cast<int32_t>((static_cast<int64_t>(v) + 64) >> 7); }

int16_t NormaliseAngle(int32_t a) {
    int32_t m = a % 512;
    if (m < 0) m += 512;
    return static_cast<int16_t>(m > 256 ? m - 512 : m);
}

int16_t IntSqrt16(int32_t v) {
    if (v <= 0) return 0;
    if (v >= 511 * 511) return 511;
    int32_t r = v >= 65536 ? 256 : 0;
    for (int32_t bit = 128; bit >= 1; bit >>= 1)
        if ((r + bit) * (r + bit) <= v) r += bit;
    return static_cast<int16_t>(r);
}

int16_t IntSqrt(int32_t v) {
    if (v <= -1) return 300;
    int32_t k;
    if (v <= 261121)
        k = 1;
    else if (v <= 1000000)
        k = 2;
    else if (v <= 2250000)
        k = 3;
    else
        k = IntSqrt16(v / 250000) + 1;
    return static_cast<int16_t>(k * IntSqrt16(v / (k * k)));
}

int16_t Magnitude(int16_t x, int16_t y) {
    return IntSqrt(Clamp32(static_cast<int64_t>(x) * x + static_cast<int64_t>(y) * y));
}

int16_t Magnitude16(int16_t x, int16_t y) {
    return IntSqrt16(Clamp32(static_cast<int64_t>(x) * x + static_cast<int64_t>(y) * y));
}

int16_t RootOfSum(int32_t a, int32_t b) {
    int64_t a2 = a >= 2 ? a : b;
    int64_t b2 = b >= 2 ? b : a;
    return IntSqrt(Clamp32(a2 + b2));
}

int16_t FloorLog2(int32_t v) {
    if (v < 2) return 0;
    int16_t n = 0;
    while ((v >> (n + 1)) != 0) n++;
    return n;
}

int16_t SinQ(int16_t a) {
    int32_t x = a;
    // Whole turns below the domain are taken off first, so that the table
    // is never read outside.
    while (x < -256) x += 512;
    int32_t sign = 1;
    if (x < 0) {
        x += 256;
        sign = -1;
    } else {
        while (x > 256) {
            x -= 256;
            sign = -sign;
        }
    }
    if (x > 128) x = 256 - x;
    return static_cast<int16_t>(sign * kQuarterSine[x]);
}

int16_t CosQ(int16_t a) { return SinQ(static_cast<int16_t>(a + 128)); }

void SinCosQ(int16_t a, int32_t* sine, int32_t* cosine) {
    // Within 0..256 this is the two quarter-sine readings of the sine and
    // the cosine; outside it the same values as SinQ and CosQ.
    *sine = SinQ(a);
    *cosine = CosQ(a);
}

int16_t Atan2Q(int16_t y, int16_t x) {
    int32_t ay = y < 0 ? -y : y;
    int32_t ax = x < 0 ? -x : x;
    int32_t t;
    if (ay < ax)
        t = kOctantAtan[(ay * 128) / ax];
    else if (y != 0)
        t = 128 - kOctantAtan[(ax * 128) / ay];
    else
        t = 0;
    if (x < 0) return static_cast<int16_t>(y >= 0 ? 256 - t : 256 + t);
    if (y >= 0) return static_cast<int16_t>(t);
    return static_cast<int16_t>(t == 0 ? 0 : 512 - t);
}

int16_t AsinSquaredQ(int32_t x) {
    int32_t lo = 0, hi = 64;
    while (hi - lo > 1) {
        int32_t mid = (lo + hi) / 2;
        if (x > kSquaredSine[mid])
            lo = mid;
        else
            hi = mid;
    }
    return static_cast<int16_t>(lo);
}

int16_t LogRatio(int32_t a, int32_t b) {
    if (a < 0) a = 0;
    if (b < 0) b = 0;
    int64_t big = a > b ? a : b;
    int64_t small = a > b ? b : a;
    if (big == 0) return 0;
    int64_t q = (small * 1024) / big;
    int64_t r, t0, t1;
    if (q < 32) {
        t0 = kFineLog[q];
        t1 = kFineLog[q + 1];
        r = small * 1024 - q * big;
    } else {
        int64_t j = q / 4;
        if (j >= 256) {
            j = 255;
            r = 0;
        } else {
            r = small * 256 - j * big;
        }
        t0 = kCoarseLog[j];
        t1 = kCoarseLog[j + 1];
    }
    int64_t v = ((big - r) * t0 + r * t1 + big / 2) / big;
    return static_cast<int16_t>(a > b ? v : -v);
}

int16_t FindFirstAtMost(const uint8_t* table, int16_t value, int16_t n) {
    for (int32_t i = 0; i <= n; i++)
        if (table[i] <= value) return static_cast<int16_t>(i);
    return -1;
}

void ExpRatio(int32_t a, int32_t b, Ratio16* out) {
    out->den = 1024;
    if (a < 0) a = 0;
    if (b <= 0) {
        out->num = 0;
        return;
    }
    // The ratio saturates rather than wrapping in 16 bits, so a large a/b
    // reads exp(-a/b) as 0, never as a value near 1 or outside the table.
    int64_t ratio = (35 * static_cast<int64_t>(a)) / b;
    int16_t v = static_cast<int16_t>(ratio > 32767 ? 32767 : ratio);
    int16_t k = FindFirstAtMost(kFineLog, v, 32);
    if (k >= 0) {
        out->num = k;
        return;
    }
    // v is below the last fine entry, so the coarse search finds an index
    // of at least 9.
    int32_t i = FindFirstAtMost(kCoarseLog, v, 256);
    int32_t g = kCoarseLog[i - 1] - kCoarseLog[i];
    int32_t num = 4 * i - 4;
    if (g != 0) num += RoundDiv(4 * (kCoarseLog[i - 1] - v), g);
    out->num = static_cast<int16_t>(num);
}

void GaussWeight(int32_t a, int32_t b, int16_t* den, int16_t* num) {
    *den = 256;
    int64_t i = 159;
    if (a != 0) {
        int64_t q = (160 * static_cast<int64_t>(b) + 2 * static_cast<int64_t>(a)) / (4 * static_cast<int64_t>(a));
        // Kept inside the table for every a and b.
        i = q < 0 ? 159 : (q < 159 ? q : 159);
    }
    *num = static_cast<int16_t>((kGaussTable[i] * 256 + 119) / 239);
    if (*num == 0) *den = 1;
}

}  // namespace ridgemx
