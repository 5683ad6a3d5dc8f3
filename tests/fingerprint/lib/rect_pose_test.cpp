// Rectangles and poses: the case tables of their operations.
#include <gtest/gtest.h>

#include <cmath>

#include "fixed_math.h"
#include "pose.h"
#include "rect.h"

using namespace ridgemx;

namespace {

// Corners are inclusive throughout: a Rect16 covers x0..x1 and y0..y1, so a width is x1 - x0 + 1.
bool Same(const Rect16& a, const Rect16& b) { return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1; }

// On failure r is evaluated again for the message, so pass a plain variable, not a call with side
// effects.
#define EXPECT_RECT(r, ex0, ey0, ex1, ey1) EXPECT_TRUE(Same(r, Rect16{ex0, ey0, ex1, ey1})) \
    << "{" << (r).x0 << "," << (r).y0 << "," << (r).x1 << "," << (r).y1 << "}"

TEST(Rects, CaseTable) {
    Rect16 r;
    SetRect(-5, -4, 7, 8, &r);
    // Each corner divides rounding down, also below zero: -5/4 gives -2 and 7/4 gives 1.
    DivideRect(4, &r);
    EXPECT_RECT(r, -2, -1, 1, 2);
    RectFromSize(4, 3, &r);
    EXPECT_RECT(r, 0, 0, 3, 2);
    EXPECT_EQ(RectWidth(r), 4);
    EXPECT_EQ(RectHeight(r), 3);
    EXPECT_EQ(RectArea(r), 12);
    // An x1 one less than x0 is the empty form: 2 - 3 + 1 = 0, which also zeroes the area below.
    EXPECT_EQ(RectWidth(Rect16{3, 0, 2, 0}), 0);
    EXPECT_EQ(RectArea(Rect16{3, 0, 2, 5}), 0);
    RectAroundPoint(Point16{10, 10}, 5, &r);
    EXPECT_RECT(r, 8, 8, 12, 12);
    // The second pair holds half sizes: x runs from 10 - 3 to 10 + 3 - 1, six wide.
    RectAroundCentre(PackXY(10, -4), PackXY(3, 2), &r);
    EXPECT_RECT(r, 7, -6, 12, -3);
    OffsetRect(PackXY(-2, 5), &r);
    EXPECT_RECT(r, 5, -1, 10, 2);
    OffsetRectXY(1, -1, &r);
    EXPECT_RECT(r, 6, -2, 11, 1);
    Rect16 moved;
    CopyOffsetRect(PackXY(1, 1), &r, &moved);
    EXPECT_RECT(moved, 7, -1, 12, 2);
    // Multiplies the corners themselves, so the width goes from 6 to 11, not 12.
    ScaleRect(2, &moved);
    EXPECT_RECT(moved, 14, -2, 24, 4);
    Rect16 cells;
    // Treats each unit as a block of 4, so the far edge is (11 + 1) * 4 - 1 = 47 and the width
    // scales exactly.
    ScaleRectCells(&r, 4, &cells);
    EXPECT_RECT(cells, 24, -8, 47, 7);
    GrowRect(2, -1, &r);
    EXPECT_RECT(r, 4, -1, 13, 0);
    GrowRect(PackXY(-1, 1), &r);
    EXPECT_RECT(r, 5, -2, 12, 1);
    IntersectRect(PackXY(6, -10), PackXY(20, -5), &r);
    EXPECT_RECT(r, 6, -2, 12, -5);  // empty, and left so
    SetRect(-3, -3, 9, 9, &r);
    ClipRectToSize(4, 6, &r);
    EXPECT_RECT(r, 0, 0, 3, 5);
    Rect16 a{-2, 3, 1, 4}, b{0, 0, 5, 1};
    // The result replaces the second argument; the first is only read.
    UnionRect(&a, &b);
    EXPECT_RECT(b, -2, 0, 5, 4);
    Point16 c;
    const Rect16 negative{-3, -3, 0, 0};
    RectCentre(&negative, &c);  // (-3 + 0 + 1)/2 = -1 truncating
    EXPECT_EQ(c.x, -1);
    EXPECT_EQ(c.y, -1);
    const Rect16 plain{0, 1, 5, 4};
    RectCentre(&plain, &c);
    EXPECT_EQ(c.x, 3);
    EXPECT_EQ(c.y, 3);
    Rect16 centred;
    CopyCentredRect(&plain, &centred);
    EXPECT_RECT(centred, -3, -2, 2, 1);
    const Rect16 sameSize{10, 10, 15, 13}, taller{10, 10, 15, 14};
    EXPECT_EQ(SameRectSize(&centred, &sameSize), 1);
    EXPECT_EQ(SameRectSize(&centred, &taller), 0);
    // The far edges count one past the end: 3 + 1 and 11 + 1 are multiples of 4, while 4 + 1 is
    // not.
    const Rect16 aligned{-4, 8, 3, 11}, unaligned{-4, 8, 4, 11};
    EXPECT_EQ(RectAlignedTo(&aligned, 4), 1);
    EXPECT_EQ(RectAlignedTo(&unaligned, 4), 0);
    Rect16 r1{0, 0, 9, 2}, r2{0, 0, 4, 7}, r3{0, 0, 6, 5};
    EXPECT_EQ(MinRectWidth3(&r1, &r2, &r3), 5);
    EXPECT_EQ(MinRectHeight3(&r1, &r2, &r3), 3);
    // Moved by (2, 0), shrunk by (1, 1), clipped to {0, 0, 9, 9}, grown and moved back.
    Rect16 s{-5, 3, 9, 12};
    Rect16 clip{0, 0, 9, 9};
    // In x: -5..9 moves to -3..11, shrinks to -2..10, clips to 0..9, grows to -1..10 and moves
    // back to -3..8.
    ClipRectShifted(PackXY(1, 1), PackXY(2, 0), &clip, &s);
    EXPECT_RECT(s, -3, 3, 8, 10);
}

TEST(Poses, CaseTable) {
    Pose p{3, -3, -1};
    // Halves round upward: 1.5 becomes 2, -1.5 becomes -1 and -0.5 becomes 0.
    ScalePose(1, 2, &p);
    EXPECT_EQ(p.angle, 2);
    EXPECT_EQ(p.dx, -1);
    EXPECT_EQ(p.dy, 0);
    Pose q{128, 10, 0};
    // The shift is turned back and then negated: (10, 0) turned by -128 is (0, -10), giving (0,
    // 10).
    InvertPose(&q);
    EXPECT_EQ(q.angle, -128);
    EXPECT_EQ(q.dx, 0);
    EXPECT_EQ(q.dy, 10);
    Pose d;
    Pose a{250, 4, 5}, b{-250, 1, 9};
    // Angles wrap at 512 units to the turn: 250 + 250 = 500 becomes -12. The shifts subtract
    // plainly.
    PoseDifference(&a, &b, &d);
    EXPECT_EQ(d.angle, -12);
    EXPECT_EQ(d.dx, 3);
    EXPECT_EQ(d.dy, -4);
    AddPose(&a, &b, &d);
    EXPECT_EQ(d.angle, 0);
    Pose s{0, 7, -7};
    DividePoseShift(2, &s);
    EXPECT_EQ(s.dx, 4);
    EXPECT_EQ(s.dy, -3);
    EXPECT_EQ(PoseShiftL1(&s), 7);
    int16_t v = 10;
    // The window is 3 - 4 to 3 + 4, so values outside -1..7 go to the nearer end.
    ClampToward(3, 4, &v);
    EXPECT_EQ(v, 7);
    v = -10;
    ClampToward(3, 4, &v);
    EXPECT_EQ(v, -1);
    v = 5;
    ClampToward(3, 4, &v);
    EXPECT_EQ(v, 5);
    Pose t{3, 40, 0};
    Pose centre{0, 0, 0}, tol{2, 10, 10};
    ClampPose(&centre, &tol, &t);
    EXPECT_EQ(t.angle, 2);
    EXPECT_EQ(t.dx, 10);
    Pose c1{3, 4, 0}, c2{4, 3, 0}, comb;
    // Tolerances combine field by field as a root of squares: 3 and 4 give 5.
    CombinePoseTolerance(&c1, &c2, &comb);
    EXPECT_EQ(comb.angle, 5);
    EXPECT_EQ(comb.dx, 5);
    EXPECT_EQ(comb.dy, 0);
    Pose big{60, 60, 60};
    CombinePoseTolerance(&big, &big, &comb);
    EXPECT_EQ(comb.dx, 51);  // the root saturates at 511
}

TEST(Poses, ApplyComposeInvert) {
    Pose quarter{128, 5, -2};
    Point16 pt{10, 0};
    // The turn comes before the shift: (10, 0) becomes (0, 10), then (5, -2) is added.
    ApplyPose(&quarter, &pt);
    EXPECT_EQ(pt.x, 5);
    EXPECT_EQ(pt.y, 8);
    Pose p1{128, 10, 0}, p2{0, 3, 4}, out;
    ComposePose(&p1, &p2, &out);  // p1 after p2: (3, 4) turned a quarter is (-4, 3)
    EXPECT_EQ(out.angle, 128);
    EXPECT_EQ(out.dx, 6);
    EXPECT_EQ(out.dy, 3);
    // Both poses must be read before the output is written, or the new angle would turn the shift
    // of p2.
    ComposePose(&p1, &p2, &p1);  // the output may be an input
    EXPECT_EQ(p1.dx, 6);
    Pose inv;
    Pose small{0, 7, -3};
    InvertPoseCopy(&small, &inv);
    EXPECT_EQ(inv.dx, -7);
    EXPECT_EQ(inv.dy, 3);
    EXPECT_EQ(small.dx, 7);
    Point16 r{20, 10};
    // k is the sine in 128ths: 10 units are about 0.123 radians, or 15.7. The offset (10, 0) has
    // no y part, so x stays.
    RotatePointSmall(10, Point16{10, 10}, &r);  // k = (2010 + 64) >> 7 = 16
    EXPECT_EQ(r.x, 20);
    EXPECT_EQ(r.y, 10 + ((16 * 10 + 64) >> 7));
}

TEST(Poses, LimitToEllipse) {
    Pose a{0, 0, 0}, b{10, 10, 10};
    Pose inside{5, 5, 5};
    // e is the distance in percent of the tolerance: each field gives 50, and 3 * 50 * 50 = 7500.
    // Up to 100 the pose is left alone.
    LimitPoseToEllipse(&a, &b, &inside);  // e = IntSqrt16(7500) = 86
    EXPECT_EQ(inside.dx, 5);
    Pose outside{0, 20, 0};
    LimitPoseToEllipse(&a, &b, &outside);  // e = 200: scaled by 100/200
    EXPECT_EQ(outside.dx, 10);
    Pose far{0, 1000, 0};
    // The true e would be 10000, so the scaling by 100/511 leaves dx at 196, still beyond the
    // tolerance of 10.
    LimitPoseToEllipse(&a, &b, &far);  // e saturates at 511
    EXPECT_EQ(far.dx, RoundDiv(1000 * 100, 511));
    Pose zeroTol{0, 0, 0}, moved{0, 3, 0};
    LimitPoseToEllipse(&a, &zeroTol, &moved);  // a zero tolerance divides as 1
    EXPECT_EQ(moved.dx, RoundDiv(300, 300));
}

TEST(Poses, RectBounds) {
    Rect16 r{-10, -5, 10, 5};
    Rect16 out;
    Pose none{0, 3, -2};
    TransformRectBounds(&none, &r, &out);
    EXPECT_RECT(out, -7, -7, 13, 3);
    Pose quarter{128, 0, 0};
    TransformRectBounds(&quarter, &r, &out);
    EXPECT_RECT(out, -5, -10, 5, 10);
    Rect16 same = r;
    RotateRectBounds(128, &same);
    EXPECT_RECT(same, -5, -10, 5, 10);
    // A small turn widens the bounds; the result keeps the formulas' rounding.
    Pose turn{16, 0, 0};
    TransformRectBounds(&turn, &r, &out);
    int s = SinQ(16), c = CosQ(16);
    // The left edge comes from corner (-10, 5) and the bottom edge from (10, 5). Sums are narrowed
    // to 16 bits before the rounding shift, so the expected values do the same.
    EXPECT_EQ(out.x0, (static_cast<int16_t>(-10 * c - 5 * s) + 64) >> 7);
    EXPECT_EQ(out.y1, (static_cast<int16_t>(5 * c + 10 * s) + 64) >> 7);
    Rect16 box{20, 20, 29, 25};
    // Relative to the centre, x spans -5..4 and y -3..2. The quarter turn maps (x, y) to (-y, x),
    // giving -2..3 and -5..4 before the centre is added back.
    TransformRectAboutCentre(&quarter, &box, &out);
    EXPECT_RECT(out, 23, 18, 28, 27);  // about the centre (25, 23)
}

}  // namespace
