// Gain controls against hand-computed histograms.
#include <gtest/gtest.h>

#include <string>

#include "gain_control.h"

namespace {

TEST(ContrastGainTable, EntriesRoundHalfUp) {
    const std::pair<int, int> entries[] = {{0, 255}, {1, 255}, {3, 255}, {4, 240}, {7, 137}, {9, 107},
                                           {11, 87}, {19, 51}, {112, 9}, {113, 8}, {127, 8}};
    for (auto [n, v] : entries) EXPECT_EQ(ContrastGainTable[n], v) << "entry " << n;
}

// A factor is in 128ths, so 256 doubles the signal. Steps 4 and 5 give 312 / 128 = 2.44 and 279 /
// 128 = 2.18. The index is the step being entered on the way up and the step being left on the way
// down.
TEST(GainStepFactors, OnlySteps4And5Differ) {
    for (int i = 0; i < 14; i++) EXPECT_EQ(GainStepFactors[i], i == 4 ? 312u : i == 5 ? 279u : 256u);
}

// Each of the 16 bins spans 8 positions, so positions run from 0 to 128. The low position counts
// pixels upwards from bin 0 until the target is reached, the high one downwards from bin 15.
struct PercentileCase {
    const char* name;
    int bins[16];
    int target;
    int low, high;
};

// A target reached inside a bin is placed by share, rounded up to a whole position. In
// UnevenEighths 10 of 13 pixels are 10 x 8 / 13 = 6.15 positions, so 7: 120 + 7 = 127 from below
// and 128 - 7 = 121 from above. If the bins never reach the target the answers are the outer ends,
// 0 and 128.
const PercentileCase kPercentiles[] = {
    {"TopAndBottomBins", {26, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 38}, 38, 18, 120},
    {"Uniform", {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8}, 26, 26, 102},
    {"UnevenEighths", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 13}, 10, 127, 121},
    {"Empty", {0}, 38, 0, 128},
    {"TotalBelowTarget", {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, 26, 0, 128},
};

class Percentile : public ::testing::TestWithParam<PercentileCase> {};

TEST_P(Percentile, Positions) {
    const PercentileCase& c = GetParam();
    EXPECT_EQ(LowPosition(c.bins, c.target), c.low);
    EXPECT_EQ(HighPosition(c.bins, c.target), c.high);
}

INSTANTIATE_TEST_SUITE_P(Table, Percentile, ::testing::ValuesIn(kPercentiles),
                         [](const ::testing::TestParamInfo<PercentileCase>& i) { return std::string(i.param.name); });

// The reset must come first, because it also writes the phase, step and levels that the arguments
// then replace; the target counts stay at their reset values. Bins not listed stay zero. Entries
// are signed chars, so a count above 127 would turn negative.
AgcState Agc(AgcPhase phase, int step, int high, int low, std::initializer_list<int> bins) {
    AgcState s{};
    ResetAgcState(&s);
    s.state = phase;
    s.step = static_cast<signed char>(step);
    s.highLevel = static_cast<signed char>(high);
    s.lowLevel = static_cast<signed char>(low);
    int i = 0;
    for (int b : bins) s.histogram[i++] = static_cast<signed char>(b);
    return s;
}

// The options are set before the reset to show that it leaves them alone.
TEST(ReferenceGain, ResetValues) {
    AgcState s{};
    s.options = 9;
    EXPECT_EQ(ResetAgcState(&s), -1);
    EXPECT_EQ(s.state, AgcPhase::CoarseStep);
    EXPECT_EQ(s.identification[0], 6);
    EXPECT_EQ(s.highLevel, 112);
    EXPECT_EQ(s.lowLevel, 32);
    EXPECT_EQ(s.highCount, 38);
    EXPECT_EQ(s.lowCount, 26);
    EXPECT_EQ(s.maxStep, 3);
    EXPECT_EQ(s.options, 9);
}

struct AgcCase {
    const char* name;
    AgcState in;
    int result;
    AgcPhase phase;
    int step, high, low;
};

// In the tracking notes d is how far an end bin is from its target, bin 15 against 38 and bin 0
// against 26, and 80 is the span 112 - 32. TrackLowUp: 26 - 10 = 16 gives a step of 80 >> 3 = 10,
// so the low level rises to 42. The two tracking phases take turns, except when nearly all pixels
// are in bin 0: then phase and levels stay put. EvaluateFullRange starts with both levels at 0 so
// that the expected 112 and 32 must have been written by the step.
std::vector<AgcCase> AgcCases() {
    return {
        // All pixels low: three raises, at max step, on to evaluate.
        {"CoarseDark", Agc(AgcPhase::CoarseStep, 0, 112, 32, {100}), 0, AgcPhase::Evaluate, 3, 112, 32},
        {"CoarseTopBin4", Agc(AgcPhase::CoarseStep, 0, 112, 32, {0, 0, 0, 0, 20}), 0, AgcPhase::Evaluate, 1, 112, 32},
        {"CoarseBright", Agc(AgcPhase::CoarseStep, 0, 112, 32, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 10, 10, 10}),
         0, AgcPhase::Evaluate, 0, 112, 32},
        // P = 120, Q = 8.
        {"EvaluateFullRange", Agc(AgcPhase::Evaluate, 3, 0, 0, {26, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 38}),
         1, AgcPhase::TrackHigh, 3, 112, 32},
        // Top bin 1: doublings 2, 4, 8, stopped at max step.
        {"EvaluateDoublings", Agc(AgcPhase::Evaluate, 1, 112, 32, {0, 50}), 0, AgcPhase::Evaluate, 3, 112, 32},
        {"TrackHighNoFinger", Agc(AgcPhase::TrackHigh, 2, 90, 40, {120}), 1, AgcPhase::TrackHigh, 2, 90, 40},
        {"TrackLowNoFinger", Agc(AgcPhase::TrackLow, 2, 90, 40, {120}), 1, AgcPhase::TrackLow, 2, 90, 40},
        // d 32: step max(80 >> 2, 4) = 20 -> 120, so one step down and 60.
        {"TrackHighCeiling", Agc(AgcPhase::TrackHigh, 2, 112, 32, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 70}),
         1, AgcPhase::TrackLow, 1, 60, 32},
        // d 8: step max(80 >> 4, 1) = 5.
        {"TrackHighDown", Agc(AgcPhase::TrackHigh, 2, 112, 32, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 30}),
         1, AgcPhase::TrackLow, 2, 107, 32},
        // 50 - 4 = 46 < 48: one step up and double.
        {"TrackHighFloor", Agc(AgcPhase::TrackHigh, 0, 50, 32, {0}), 1, AgcPhase::TrackLow, 1, 92, 32},
        // d 14: step max(80 >> 3, 2) = 10, not below 32.
        {"TrackLowDown", Agc(AgcPhase::TrackLow, 2, 112, 32, {40}), 1, AgcPhase::TrackHigh, 2, 112, 32},
        {"TrackLowUp", Agc(AgcPhase::TrackLow, 2, 112, 32, {10}), 1, AgcPhase::TrackHigh, 2, 112, 42},
    };
}

