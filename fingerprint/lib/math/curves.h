// Piecewise-linear lookup curves over integer points: the library's score
// and weight functions.
#pragma once

#include <cstdint>

#include "arrays.h"
#include "fq_status.h"

namespace ridgemx {

// Points (x, y) with strictly increasing x, at least two; step is a scale
// the curve carries for its users; clamp not 0 holds the curve constant
// beyond its end points, 0 extends its end segments linearly.
struct LookupCurve {
    PairArray points;
    int16_t step;
    int32_t clamp;
};

// A failed allocation leaves the curve empty (FQ_ERR_PARAM).
FqStatus CreateCurve(const Pair16* points, int16_t count, int32_t clamp, LookupCurve* curve);
FqStatus CreateCurve(const Pair16* points, int16_t count, int32_t clamp, int16_t step, LookupCurve* curve);
// As CreateCurve on a curve that may already have its array: a new one is
// allocated only when it has none or the one it has is too small.
FqStatus SetCurvePoints(const Pair16* points, int16_t count, int32_t clamp, LookupCurve* curve);
void FreeCurve(LookupCurve* curve);

int16_t CurveValue(const LookupCurve* curve, int16_t x);
// The curve's y values read as samples at x = 0, d, 2d, ...
int16_t CurveValueUniform(const LookupCurve* curve, int16_t x, int16_t d);

// 250 (b/a) exp(-k b/a) for k = 0..n.
FqStatus CreateExpCurve(int16_t n, int32_t a, int32_t b, LookupCurve* curve);
// 35 ln(1024/x) for x = 0..1024, held at 255 for x = 0.
FqStatus CreateLogCurve(LookupCurve* curve);

}  // namespace ridgemx
