// Lookup curves: evaluation by segments with and without clamping, the
// uniform reading, and the built-in logarithm and exponential curves.
#include <gtest/gtest.h>

#include <cmath>

#include "curves.h"
#include "fixed_math.h"
#include "platform/memory.h"

using namespace ridgemx;

namespace {

TEST(Curves, LogCurveCaseTable) {
    size_t live = platform::memory::LiveAllocations();
    LookupCurve c;
    ASSERT_EQ(CreateLogCurve(&c), FQ_OK);
    EXPECT_EQ(c.points.count, 1025);
    EXPECT_EQ(c.step, 35);
    EXPECT_EQ(c.clamp, 1);
    const struct {
        int x, y;
    } cases[] = {{0, 255}, {32, 121}, {512, 24}, {1024, 0}, {2000, 0}, {-5, 255}, {1, 243}, {33, 120}};
    for (const auto& k : cases) EXPECT_EQ(CurveValue(&c, static_cast<int16_t>(k.x)), k.y) << k.x;
    for (int x = 1; x < 1024; x++) {
        ASSERT_EQ(c.points.data[x].first, x);
        ASSERT_NEAR(c.points.data[x].second, 35 * std::log(1024.0 / x), 1.0) << x;
    }
    FreeCurve(&c);
    EXPECT_EQ(c.points.data, nullptr);
    EXPECT_EQ(platform::memory::LiveAllocations(), live);
}

TEST(Curves, SegmentsClampAndExtension) {
    const Pair16 pts[] = {{0, 0}, {10, 100}, {20, 50}};
    LookupCurve held, free;
    ASSERT_EQ(CreateCurve(pts, 3, 1, &held), FQ_OK);
    ASSERT_EQ(CreateCurve(pts, 3, 0, 7, &free), FQ_OK);
    EXPECT_EQ(held.step, 1);
    EXPECT_EQ(free.step, 7);
    const struct {
        int x, held, free;
    } cases[] = {
        {5, 50, 50}, {10, 100, 100}, {15, 75, 75}, {13, 85, 85},
        {25, 50, 25},   // beyond the end: held, or the last segment extended
        {-4, 0, -40},   // before the start: held, or the first segment extended
        {17, 65, 65},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(CurveValue(&held, static_cast<int16_t>(k.x)), k.held) << k.x;
        EXPECT_EQ(CurveValue(&free, static_cast<int16_t>(k.x)), k.free) << k.x;
    }
    // Read as samples at 0, d, 2d: y values 0, 100, 50.
    EXPECT_EQ(CurveValueUniform(&held, 5, 10), 50);
    EXPECT_EQ(CurveValueUniform(&held, 25, 10), 50);
    EXPECT_EQ(CurveValueUniform(&free, 25, 10), 100 + RoundDiv(15 * -50, 10));
    FreeCurve(&held);
    FreeCurve(&free);
}

// A curve whose last point goes back to x = 0 divides by a negative width,
// and the rounding formula is applied to it literally.
TEST(Curves, NegativeSegmentWidthUsesTheFormulaLiterally) {
    const Pair16 pts[] = {{0, 10}, {420, 30}, {0, 0}};
    LookupCurve c;
    ASSERT_EQ(CreateCurve(pts, 3, 0, &c), FQ_OK);
    // x = 500 lies past 420: segment 1, from (420, 30) to (0, 0).
    int32_t num = (500 - 420) * (0 - 30) + 30 * (0 - 420);
    EXPECT_EQ(CurveValue(&c, 500), static_cast<int16_t>(RoundDiv(num, -420)));
    EXPECT_EQ(RoundDiv(num, -420), (num - (-421) / 2) / -420);
    EXPECT_EQ(CurveValue(&c, 500), 35);
    FreeCurve(&c);
}

TEST(Curves, SetCurvePointsReusesOrGrows) {
    size_t live = platform::memory::LiveAllocations();
    const Pair16 two[] = {{0, 1}, {4, 9}};
    const Pair16 four[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}};
    LookupCurve c;
    ASSERT_EQ(CreateCurve(four, 4, 1, &c), FQ_OK);
    Pair16* storage = c.points.data;
    ASSERT_EQ(SetCurvePoints(two, 2, 0, &c), FQ_OK);
    EXPECT_EQ(c.points.data, storage);
    EXPECT_EQ(c.points.count, 2);
    // More points than the array holds: a new array, never a write past it.
    ASSERT_EQ(SetCurvePoints(four, 4, 0, &c), FQ_OK);
    ASSERT_EQ(SetCurvePoints(two, 2, 0, &c), FQ_OK);
    const Pair16 many[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}};
    ASSERT_EQ(SetCurvePoints(many, 6, 1, &c), FQ_OK);
    EXPECT_EQ(c.points.capacity, 6);
    EXPECT_EQ(CurveValue(&c, 9), 5);
    FreeCurve(&c);
    EXPECT_EQ(platform::memory::LiveAllocations(), live);
}

TEST(Curves, ExpCurveSamplesItsRule) {
    LookupCurve c;
    ASSERT_EQ(CreateExpCurve(20, 4, 1, &c), FQ_OK);
    EXPECT_EQ(c.points.count, 21);
    EXPECT_EQ(c.step, 500);
    EXPECT_EQ(c.clamp, 1);
    EXPECT_EQ(c.points.data[0].second, 62);  // floor(250 / 4)
    for (int k = 0; k <= 20; k++) {
        EXPECT_EQ(c.points.data[k].first, k);
        EXPECT_NEAR(c.points.data[k].second, 250.0 / 4 * std::exp(-k / 4.0), 1.0) << k;
    }
    FreeCurve(&c);
    // Past the table's end the samples are 0.
    ASSERT_EQ(CreateExpCurve(40, 1, 1, &c), FQ_OK);
    EXPECT_EQ(c.points.data[40].second, 0);
    FreeCurve(&c);
}

}  // namespace