class ReferenceGainPhase : public ::testing::TestWithParam<AgcCase> {};

// The case is copied because the step changes the state in place; one call is made per case, so
// each row checks a single transition.
TEST_P(ReferenceGainPhase, Step) {
    AgcCase c = GetParam();
    EXPECT_EQ(StepAgcState(&c.in), c.result);
    EXPECT_EQ(c.in.state, c.phase);
    EXPECT_EQ(c.in.step, c.step);
    EXPECT_EQ(c.in.highLevel, c.high);
    EXPECT_EQ(c.in.lowLevel, c.low);
}

INSTANTIATE_TEST_SUITE_P(Table, ReferenceGainPhase, ::testing::ValuesIn(AgcCases()),
                         [](const ::testing::TestParamInfo<AgcCase>& i) { return std::string(i.param.name); });

// Reset first, then override, as the reset writes these same four fields. The bins are bytes here,
// so counts up to 255 fit.
ContrastGainState Contrast(int step, int settled, int offset, int gain, std::initializer_list<int> bins) {
    ContrastGainState s{};
    ResetContrastGain(&s);
    s.step = static_cast<BYTE>(step);
    s.settled = static_cast<BYTE>(settled);
    s.offset = static_cast<BYTE>(offset);
    s.gain = static_cast<BYTE>(gain);
    int i = 0;
    for (int b : bins) s.histogram[i++] = static_cast<BYTE>(b);
    return s;
}

