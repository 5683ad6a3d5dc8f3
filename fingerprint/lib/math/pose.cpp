/*
 * Builds, chains, inverts and limits integer rigid transforms, and carries points and rectangle
 * bounds through them. Sines and cosines are scaled by 128, so products are divided by 128 again,
 * and the way that division rounds differs between functions and is part of their results. Shifts
 * and coordinates are cut to 16 bits without a range check, so inputs must stay small enough to
 * fit. The limiting functions read one pose as a centre and another as tolerances around it.
 */
#include "pose.h"

#include "fixed_math.h"

namespace ridgemx {
namespace {

int16_t S16(int32_t v) { return static_cast<int16_t>(v); }

int32_t Abs(int32_t v) { return v < 0 ? -v : v; }

// The rotated sums are reduced to 16 bits before rounding.
int32_t R(int32_t v) { return (static_cast<int16_t>(v) + 64) >> 7; }

int32_t Min(int32_t a, int32_t b) { return a < b ? a : b; }
int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }

}  // namespace

void InitPose(Pose* p) { *p = Pose{0, 0, 0}; }

void CopyPose(const Pose* source, Pose* destination) { *destination = *source; }

// The angle sum is not normalised, unlike in PoseDifference, so it can leave -255..256; SinQ and
// CosQ accept that.
void AddPose(const Pose* p1, const Pose* p2, Pose* out) {
    *out = Pose{S16(p1->angle + p2->angle), S16(p1->dx + p2->dx), S16(p1->dy + p2->dy)};
}

void PoseDifference(const Pose* p1, const Pose* p2, Pose* out) {
    *out = Pose{NormaliseAngle(p1->angle - p2->angle), S16(p1->dx - p2->dx), S16(p1->dy - p2->dy)};
}

// The inverse shift is the negated shift turned back by the angle. A quarter turn {128, 10, 0}
// becomes {-128, 0, 10}.
void InvertPose(Pose* p) {
    int32_t s = SinQ(p->angle), c = CosQ(p->angle);
    int32_t dx = p->dx, dy = p->dy;
    *p = Pose{NormaliseAngle(-p->angle), S16((64 - dx * c - dy * s) >> 7), S16((dx * s - dy * c + 64) >> 7)};
}

void InvertPoseCopy(const Pose* source, Pose* out) {
    *out = *source;
    InvertPose(out);
}

// The rotated shift is truncated toward zero here, while ApplyPose rounds to nearest, so applying
// a composed pose can differ by a unit from applying the two in turn.
void ComposePose(const Pose* p1, const Pose* p2, Pose* out) {
    int32_t s = SinQ(p1->angle), c = CosQ(p1->angle);
    Pose r{NormaliseAngle(p1->angle + p2->angle), S16(p1->dx + (p2->dx * c - p2->dy * s) / 128),
           S16(p1->dy + (p2->dy * c + p2->dx * s) / 128)};
    *out = r;
}

void ApplyPose(const Pose* p, Point16* point) {
    int32_t s = SinQ(p->angle), c = CosQ(p->angle);
    int32_t x = point->x, y = point->y;
    *point = Point16{S16((x * c - y * s + 128 * p->dx + 64) >> 7), S16((y * c + x * s + 128 * p->dy + 64) >> 7)};
}

void RotatePointSmall(int16_t angle, Point16 centre, Point16* point) {
    // 201/128 is close to pi/2, so k is the angle in radians times 128, used as the sine while the
    // cosine counts as 1. Angle 10 gives k = 16, and a point 80 right of the centre moves by 10 in
    // y.
    int32_t k = S16((201 * angle + 64) >> 7);
    int32_t u = point->x - centre.x, v = point->y - centre.y;
    *point = Point16{S16(centre.x + u + ((64 - v * k) >> 7)), S16(centre.y + v + ((k * u + 64) >> 7))};
}

void ScalePose(int16_t num, int16_t den, Pose* p) {
    if (den <= 0) return;
    *p = Pose{S16(RoundDiv(p->angle * num, den)), S16(RoundDiv(p->dx * num, den)), S16(RoundDiv(p->dy * num, den))};
}

