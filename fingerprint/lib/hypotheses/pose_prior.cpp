/*
 * Bounds a search to a window of poses around a centre, tests single poses against it and derives
 * the shift ranges and the image area it covers. Setting a prior stores centre, tolerance and
 * flags and makes it active; a reset touches the flags alone, so centre and tolerance survive it.
 * Ellipse arithmetic is in integers with 65536 standing for a squared ratio of 1. Quantising
 * re-expresses the shifts in grid steps, so its result is no longer in the units of its input.
 */
#include "pose_prior.h"

#include "fixed_math.h"

namespace ridgemx {
namespace {

int32_t Abs(int32_t v) { return v < 0 ? -v : v; }
int32_t Max(int32_t a, int32_t b) { return a > b ? a : b; }

// Floor and ceiling of v / d for d > 0.
int32_t FloorDiv(int32_t v, int32_t d) { return v >= 0 ? v / d : -((-v + d - 1) / d); }
// Integer division truncates towards zero, so negative values are negated first. For -7 / 4 the
// floor is -((7 + 3) / 4) = -2 and the ceiling -(7 / 4) = -1.
int32_t CeilDiv(int32_t v, int32_t d) { return v >= 0 ? (v + d - 1) / d : -((-v) / d); }

// A square of a tolerance as a divisor: a zero tolerance divides as 1.
int64_t Divisor(int32_t t) {
    int64_t t2 = static_cast<int64_t>(t) * t;
    return t2 == 0 ? 1 : t2;
}

// The half-width of an elliptic window in one shift component at a given
// offset in the other and in the angle.
int16_t EllipseHalfWidth(int32_t width, int32_t otherOffset, int32_t otherTol, int32_t angleOffset, int32_t angleTol) {
    // Scaling by 256 makes each squared ratio a fraction of 65536. With width 10, an offset of 3
    // against a tolerance of 5 and no angle offset, r = 65536 - 23592 = 41944, and its root over
    // 256 shortens the width to 8.
    int64_t u = static_cast<int64_t>(otherOffset) * 256;
    int64_t v = static_cast<int64_t>(angleOffset) * 256;
    int64_t r = 65536 - u * u / Divisor(otherTol) - v * v / Divisor(angleTol);
    // Beyond the ellipse nothing is left, which gives a half-width of 0.
    if (r < 0) r = 0;
    int32_t s = IntSqrt16(static_cast<int32_t>(r));
    int32_t product = width * s;
    int32_t w = (product + (product < 0 ? -127 : 128)) / 256;
    return static_cast<int16_t>(w < width ? w : width);
}

}  // namespace

void ResetPosePrior(PosePrior* p) {
    p->elliptic = 0;
    p->active = 0;
    p->mode = 1;
    p->spare = 0;
}

void InitPosePrior(PosePrior* p) {
    InitPose(&p->pose);
    InitPose(&p->tolerance);
    ResetPosePrior(p);
}

void SetPosePrior(const Pose* pose, int16_t tolAngle, int16_t tolDx, int16_t tolDy, uint32_t elliptic, uint32_t mode,
                  PosePrior* p) {
    ResetPosePrior(p);
    p->pose = *pose;
    p->tolerance = Pose{tolAngle, tolDx, tolDy};
    p->elliptic = elliptic;
    p->mode = mode;
    p->active = 1;
}

void SetPosePriorFromWindow(const PoseWindow* window, uint32_t elliptic, uint32_t mode, PosePrior* p) {
    SetPosePrior(&window->pose, window->tolerance.angle, window->tolerance.dx, window->tolerance.dy, elliptic, mode, p);
}

void SetCentredPosePrior(int16_t tolAngle, int16_t tolDx, int16_t tolDy, uint32_t elliptic, uint32_t mode,
                         PosePrior* p) {
    Pose zero{0, 0, 0};
    SetPosePrior(&zero, tolAngle, tolDx, tolDy, elliptic, mode, p);
}

void CopyPosePrior(const PosePrior* source, PosePrior* target) {
    // Read before the target is reset: the two may be one record.
    PosePrior copy = *source;
    ResetPosePrior(target);
    *target = copy;
}

// An inactive prior accepts no pose. In the ellipse test, offsets of 3 and 4 against tolerances of
// 5, with no angle offset, sum to 23592 + 41943 = 65535 and just pass.
bool PriorAccepts(const PosePrior* p, const Pose* pose, int16_t angleMargin, int16_t shiftMargin) {
    if (p->active == 0) return false;
    int64_t da = WrapAngleDifference(pose->angle, p->pose.angle);
    int64_t dx = pose->dx - p->pose.dx;
    int64_t dy = pose->dy - p->pose.dy;
    // At least 1, so that the ellipse test has no zero divisor; a zero tolerance therefore still
    // admits an offset of 1 in the box test.
    int64_t ta = Max(p->tolerance.angle + angleMargin, 1);
    int64_t tx = Max(p->tolerance.dx + shiftMargin, 1);
    int64_t ty = Max(p->tolerance.dy + shiftMargin, 1);
    if (p->elliptic != 0)
        return dx * dx * 65536 / (tx * tx) + dy * dy * 65536 / (ty * ty) + da * da * 65536 / (ta * ta) <= 65536;
    return Abs(static_cast<int32_t>(da)) <= ta && Abs(static_cast<int32_t>(dx)) <= tx &&
           Abs(static_cast<int32_t>(dy)) <= ty;
}

int16_t PriorHalfWidthX(const PosePrior* p, int16_t y, int16_t angle) {
    if (p->elliptic == 0) return p->tolerance.dx;
    return EllipseHalfWidth(p->tolerance.dx, y - p->pose.dy, p->tolerance.dy, angle - p->pose.angle,
                            p->tolerance.angle);
}

int16_t PriorHalfWidthY(const PosePrior* p, int16_t x, int16_t angle) {
    if (p->elliptic == 0) return p->tolerance.dy;
    return EllipseHalfWidth(p->tolerance.dy, x - p->pose.dx, p->tolerance.dx, angle - p->pose.angle,
                            p->tolerance.angle);
}

// The edges are rounded outwards so that the grid window covers the original. With step 4, a dx of
// 10 and a tolerance of 5, the range 5 .. 15 becomes 1 .. 4, the centre 2 and the tolerance 2, the
// larger of the two sides. The angle keeps its units.
void QuantisePrior(const PosePrior* p, int16_t step, PosePrior* out) {
    if (step <= 0) return;
    int32_t xlo = FloorDiv(p->pose.dx - p->tolerance.dx, step), xhi = CeilDiv(p->pose.dx + p->tolerance.dx, step);
    int32_t ylo = FloorDiv(p->pose.dy - p->tolerance.dy, step), yhi = CeilDiv(p->pose.dy + p->tolerance.dy, step);
    int32_t cx = (xlo + xhi) / 2, cy = (ylo + yhi) / 2;
    int16_t angle = p->pose.angle, tolAngle = p->tolerance.angle;
    out->pose = Pose{angle, static_cast<int16_t>(cx), static_cast<int16_t>(cy)};
    out->tolerance = Pose{tolAngle, static_cast<int16_t>(Max(cx - xlo, xhi - cx)),
                          static_cast<int16_t>(Max(cy - ylo, yhi - cy))};
}

void NarrowPrior(const PosePrior* p, int16_t step, PosePrior* out) {
    if (p->active == 0) return;
    PosePrior source = *p;
    CopyPosePrior(&source, out);
    QuantisePrior(&source, step, out);
}

void PriorFootprint(const PosePrior* p, int16_t step, Rect16* rect) {
    const Pose& tol = p->tolerance;
    if (p->mode == 0) {
        RotateRectBounds(static_cast<int16_t>(Abs(p->pose.angle) + tol.angle), rect);
        GrowRect(static_cast<int16_t>(tol.dx + 1), static_cast<int16_t>(tol.dy + 1), rect);
    } else if (tol.angle >= 0) {
        // Each angle rotates this untouched copy, because rect itself gathers the union.
        const Rect16 entering = *rect;
        int64_t t2 = static_cast<int64_t>(tol.angle) * tol.angle;
        // A step below 1 would never advance: only the unrotated copy counts.
        for (int32_t a = 0; a <= tol.angle; a += step) {
            Rect16 copy = entering;
            RotateRectBounds(static_cast<int16_t>(a), &copy);
            int32_t hx = tol.dx, hy = tol.dy;
            if (p->elliptic != 0 && t2 != 0) {
                // The ellipse narrows as the angle moves from the centre. For an angle tolerance
                // of 10, a = 6 and h = 20, left is 64 and v = 25650 / 100 = 256, so the half-width
                // falls to 16.
                int64_t left = t2 - static_cast<int64_t>(a) * a;
                auto section = [&](int32_t h) {
                    int64_t v = (static_cast<int64_t>(h) * h * left + t2 / 2) / t2;
                    return IntSqrt16(static_cast<int32_t>(v > 0x7FFFFFFF ? 0x7FFFFFFF : v));
                };
                hx = section(tol.dx);
                hy = section(tol.dy);
            }
            GrowRect(static_cast<int16_t>(hx + 1), static_cast<int16_t>(hy + 1), &copy);
            UnionRect(&copy, rect);
            if (step <= 0) break;
        }
    }
    // The centre's shift comes last, after rotation and growth have been applied to the unshifted
    // rectangle.
    OffsetRectXY(p->pose.dx, p->pose.dy, rect);
}

}  // namespace ridgemx