TEST(ContrastGain, ResetValues) {
    ContrastGainState s{};
    ResetContrastGain(&s);
    EXPECT_EQ(s.identification[0], 14);
    EXPECT_EQ(s.step, 3);
    EXPECT_EQ(s.gain, 8);
    EXPECT_EQ(s.offset, 0);
    EXPECT_EQ(s.settled, 0);
}

// Going up multiplies the offset and divides the gain by the factor; going down does the reverse.
// Both truncate, so a round trip loses one: 41 x 312 / 128 = 99.9 gives 99, and 243 x 128 / 312 =
// 99.7 gives 99. An offset of 200 would become 487 and is held at 255.
TEST(ContrastGain, StepsScaleOffsetAndGainOnlyWhenSettled) {
    ContrastGainState s = Contrast(3, 1, 100, 100, {});
    EXPECT_EQ(StepGainUp(&s), 1);
    EXPECT_EQ(s.step, 4);
    EXPECT_EQ(s.offset, 243);  // 100 x 312 / 128
    EXPECT_EQ(s.gain, 41);     // 100 x 128 / 312
    EXPECT_EQ(StepGainDown(&s), 1);
    EXPECT_EQ(s.step, 3);
    EXPECT_EQ(s.gain, 99);
    EXPECT_EQ(s.offset, 99);
    ContrastGainState u = Contrast(4, 0, 100, 100, {});
    EXPECT_EQ(StepGainDown(&u), 1);
    EXPECT_EQ(u.offset, 100);
    EXPECT_EQ(u.gain, 100);
    ContrastGainState saturate = Contrast(3, 1, 200, 200, {});
    StepGainUp(&saturate);
    EXPECT_EQ(saturate.offset, 255);
}

TEST(ContrastGain, LimitsAtSteps0And13) {
    ContrastGainState top = Contrast(13, 1, 10, 10, {});
    EXPECT_EQ(StepGainUp(&top), 0);
    EXPECT_EQ(top.step, 13);
    ContrastGainState bottom = Contrast(0, 1, 10, 10, {});
    EXPECT_EQ(StepGainDown(&bottom), 0);
    EXPECT_EQ(bottom.step, 0);
}

struct ContrastCase {
    const char* name;
    ContrastGainState in;
    int step, settled, offset, gain;
};

// Q is the low position for 26 pixels and P the high one for 38. The offset is 2 x Q and the gain
// is the table entry at P - Q. Uniform: three bins hold 24 and two more positions give Q = 26;
// from the top four bins hold 32 and six more positions give P = 90. In Dark the entry at 33 - 4 =
// 29 is 33, and the step up has not scaled it, since the state was not yet settled.
std::vector<ContrastCase> ContrastCases() {
    return {
        // Q 26, P 90: offset 52, gain 960 / 64 = 15; enough in the top half.
        {"Uniform", Contrast(3, 0, 0, 8, {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8}), 3, 1, 52, 15},
        // Bin 15 over 25: one step down, nothing else.
        {"Bright", Contrast(3, 0, 0, 8, {88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40}), 2, 0, 6, 8},
        {"BrightAtStep0", Contrast(0, 0, 0, 8, {88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40}), 0, 1, 6, 8},
        // Nothing counts: Q 0 and P 128 must not index past the table;
        // three steps up, not settled.
        {"Empty", Contrast(3, 0, 0, 8, {}), 6, 0, 0, 8},
        // Dark: Q 4, P 33; bins 8-15 hold 10, 4-7 add 30: one step up, then settled.
        {"Dark", Contrast(3, 0, 0, 8, {60, 20, 0, 0, 10, 10, 5, 5, 5, 5, 0, 0, 0, 0, 0, 0}), 4, 1, 8, 33},
    };
}

class ContrastGainEvaluation : public ::testing::TestWithParam<ContrastCase> {};

TEST_P(ContrastGainEvaluation, Outputs) {
    ContrastCase c = GetParam();
    ComputeContrastGain(&c.in);
    EXPECT_EQ(c.in.step, c.step);
    EXPECT_EQ(c.in.settled, c.settled);
    EXPECT_EQ(c.in.offset, c.offset);
    EXPECT_EQ(c.in.gain, c.gain);
}

INSTANTIATE_TEST_SUITE_P(Table, ContrastGainEvaluation, ::testing::ValuesIn(ContrastCases()),
                         [](const ::testing::TestParamInfo<ContrastCase>& i) { return std::string(i.param.name); });

}  // namespace