void DividePoseShift(int16_t d, Pose* p) {
    if (d <= 0) return;
    p->dx = S16(RoundDiv(p->dx, d));
    p->dy = S16(RoundDiv(p->dy, d));
}

// With target 10 and step 5, a value of 22 becomes 15, while 8 is already near enough and stays.
void ClampToward(int16_t target, int16_t step, int16_t* value) {
    int32_t diff = *value - target;
    int32_t m = Min(step, Abs(diff));
    *value = S16(target + (diff < 0 ? -m : m));
}

void ClampPose(const Pose* centre, const Pose* tolerance, Pose* p) {
    ClampToward(centre->angle, tolerance->angle, &p->angle);
    ClampToward(centre->dx, tolerance->dx, &p->dx);
    ClampToward(centre->dy, tolerance->dy, &p->dy);
}

void LimitPoseToEllipse(const Pose* centre, const Pose* tolerance, Pose* p) {
    Pose d;
    PoseDifference(p, centre, &d);
    // A zero tolerance divides as 1 rather than by zero.
    auto term = [](int32_t v, int32_t t) {
        int64_t t2 = static_cast<int64_t>(t) * t;
        return static_cast<int64_t>(v) * v * 10000 / (t2 == 0 ? 1 : t2);
    };
    // The sum is the squared deviation in percent of the tolerance: dx off by 30 with tolerance 20
    // gives 22500, so e = 150 and the 30 is scaled by 100/150 to 20.
    int64_t sum = term(d.angle, tolerance->angle) + term(d.dx, tolerance->dx) + term(d.dy, tolerance->dy);
    int16_t e = IntSqrt16(sum > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(sum));
    if (e <= 100) return;
    ScalePose(100, e, &d);
    AddPose(centre, &d, p);
}

void CombinePoseTolerance(const Pose* p1, const Pose* p2, Pose* out) {
    // Root of the sum of squares, truncated: 3 and 4 become 30 and 40, then 50, then 5. IntSqrt16
    // stops at 511, so no result exceeds 51.
    auto combine = [](int16_t a, int16_t b) { return S16(Magnitude16(S16(10 * a), S16(10 * b)) / 10); };
    *out = Pose{combine(p1->angle, p2->angle), combine(p1->dx, p2->dx), combine(p1->dy, p2->dy)};
}

int16_t PoseShiftL1(const Pose* p) { return S16(Abs(p->dx) + Abs(p->dy)); }

// Takes the left and top sides from x0 and y0, which holds only while the cosine is not negative,
// that is within a quarter turn either way. The corners are read before out is written, so out may
// be r, as RotateRectBounds relies on.
void TransformRectBounds(const Pose* p, const Rect16* r, Rect16* out) {
    int32_t s = SinQ(p->angle), c = CosQ(p->angle);
    int32_t x0 = r->x0, y0 = r->y0, x1 = r->x1, y1 = r->y1;
    *out = Rect16{S16(p->dx + Min(R(x0 * c - y1 * s), R(x0 * c - y0 * s))),
                  S16(p->dy + Min(R(y0 * c + x1 * s), R(y0 * c + x0 * s))),
                  S16(p->dx + Max(R(x1 * c - y1 * s), R(x1 * c - y0 * s))),
                  S16(p->dy + Max(R(y1 * c + x0 * s), R(y1 * c + x1 * s)))};
}

void TransformRectAboutCentre(const Pose* p, const Rect16* r, Rect16* out) {
    Point16 c;
    RectCentre(r, &c);
    // With the centre at the origin the rotation leaves it in place, and only the pose's own shift
    // moves the rectangle.
    Rect16 moved = *r;
    OffsetRectXY(S16(-c.x), S16(-c.y), &moved);
    TransformRectBounds(p, &moved, out);
    OffsetRectXY(c.x, c.y, out);
}

void RotateRectBounds(int16_t angle, Rect16* r) {
    Pose p{angle, 0, 0};
    TransformRectBounds(&p, r, r);
}

}  // namespace ridgemx
