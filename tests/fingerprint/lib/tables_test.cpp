// The constant tables: each entry that follows a rule is checked against it
// (floating point is fine here), the binding lists as printed, and the two
// logarithm tables against each other.
#include <gtest/gtest.h>

#include <cmath>

#include "fixed_tables.h"

using namespace ridgemx;

namespace {

// Spelled out here because standard C++ does not guarantee M_PI in cmath.
const double kPi = 3.14159265358979323846;

// Rounds to the nearest integer with halves going up, so 128 x sin(64 pi / 256) = 90.51 becomes
// 91.
int Nearest(double v) { return static_cast<int>(std::floor(v + 0.5)); }

TEST(Tables, QuarterSineAndOctantFollowTheirRules) {
    // The bound is inclusive because both tables hold 129 entries. The sine's last entry is a
    // quarter turn. The arc tangent uses 256 units for half a turn, so a slope of 1 gives 45
    // degrees = 64 units.
    for (int k = 0; k <= 128; k++) {
        EXPECT_EQ(kQuarterSine[k], Nearest(128 * std::sin(k * kPi / 256))) << k;
        EXPECT_EQ(kOctantAtan[k], Nearest(std::atan(k / 128.0) * 256 / kPi)) << k;
    }
    EXPECT_EQ(kOctantAtan[128], 64);
    EXPECT_EQ(kQuarterSine[128], 128);
}

TEST(Tables, LogarithmsFollowTheirRules) {
    // The logarithm's argument would divide by zero at index 0, so that entry has no rule and is
    // pinned to 255. At q = 1 the rule gives 35 x ln 1024 = 242.6, stored as 243.
    EXPECT_EQ(kFineLog[0], 255);
    for (int q = 1; q <= 32; q++) EXPECT_EQ(kFineLog[q], Nearest(35 * std::log(1024.0 / q))) << q;
    EXPECT_EQ(kCoarseLog[0], 255);
    // The rule is checked up to 149 only. At 150 it would give 18.7, rounded to 19, while the list
    // in the next test has 18, so later entries are compared with that list.
    for (int i = 1; i <= 149; i++) EXPECT_EQ(kCoarseLog[i], Nearest(35 * std::log(256.0 / i))) << i;
    // Where they overlap the two tables agree: fine q = coarse q/4.
    for (int q = 0; q <= 32; q += 4) EXPECT_EQ(kFineLog[q], kCoarseLog[q / 4]) << q;
}

TEST(Tables, BindingListsAsPrinted) {
    const int fine[33] = {255, 243, 218, 204, 194, 186, 180, 174, 170, 166, 162, 159, 156, 153, 150, 148, 146,
                          143, 141, 140, 138, 136, 134, 133, 131, 130, 129, 127, 126, 125, 124, 122, 121};
    for (int q = 0; q <= 32; q++) EXPECT_EQ(kFineLog[q], fine[q]) << q;
    const int coarseTail[107] = {18, 18, 18, 18, 17, 17, 17, 17, 16, 16, 16, 16, 16, 15, 15, 15, 15, 15, 14, 14, 14,
                                 14, 14, 13, 13, 13, 13, 13, 12, 12, 12, 12, 12, 11, 11, 11, 11, 11, 10, 10, 10, 10,
                                 10, 10, 9,  9,  9,  9,  9,  8,  8,  8,  8,  8,  8,  7,  7,  7,  7,  7,  7,  6,  6,
                                 6,  6,  6,  6,  5,  5,  5,  5,  5,  5,  5,  4,  4,  4,  4,  4,  4,  3,  3,  3,  3,
                                 3,  3,  3,  2,  2,  2,  2,  2,  2,  2,  1,  1,  1,  1,  1,  1,  1,  0,  0,  0,  0,
                                 0,  0};
    for (int i = 150; i <= 256; i++) EXPECT_EQ(kCoarseLog[i], coarseTail[i - 150]) << i;
    const int squared[64] = {0,    2,    10,   22,   39,   62,   89,   120,  157,  199,  245,  296,  352,
                             413,  478,  548,  623,  702,  786,  874,  966,  1063, 1164, 1270, 1379, 1493,
                             1611, 1732, 1858, 1987, 2120, 2257, 2397, 2541, 2688, 2839, 2992, 3149, 3309,
                             3472, 3637, 3806, 3977, 4150, 4326, 4505, 4685, 4868, 5053, 5239, 5427, 5617,
                             5809, 6002, 6196, 6392, 6588, 6786, 6984, 7183, 7383, 7583, 7784, 7985};
    // No rule for this table is checked here, so the literal list is its one test.
    for (int k = 0; k < 64; k++) EXPECT_EQ(kSquaredSine[k], squared[k]) << k;
    const int gaussHead[20] = {239, 239, 239, 239, 238, 238, 237, 236, 235, 233,
                               232, 230, 229, 227, 225, 223, 221, 219, 216, 214};
    for (int i = 0; i < 20; i++) EXPECT_EQ(kGaussTable[i], gaussHead[i]) << i;
}

TEST(Tables, ExponentialAndGaussianFollowTheirRules) {
    for (int i = 0; i < 160; i++) {
        EXPECT_EQ(kExpTable[i], Nearest(250 * std::exp(-7.0 * i / 160))) << i;
        EXPECT_EQ(kGaussTable[i], Nearest(239.38 * std::exp(-1.0 * i * i / 3200))) << i;
    }
    // The ends fix where rounding reaches zero: entry 142 is 250 x exp(-6.2125) = 0.501, rounded
    // to 1, and entry 143 is 0.48, rounded to 0. The Gaussian crosses in the same way between 140
    // (0.52) and 141 (0.48).
    EXPECT_EQ(kExpTable[0], 250);
    EXPECT_EQ(kExpTable[142], 1);
    for (int i = 143; i < 160; i++) EXPECT_EQ(kExpTable[i], 0) << i;
    EXPECT_EQ(kGaussTable[140], 1);
    for (int i = 141; i < 160; i++) EXPECT_EQ(kGaussTable[i], 0) << i;
}

}  // namespace
