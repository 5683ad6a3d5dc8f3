/*
 * Builds and evaluates piecewise linear curves stored as (x, y) points. A curve is created from
 * given points or tabulated from the exponential and logarithm tables, and owns its points until
 * FreeCurve. CurveValue searches for the segment that holds x, while CurveValueUniform finds it by
 * division and ignores the stored x values. The clamp field decides whether the ends are held flat
 * or the last segment is extended. A failed allocation leaves an empty curve, which evaluates to
 * 0.
 */
#include "curves.h"

#include "fixed_math.h"
#include "fixed_tables.h"

namespace ridgemx {
namespace {

// Overwrites the pointer without freeing, so the creators must not be given a curve that still
// owns points.
void EmptyCurve(LookupCurve* curve) {
    curve->points = PairArray{nullptr, 0, 0};
    curve->step = 1;
    curve->clamp = 0;
}

// C++ division truncates towards zero; this rounds down, so -7 / 2 gives -4.
int64_t FloorDiv(int64_t v, int64_t d) {
    int64_t q = v / d;
    return (v % d != 0 && ((v < 0) != (d < 0))) ? q - 1 : q;
}

void CopyPoints(const Pair16* points, int16_t count, LookupCurve* curve) {
    for (int32_t i = 0; i < count; i++) curve->points.data[i] = points[i];
    curve->points.count = count;
}

}  // namespace

FqStatus CreateCurve(const Pair16* points, int16_t count, int32_t clamp, int16_t step, LookupCurve* curve) {
    EmptyCurve(curve);
    if (count < 0 || CreatePairArray(static_cast<uint16_t>(count), &curve->points) != FQ_OK) return FQ_ERR_PARAM;
    CopyPoints(points, count, curve);
    curve->clamp = clamp;
    curve->step = step;
    return FQ_OK;
}

FqStatus CreateCurve(const Pair16* points, int16_t count, int32_t clamp, LookupCurve* curve) {
    return CreateCurve(points, count, clamp, 1, curve);
}

// Replaces the points of an initialised curve and reuses its array when the capacity suffices. A
// negative count leaves the curve unchanged, but a failed allocation empties it.
FqStatus SetCurvePoints(const Pair16* points, int16_t count, int32_t clamp, LookupCurve* curve) {
    if (count < 0) return FQ_ERR_PARAM;
    if (curve->points.data == nullptr || curve->points.capacity < count) {
        FreePairArray(&curve->points);
        if (CreatePairArray(static_cast<uint16_t>(count), &curve->points) != FQ_OK) {
            EmptyCurve(curve);
            return FQ_ERR_PARAM;
        }
    }
    CopyPoints(points, count, curve);
    curve->clamp = clamp;
    curve->step = 1;
    return FQ_OK;
}

void FreeCurve(LookupCurve* curve) { FreePairArray(&curve->points); }

int16_t CurveValue(const LookupCurve* curve, int16_t x) {
    const Pair16* p = curve->points.data;
    int32_t n = curve->points.count;
    // An empty curve must not be evaluated; it gives 0 rather than a read
    // outside its points.
    if (p == nullptr || n <= 0) return 0;
    if (n == 1) return p[0].second;
    int32_t xv = x;
    // Below the first point xs selects the first segment while xv keeps the real x, so an
    // unclamped curve extends that segment.
    int32_t xs = xv > p[0].first ? xv : p[0].first;
    if (curve->clamp != 0) {
        if (xs > p[n - 1].first) xs = p[n - 1].first;
        xv = xs;
    }
    int32_t s = 0;
    while (s + 1 < n && p[s + 1].first <= xs) s++;
    // Steps back from the last point so that p[s + 1] exists. With points (0, 0) and (10, 20), x =
    // 12 gives 24 unclamped and 20 clamped.
    if (s > n - 2) s = n - 2;
    int32_t x0 = p[s].first, y0 = p[s].second, x1 = p[s + 1].first, y1 = p[s + 1].second;
    // Formed in 64 bits and taken as 32, the width the rule is stated in.
    int32_t num = static_cast<int32_t>(static_cast<int64_t>(xv - x0) * (y1 - y0) + static_cast<int64_t>(y0) * (x1 - x0));
    return static_cast<int16_t>(RoundDiv(num, x1 - x0));
}

int16_t CurveValueUniform(const LookupCurve* curve, int16_t x, int16_t d) {
    const Pair16* p = curve->points.data;
    int32_t n = curve->points.count;
    if (p == nullptr || n <= 0) return 0;
    if (d <= 0 || x < 0) return p[0].second;
    int32_t i = x / d;
    if (i > n - 1) i = n - 1;
    // Past the end, an unclamped curve extends its last segment. With y = 0, 20, 30 and d = 10, x
    // = 25 gives 20 + 15 * 10 / 10 = 35, or 30 when clamped.
    if (i == n - 1 && curve->clamp == 0 && n >= 2) i = n - 2;
    int32_t y0 = p[i].second;
    int32_t y1 = p[i + 1 < n ? i + 1 : n - 1].second;
    int32_t num = static_cast<int32_t>(static_cast<int64_t>(x - i * d) * (y1 - y0));
    return static_cast<int16_t>(y0 + RoundDiv(num, d));
}

FqStatus CreateExpCurve(int16_t n, int32_t a, int32_t b, LookupCurve* curve) {
    EmptyCurve(curve);
    // a and b beyond 2^24 would overflow the 64-bit products.
    if (n < 0 || n > 32766 || a <= 0 || b <= 0 || a > (1 << 24) || b > (1 << 24)) return FQ_ERR_PARAM;
    if (CreatePairArray(static_cast<uint16_t>(n + 1), &curve->points) != FQ_OK) return FQ_ERR_PARAM;
    int64_t D = 7 * static_cast<int64_t>(a);
    for (int32_t k = 0; k <= n; k++) {
        int64_t p = static_cast<int64_t>(k) * b * 160;
        // p / D is the table position and its remainder the weight of the next entry: a = b = 1
        // and k = 1 give 160 / 7, entry 22 with 6/7 of entry 23.
        int64_t i = p / D;
        int64_t y = 0;
        if (i < 158) {
            int64_t e0 = kExpTable[i], e1 = kExpTable[i + 1];
            y = FloorDiv((e0 * D + (e1 - e0) * (p - i * D)) * b, D * a);
        }
        curve->points.data[k] = Pair16{static_cast<int16_t>(k), static_cast<int16_t>(y)};
    }
    curve->points.count = static_cast<int16_t>(n + 1);
    curve->clamp = 1;
    curve->step = 500;
    return FQ_OK;
}

FqStatus CreateLogCurve(LookupCurve* curve) {
    EmptyCurve(curve);
    if (CreatePairArray(1025, &curve->points) != FQ_OK) return FQ_ERR_PARAM;
    for (int32_t x = 0; x <= 1024; x++) {
        int32_t y;
        if (x <= 32) {
            y = kFineLog[x];
        } else if (x < 1024) {
            // The coarse table has a step of 4: x = 50 lies halfway between entries 12 and 13. At
            // x = 1023 entry 256 is read.
            int32_t j = x / 4, k = x - 4 * j;
            y = ((4 - k) * kCoarseLog[j] + k * kCoarseLog[j + 1] + 2) >> 2;
        } else {
            y = 0;
        }
        curve->points.data[x] = Pair16{static_cast<int16_t>(x), static_cast<int16_t>(y)};
    }
    curve->points.count = 1025;
    curve->clamp = 1;
    curve->step = 35;
    return FQ_OK;
}

}  // namespace ridgemx
