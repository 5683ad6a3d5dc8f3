// Pose priors: set and copy, the box and ellipse tests, half-widths,
// quantising to cells and the footprint of a region.
#include <gtest/gtest.h>

#include "fixed_math.h"
#include "pose_prior.h"

using namespace ridgemx;

namespace {

TEST(PosePriors, InitSetCopy) {
    PosePrior p;
    InitPosePrior(&p);
    EXPECT_EQ(p.mode, 1u);
    EXPECT_EQ(p.active, 0u);
    Pose pose{5, 6, 7};
    SetPosePrior(&pose, 1, 2, 3, 1, 0, &p);
    EXPECT_EQ(p.active, 1u);
    EXPECT_EQ(p.elliptic, 1u);
    EXPECT_EQ(p.mode, 0u);
    EXPECT_EQ(p.tolerance.dy, 3);
    PosePrior q;
    InitPosePrior(&q);
    CopyPosePrior(&p, &q);
    EXPECT_EQ(q.pose.dy, 7);
    EXPECT_EQ(q.mode, 0u);
    CopyPosePrior(&q, &q);  // onto itself: unchanged
    EXPECT_EQ(q.mode, 0u);
    EXPECT_EQ(q.active, 1u);
    PoseWindow w{{1, 2, 3}, {4, 5, 6}};
    SetPosePriorFromWindow(&w, 0, 1, &q);
    EXPECT_EQ(q.tolerance.angle, 4);
    EXPECT_EQ(q.pose.angle, 1);
    SetCentredPosePrior(9, 8, 7, 0, 1, &q);
    EXPECT_EQ(q.pose.dx, 0);
    EXPECT_EQ(q.tolerance.dy, 7);
    PoseWindow inv{{128, 10, 0}, {1, 1, 1}};
    InvertPoseWindow(&inv);
    EXPECT_EQ(inv.pose.dy, 10);
    EXPECT_EQ(inv.tolerance.dx, 1);
}

TEST(PosePriors, AcceptsBoxAndEllipse) {
    PosePrior p;
    InitPosePrior(&p);
    Pose zero{0, 0, 0};
    EXPECT_FALSE(PriorAccepts(&p, &zero, 0, 0));  // not active
    // Tolerance 0 is raised to 1: a difference of 1 passes the box.
    SetCentredPosePrior(0, 0, 0, 0, 1, &p);
    const struct {
        Pose pose;
        bool box, ellipse;
    } cases[] = {
        {{0, 0, 0}, true, true},   {{1, 1, 1}, true, false}, {{0, 1, 0}, true, true},
        {{0, 2, 0}, false, false}, {{-1, 0, 0}, true, true}, {{512, 0, 0}, true, true},
    };
    for (const auto& c : cases) {
        p.elliptic = 0;
        EXPECT_EQ(PriorAccepts(&p, &c.pose, 0, 0), c.box) << c.pose.angle << "," << c.pose.dx << "," << c.pose.dy;
        p.elliptic = 1;
        EXPECT_EQ(PriorAccepts(&p, &c.pose, 0, 0), c.ellipse) << c.pose.angle << "," << c.pose.dx << "," << c.pose.dy;
    }
    // Margins widen both tests; the angle difference is wrapped.
    Pose centre{250, 10, 10};
    SetPosePrior(&centre, 4, 6, 6, 0, 1, &p);
    Pose across{-258, 14, 10};  // wrapped difference -4
    EXPECT_TRUE(PriorAccepts(&p, &across, 0, 0));
    Pose wide{250, 18, 10};
    EXPECT_FALSE(PriorAccepts(&p, &wide, 0, 0));
    EXPECT_TRUE(PriorAccepts(&p, &wide, 0, 2));
}

TEST(PosePriors, HalfWidths) {
    PosePrior p;
    Pose centre{0, 0, 0};
    SetPosePrior(&centre, 10, 20, 8, 0, 1, &p);
    EXPECT_EQ(PriorHalfWidthX(&p, 5, 5), 20);
    EXPECT_EQ(PriorHalfWidthY(&p, 5, 5), 8);
    p.elliptic = 1;
    EXPECT_EQ(PriorHalfWidthX(&p, 0, 0), 20);  // s = 256
    // At dy = 4 of 8: r = 65536 - 16384 = 49152, s = 221, w = (20 * 221 + 128) / 256 = 17.
    EXPECT_EQ(PriorHalfWidthX(&p, 4, 0), 17);
    EXPECT_EQ(PriorHalfWidthX(&p, 9, 0), 0);
    EXPECT_EQ(PriorHalfWidthY(&p, 0, 5), (8 * IntSqrt16(65536 - 16384) + 128) / 256);
    // A negative product rounds with -127: w = (-20 * 221 - 127) / 256 = -17,
    // and the result is the smaller of w and the tolerance.
    SetPosePrior(&centre, 10, -20, 8, 1, 1, &p);
    EXPECT_EQ(PriorHalfWidthX(&p, 4, 0), -20);
    SetPosePrior(&centre, 10, 20, -8, 1, 1, &p);
    EXPECT_EQ(PriorHalfWidthY(&p, 0, 5), -8);
}

TEST(PosePriors, QuantiseAndNarrow) {
    PosePrior p;
    Pose centre{7, 5, -5};
    SetPosePrior(&centre, 2, 3, 3, 1, 1, &p);
    PosePrior out;
    InitPosePrior(&out);
    QuantisePrior(&p, 4, &out);
    // dx 5 +- 3 (2..8) becomes cells 0..2: centre 1, half-width 1; dy -8..-2 becomes -2..0.
    EXPECT_EQ(out.pose.dx, 1);
    EXPECT_EQ(out.tolerance.dx, 1);
    EXPECT_EQ(out.pose.dy, -1);
    EXPECT_EQ(out.tolerance.dy, 1);
    EXPECT_EQ(out.pose.angle, 7);
    EXPECT_EQ(out.tolerance.angle, 2);
    EXPECT_EQ(out.active, 0u);  // only the window is written
    PosePrior narrowed;
    InitPosePrior(&narrowed);
    NarrowPrior(&p, 4, &narrowed);
    EXPECT_EQ(narrowed.active, 1u);
    EXPECT_EQ(narrowed.elliptic, 1u);
    EXPECT_EQ(narrowed.pose.dx, 1);
    PosePrior idle;
    InitPosePrior(&idle);
    narrowed.pose.dx = 99;
    NarrowPrior(&idle, 4, &narrowed);  // not active: out left alone
    EXPECT_EQ(narrowed.pose.dx, 99);
    NarrowPrior(&p, 4, &p);  // onto itself
    EXPECT_EQ(p.pose.dx, 1);
    EXPECT_EQ(p.active, 1u);
}

TEST(PosePriors, Footprint) {
    PosePrior p;
    Pose centre{0, 10, -10};
    // Mode 0: rotation bound, growth, move.
    SetPosePrior(&centre, 0, 2, 3, 0, 0, &p);
    Rect16 r{0, 0, 9, 9};
    PriorFootprint(&p, 4, &r);
    EXPECT_EQ(r.x0, 0 - 3 + 10);
    EXPECT_EQ(r.y0, 0 - 4 - 10);
    EXPECT_EQ(r.x1, 9 + 3 + 10);
    EXPECT_EQ(r.y1, 9 + 4 - 10);
    // Mode 1 with a negative angle tolerance: moved only.
    SetPosePrior(&centre, -1, 2, 3, 0, 1, &p);
    r = Rect16{0, 0, 9, 9};
    PriorFootprint(&p, 4, &r);
    EXPECT_EQ(r.x0, 10);
    EXPECT_EQ(r.y1, -1);
    // Mode 1, box: the union over a = 0, 4, 8 of the rotated copies, grown.
    SetPosePrior(&centre, 8, 2, 3, 0, 1, &p);
    r = Rect16{-5, -5, 5, 5};
    PriorFootprint(&p, 4, &r);
    Rect16 expect{-5, -5, 5, 5};
    for (int a = 0; a <= 8; a += 4) {
        Rect16 c{-5, -5, 5, 5};
        RotateRectBounds(static_cast<int16_t>(a), &c);
        GrowRect(3, 4, &c);
        UnionRect(&c, &expect);
    }
    OffsetRectXY(10, -10, &expect);
    EXPECT_EQ(r.x0, expect.x0);
    EXPECT_EQ(r.y0, expect.y0);
    EXPECT_EQ(r.x1, expect.x1);
    EXPECT_EQ(r.y1, expect.y1);
    // Elliptic: at a = tol.angle the section is 0, so the growth there is 1.
    SetPosePrior(&centre, 4, 6, 6, 1, 1, &p);
    r = Rect16{0, 0, 0, 0};
    PriorFootprint(&p, 4, &r);
    EXPECT_EQ(r.x1, 0 + 7 + 10);  // a = 0 grows by 6 + 1
    // A step of 0 does not loop: the unrotated copy alone.
    r = Rect16{0, 0, 0, 0};
    PriorFootprint(&p, 0, &r);
    EXPECT_EQ(r.x1, 17);
}

}  // namespace
