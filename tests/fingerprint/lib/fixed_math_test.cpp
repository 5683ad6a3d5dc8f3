// Integer math: the case tables of rounding, roots, logarithms, angles and
// weights, and the rules checked over whole ranges where they are cheap.
#include <gtest/gtest.h>

#include <cmath>

#include "fixed_math.h"
#include "fixed_tables.h"

using namespace ridgemx;

namespace {

// One row of a case table. Tests of one-argument functions read only a and expected, and leave b
// at 0.
struct Case2 {
    int a, b, expected;
};

TEST(Rounding, RoundDivShiftAndAngles) {
    // Ties go up for a positive divisor: 1/2 gives 1, -1/2 gives 0 and -3/2 gives -1. Truncating
    // or rounding away from zero would fail the negative rows.
    const Case2 roundDiv[] = {{-1, 2, 0}, {1, 2, 1}, {-5, 3, -2}, {3, 2, 2}, {-3, 2, -1}, {7, 7, 1}, {0, 5, 0},
                              {-7, 2, -3}, {5, 3, 2}};
    for (const Case2& c : roundDiv) EXPECT_EQ(RoundDiv(c.a, c.b), c.expected) << c.a << "/" << c.b;
    // A negative divisor gets the formula literally: (v - (d-1)/2)/d for v < 0,
    // (v + d/2)/d for v >= 0.
    EXPECT_EQ(RoundDiv(-1470, -420), (-1470 + 210) / -420);
    // d/2 is -210, so the numerator shrinks to 1260 and the exact -3.5 becomes -3. With a negative
    // divisor the rounding term pulls toward zero.
    EXPECT_EQ(RoundDiv(1470, -420), (1470 - 210) / -420);
    EXPECT_EQ(RoundShift7(64), 1);
    EXPECT_EQ(RoundShift7(63), 0);
    // The negative pair tells a floor from a truncation: (-65 + 64) / 128 must come out as -1,
    // where truncation would give 0.
    EXPECT_EQ(RoundShift7(-64), 0);
    EXPECT_EQ(RoundShift7(-65), -1);
    // A full turn is 512 and the result lies in -255..256, so the half turn has one form: -256
    // becomes 256. 1000 loses two turns and gives -24.
    const Case2 angles[] = {{256, 0, 256}, {-256, 0, 256}, {300, 0, -212}, {-255, 0, -255}, {512, 0, 0},
                            {-513, 0, -1}, {257, 0, -255}, {1000, 0, -24}};
    for (const Case2& c : angles) EXPECT_EQ(NormaliseAngle(c.a), c.expected) << c.a;
}

TEST(Roots, CaseTable) {
    // The root is capped at 511, first reached at 511 * 511 = 261121, and a negative input gives
    // 0.
    const Case2 sqrt16[] = {{65535, 0, 255}, {65536, 0, 256}, {300000, 0, 511}, {261121, 0, 511},
                            {261120, 0, 510}, {0, 0, 0}, {-4, 0, 0}, {24, 0, 4}, {25, 0, 5}};
    for (const Case2& c : sqrt16) EXPECT_EQ(IntSqrt16(c.a), c.expected) << c.a;
    // Unlike IntSqrt16 this root goes past 511, and a negative input gives 300, not 0.
    const Case2 sqrt32[] = {{1000000, 0, 1000}, {-5, 0, 300}, {4000000, 0, 2000}, {-1, 0, 300},
                            {261121, 0, 511}, {0, 0, 0}, {2250000, 0, 1500}};
    for (const Case2& c : sqrt32) EXPECT_EQ(IntSqrt(c.a), c.expected) << c.a;
    EXPECT_EQ(RootOfSum(1, 50), 10);
    EXPECT_EQ(RootOfSum(50, 1), 10);
    EXPECT_EQ(RootOfSum(1, 0), 1);
    EXPECT_EQ(RootOfSum(9, 16), 5);
    EXPECT_EQ(Magnitude(3, 4), 5);
    EXPECT_EQ(Magnitude(-30000, -30000), IntSqrt(1800000000));
    EXPECT_EQ(Magnitude16(600, 0), 511);
    const Case2 logs[] = {{1, 0, 0}, {2, 0, 1}, {3, 0, 1}, {4, 0, 2}, {32767, 0, 14}, {0, 0, 0}};
    for (const Case2& c : logs) EXPECT_EQ(FloorLog2(c.a), c.expected) << c.a;
}

TEST(Roots, IntSqrt16IsTheFloorRootEverywhere) {
    for (int v = 0; v < 300000; v++) {
        int r = static_cast<int>(std::floor(std::sqrt(static_cast<double>(v))));
        // From 512 * 512 = 262144 on, the true root passes 511, so the end of the range checks the
        // cap.
        ASSERT_EQ(IntSqrt16(v), r > 511 ? 511 : r) << v;
    }
}

TEST(Angles, CaseTable) {
    const Case2 sines[] = {{0, 0, 0}, {128, 0, 128}, {256, 0, 0}, {384, 0, -128}, {-128, 0, -128}, {257, 0, -2},
                           {64, 0, 91}, {-256, 0, 0}, {-64, 0, -91}};
    for (const Case2& c : sines) EXPECT_EQ(SinQ(static_cast<int16_t>(c.a)), c.expected) << c.a;
    EXPECT_EQ(CosQ(0), 128);
    EXPECT_EQ(CosQ(128), 0);
    EXPECT_EQ(CosQ(256), -128);
    // Results count up from 0 through the turn, unlike NormaliseAngle's signed range. -1 over 200
    // is about -0.4 of a unit and must read 0, not 512; (0, 0) also reads 0.
    const Case2 atans[] = {{0, 5, 0}, {5, 0, 128}, {0, -5, 256}, {-5, 0, 384}, {3, 3, 64}, {-1, 200, 0},
                           {0, 0, 0}, {-3, -3, 320}, {3, -3, 192}, {-3, 3, 448}};
    for (const Case2& c : atans)
        EXPECT_EQ(Atan2Q(static_cast<int16_t>(c.a), static_cast<int16_t>(c.b)), c.expected) << c.a << "," << c.b;
}

TEST(Angles, SinCosQAgreesWithTheTableReadings) {
    for (int a = 0; a <= 256; a++) {
        int32_t s = 0, c = 0;
        SinCosQ(static_cast<int16_t>(a), &s, &c);
        if (a <= 128) {
            EXPECT_EQ(s, kQuarterSine[a]) << a;
            EXPECT_EQ(c, kQuarterSine[128 - a]) << a;
        } else {
            // Past the quarter turn the table is read mirrored: a = 200 takes its sine from entry
            // 56 and its cosine, negated, from entry 72.
            EXPECT_EQ(s, kQuarterSine[256 - a]) << a;
            EXPECT_EQ(c, -kQuarterSine[a - 128]) << a;
        }
    }
    // The sine follows 128 sin over the whole domain.
    for (int a = -256; a <= 1024; a++)
        EXPECT_NEAR(SinQ(static_cast<int16_t>(a)), 128 * std::sin(a * 3.14159265358979 / 256), 0.51) << a;
}

TEST(Angles, AsinSquaredQ) {
    const Case2 cases[] = {{0, 0, 0}, {2, 0, 0}, {3, 0, 1}, {5777, 0, 51}, {5809, 0, 51}, {5810, 0, 52},
                           {7396, 0, 60}, {9000, 0, 63}};
    for (const Case2& c : cases) EXPECT_EQ(AsinSquaredQ(c.a), c.expected) << c.a;
    for (int x = 3; x < 8000; x++) {
        int k = AsinSquaredQ(x);
        // The result is the last index whose entry is strictly below x, hence 5809 still gives 51
        // and 5810 gives 52. Index 63 has no successor to compare with.
        ASSERT_LT(kSquaredSine[k], x) << x;
        if (k < 63) {
            ASSERT_GE(kSquaredSine[k + 1], x) << x;
        }
    }
}

TEST(Logarithms, LogRatioCaseTable) {
    // The scale is 35 times the natural logarithm, so 2 to 1 gives 24. A zero on either side gives
    // the limit, -255 or 255, instead of a division by zero.
    const Case2 cases[] = {{10, 10, 0}, {1, 1024, -243}, {2048, 1, 249}, {0, 5, -255}, {5, 0, 255},
                           {1024, 1, 243}, {2, 1, 24}, {1, 2, -24}};
    for (const Case2& c : cases) EXPECT_EQ(LogRatio(c.a, c.b), c.expected) << c.a << "," << c.b;
    for (int a = 1; a <= 2000; a += 7) {
        for (int b = 1; b <= 2000; b += 13) {
            double want = 35 * std::log(static_cast<double>(a) / b);
            // The first fine segments interpolate a steep curve.
            if (std::fabs(want) < 240) {
                ASSERT_NEAR(LogRatio(a, b), want, std::fabs(want) < 200 ? 1.5 : 4.0) << a << "," << b;
            }
        }
    }
    EXPECT_EQ(LogRatio(2000000000, 2000000000), 0);
    EXPECT_EQ(LogRatio(2000000000, 1), 255);
}

TEST(Logarithms, FindFirstAtMostAndExpRatio) {
    EXPECT_EQ(FindFirstAtMost(kFineLog, 200, 32), 4);
    // -1 reports that none of the 32 entries is small enough.
    EXPECT_EQ(FindFirstAtMost(kFineLog, 100, 32), -1);
    Ratio16 r{0, 0};
    ExpRatio(0, 5, &r);
    EXPECT_EQ(r.den, 1024);
    EXPECT_NEAR(r.num, 1024, 24);
    for (int a = 0; a <= 400; a += 3) {
        ExpRatio(a, 100, &r);
        EXPECT_NEAR(r.num, 1024 * std::exp(-a / 100.0), 24) << a;
    }
    ExpRatio(8, 1, &r);  // 35 * 8 = 280: past the first fine entry
    EXPECT_EQ(r.num, 0);
    // A ratio beyond 16 bits reads exp(-a/b) as 0 instead of wrapping.
    ExpRatio(1000, 1, &r);
    EXPECT_EQ(r.num, 0);
    // 35 * 1900 = 66500 exceeds even an unsigned 16-bit value, while the 35000 of the case before
    // exceeds only a signed one.
    ExpRatio(1900, 1, &r);
    EXPECT_EQ(r.num, 0);
}

TEST(Weights, GaussWeight) {
    int16_t den = 0, num = 0;
    GaussWeight(40, 0, &den, &num);
    EXPECT_EQ(num, 256);
    EXPECT_EQ(den, 256);
    // The index is 40 times the second argument over the first, here 40 * 36 / 10. A vanished
    // weight is returned as 0 over 1, so the denominator stays nonzero.
    GaussWeight(10, 36, &den, &num);  // index 144
    EXPECT_EQ(num, 0);
    EXPECT_EQ(den, 1);
    // A zero first argument cannot divide, and takes the zero weight as well.
    GaussWeight(0, 7, &den, &num);  // index 159
    EXPECT_EQ(num, 0);
    EXPECT_EQ(den, 1);
    GaussWeight(40, 40, &den, &num);  // index (6400 + 80) / 160 = 40: about exp(-1/2)
    // Adding 119, half of 239 rounded down, makes the scaling to 256 round to nearest.
    EXPECT_EQ(num, (kGaussTable[40] * 256 + 119) / 239);
    EXPECT_NEAR(num / 256.0, std::exp(-0.5), 0.01);
    GaussWeight(1, 2000000000, &den, &num);  // kept inside the table
    EXPECT_EQ(num, 0);
}

}  // namespace
