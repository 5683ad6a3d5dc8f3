// Both gain controls in a loop with the synthetic finger: the sensor's
// response to the programmed step and levels, the frame's histogram back
// into the control, at light, normal and heavy pressure.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "gain_control.h"
#include "platform/sensor_finger.h"

namespace sensor = platform::sensor;

namespace {

struct PressureCase {
    const char* name;
    double pressure;
    double signal;  // the finger's raw signal strength
};

const PressureCase kPressures[] = {{"Light", 0.5, 0.35}, {"Normal", 1.0, 0.6}, {"Heavy", 1.6, 1.0}};

// Family A: analog step s scales the signal by 1.6^s; the 4-bit pixel spans
// the range from the low to the high reference level (0 to 127 full scale).
sensor::Contact ReferenceContact(const AgcState& s, const PressureCase& p, int frame) {
    sensor::Contact c;
    c.pressure = p.pressure;
    c.noise = 0.4;
    c.noiseSeed = static_cast<uint32_t>(frame + 1);
    double span = s.highLevel - s.lowLevel;
    double scale = 127.0 * p.signal * std::pow(1.6, s.step);
    c.gain = scale / span;
    c.offset = -s.lowLevel / span;
    return c;
}

class ReferenceLoop : public ::testing::TestWithParam<PressureCase> {};

TEST_P(ReferenceLoop, LevelsUsableWithinTenFrames) {
    const PressureCase& p = GetParam();
    sensor::FingerTexture t(17);
    AgcState s{};
    ResetAgcState(&s);
    int usableAt = -1;
    for (int frame = 0; frame < 10 && usableAt < 0; frame++) {
        std::vector<uint8_t> f = sensor::FamilyAFrame(t, ReferenceContact(s, p, frame), 0, 2.0 * frame);
        for (int i = 0; i < 16; i++) {
            int count = (f[1538 + 2 * i] | f[1539 + 2 * i] << 7) >> 3;
            s.histogram[i] = static_cast<signed char>(count > 127 ? 127 : count);
        }
        if (StepAgcState(&s) == 1) usableAt = frame;
    }
    ASSERT_GE(usableAt, 0);
    if (p.pressure < 1) {
        EXPECT_GT(s.step, 0);  // a light finger needs analog gain
    }
    EXPECT_GT(s.highLevel, s.lowLevel);
    EXPECT_GE(s.highLevel, 64);
}

INSTANTIATE_TEST_SUITE_P(Pressures, ReferenceLoop, ::testing::ValuesIn(kPressures),
                         [](const ::testing::TestParamInfo<PressureCase>& i) { return std::string(i.param.name); });

// Family B: step s scales the signal by the product of the step factors
// over 128 (step 3 is the reference).
double StepGain(int step) {
    double g = 1;
    for (int i = 4; i <= step; i++) g *= GainStepFactors[i] / 128.0;
    for (int i = step + 1; i <= 3; i++) g /= GainStepFactors[i] / 128.0;
    return g;
}

class ContrastLoop : public ::testing::TestWithParam<PressureCase> {};

TEST_P(ContrastLoop, GainSettledWithinTenFrames) {
    const PressureCase& p = GetParam();
    sensor::FingerTexture t(18);
    ContrastGainState s{};
    ResetContrastGain(&s);
    int settledAt = -1;
    for (int frame = 0; frame < 10 && settledAt < 0; frame++) {
        sensor::Contact c;
        c.pressure = p.pressure;
        c.gain = p.signal * StepGain(s.step) * 0.5;
        c.noise = 0.4;
        c.noiseSeed = static_cast<uint32_t>(frame + 1);
        std::vector<uint8_t> f = sensor::FamilyBFrame(t, c, 0, 3.0 * frame);
        for (int i = 0; i < 16; i++) s.histogram[i] = f[514 + i];
        ComputeContrastGain(&s);
        if (s.settled) settledAt = frame;
    }
    ASSERT_GE(settledAt, 0);
    if (p.pressure < 1) {
        EXPECT_GT(s.step, 3);
    }
    EXPECT_LE(s.histogram[15], 25);
    EXPECT_GT(s.gain, 0);
}

INSTANTIATE_TEST_SUITE_P(Pressures, ContrastLoop, ::testing::ValuesIn(kPressures),
                         [](const ::testing::TestParamInfo<PressureCase>& i) { return std::string(i.param.name); });

}  // namespace
