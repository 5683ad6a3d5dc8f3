// Motion estimation: both decoders over the whole search grid on the
// synthetic finger, the combination and direction memory, the candidate
// rules, and drags with a known displacement.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "navigation.h"
#include "platform/sensor_finger.h"
#include "sensor_records.h"

namespace sensor = platform::sensor;

namespace {

struct SubFrame {
    BYTE b[32];
};

// The finger at (x, y): byte i bit j shows the finger at (x + i, y + j), so
// moving the finger by -r bytes puts content at higher byte indices.
SubFrame Sample(const sensor::FingerTexture& t, double x, double y, double noise = 0, uint32_t seed = 1) {
    sensor::Contact c;
    c.noise = noise;
    c.noiseSeed = seed;
    SubFrame s;
    sensor::NavigationSubFrame(t, c, x, y, s.b);
    return s;
}

struct Grid {
    int dr, dc;
};

class DecoderGrid : public ::testing::TestWithParam<Grid> {};

// Content moved by (dr, dc): B[i + dr] bit (j + dc) = A[i] bit j.
TEST_P(DecoderGrid, BothDecodersFindTheShift) {
    auto [dr, dc] = GetParam();
    int wrong = 0;
    for (uint32_t seed = 1; seed <= 4; seed++) {
        sensor::FingerTexture t(seed);
        // Windows where the ridges curve; where they run straight along a
        // diagonal no decoder of this size can tell the shifts apart.
        double x = 77 + 13 * seed, y = 31 + 7 * seed;
        SubFrame a = Sample(t, x, y), b = Sample(t, x - dr, y - dc);
        int r1, c1, r2, c2;
        DecodeBytes(a.b, b.b, &r1, &c1, &r2, &c2);
        int n1, m1, n2, m2;
        DecodeNibbles(a.b, b.b, &n1, &m1, &n2, &m2);
        MotionComparison m{};
        m.first = a.b;
        m.second = b.b;
        m.firstEnable = m.secondEnable = 1;
        m.changeThreshold = 25;
        DecodeMotion(&m);
        if (r1 != -dr || c1 != dc || n1 != -dr || m1 != dc || m.decodedX != dr || m.decodedY != dc) {
            wrong++;
            ADD_FAILURE() << "seed " << seed << ": bytes (" << r1 << "," << c1 << ") nibbles (" << n1 << "," << m1
                          << ") decoded (" << int(m.decodedX) << "," << int(m.decodedY) << ")";
        }
    }
    EXPECT_EQ(wrong, 0);
}

std::vector<Grid> AllShifts() {
    std::vector<Grid> g;
    for (int dr = -4; dr <= 4; dr++)
        for (int dc = -4; dc <= 4; dc++) g.push_back({dr, dc});
    return g;
}

std::string GridName(const ::testing::TestParamInfo<Grid>& i) {
    auto part = [](int v) { return (v < 0 ? "m" : "p") + std::to_string(v < 0 ? -v : v); };
    return "r" + part(i.param.dr) + "_c" + part(i.param.dc);
}

INSTANTIATE_TEST_SUITE_P(PlusMinus4, DecoderGrid, ::testing::ValuesIn(AllShifts()), GridName);

TEST(Decoders, NextByteIndexDecodesToPlusOneX) {
    BYTE a[32], b[32] = {};
    for (int i = 0; i < 32; i++) a[i] = static_cast<BYTE>(i * 37 + (i * i) * 11 + 5);
    for (int i = 0; i < 31; i++) b[i + 1] = a[i];
    MotionComparison m{};
    m.first = a;
    m.second = b;
    m.firstEnable = m.secondEnable = 1;
    DecodeMotion(&m);
    EXPECT_EQ(m.decodedX, 1);
    EXPECT_EQ(m.decodedY, 0);
    EXPECT_EQ(m.xDirection, -1);
}

TEST(Decoders, EmptySubFramesGiveTheSentinels) {
    BYTE zero[32] = {};
    int r, c, r2, c2;
    DecodeBytes(zero, zero, &r, &c, &r2, &c2);
    EXPECT_EQ(r, 5);
    EXPECT_EQ(c, 5);
    DecodeNibbles(zero, zero, &r, &c, &r2, &c2);
    EXPECT_EQ(r, -5);
    EXPECT_EQ(c, -5);
    MotionComparison m{};
    m.first = m.second = zero;
    DecodeMotion(&m);
    EXPECT_EQ(m.decodedX, 0);
    EXPECT_EQ(m.decodedY, 0);
}

TEST(Decoders, AReversalShowsOnlyOnItsSecondBlock) {
    sensor::FingerTexture t(7);
    SubFrame a = Sample(t, 50, 30), b = Sample(t, 52, 30);  // decoded x -2
    MotionComparison m{};
    m.first = a.b;
    m.second = b.b;
    m.firstEnable = m.secondEnable = 1;
    m.xDirection = -1;  // the last block moved +x
    DecodeMotion(&m);
    EXPECT_EQ(m.decodedX, 0);
    EXPECT_EQ(m.xDirection, 0);
    DecodeMotion(&m);
    EXPECT_EQ(m.decodedX, -2);
    EXPECT_EQ(m.xDirection, 1);
}

TEST(Decoders, ChangeThreshold) {
    BYTE a[32] = {}, b[32] = {};
    for (int i = 0; i < 25; i++) b[i] = 1;  // 25 bits differ
    MotionComparison m{};
    m.first = a;
    m.second = b;
    m.firstEnable = m.secondEnable = 1;
    m.changeThreshold = 25;
    EXPECT_EQ(SubFramesDiffer(&m), 0);
    b[25] = 1;
    EXPECT_EQ(SubFramesDiffer(&m), 1);
    m.changeThreshold = 0;  // means 32
    EXPECT_EQ(SubFramesDiffer(&m), 0);
    for (int i = 26; i < 32; i++) b[i] = 1;
    b[0] = 3;  // 33
    EXPECT_EQ(SubFramesDiffer(&m), 1);
    m.secondEnable = 0;
    EXPECT_EQ(SubFramesDiffer(&m), 0);
}

TEST(Decoders, CountRowBitsCopiesAndCountsBits2To5OfBytes2To27) {
    BYTE src[32], dst[32] = {};
    std::memset(src, 0xFF, sizeof(src));
    EXPECT_EQ(CountRowBits(src, dst), 26 * 4);
    EXPECT_EQ(std::memcmp(src, dst, 32), 0);
    src[2] = 0xC3;  // none of bits 2-5
    src[0] = 0x00;
    EXPECT_EQ(CountRowBits(src, dst), 25 * 4);
}

// Bytes that repeat under no shift; Shifted moves them to higher indices.
SubFrame Scrambled() {
    SubFrame s;
    for (int i = 0; i < 32; i++) s.b[i] = static_cast<BYTE>(i * 37 + (i * i) * 11 + 5);
    return s;
}

SubFrame Shifted(const SubFrame& a, int n) {
    SubFrame s{};
    for (int i = 0; i + n < 32; i++) s.b[i + n] = a.b[i];
    return s;
}

class Estimator : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(&s_, 0, sizeof(s_));
        ResetNavigation(&s_);
        std::memcpy(s_.xCurve, MotionCurveTable[kDefaultCurveRow], 20);
        std::memcpy(s_.yCurve, MotionCurveTable[kDefaultCurveRow], 20);
    }
    void Block(const SubFrame& a, const SubFrame& b, const SubFrame& c) {
        std::memcpy(s_.current[0], a.b, 32);
        std::memcpy(s_.current[1], b.b, 32);
        std::memcpy(s_.current[2], c.b, 32);
        EstimateMotion(&s_);
    }
    NavigationState s_;
    sensor::FingerTexture t_{11};
};

TEST_F(Estimator, FirstBlockOnlyFillsTheHistory) {
    SubFrame a = Sample(t_, 40, 40), b = Sample(t_, 37, 40);
    Block(a, b, b);
    EXPECT_EQ(s_.stepX, 0);
    EXPECT_EQ(s_.blocks, 1u);
    EXPECT_EQ(s_.writeIndex, 1u);
    EXPECT_EQ(s_.previousIndex, 0u);
    EXPECT_EQ(std::memcmp(s_.history[0], b.b, 32), 0);
}

// Candidate 3 with a displacement of 1 is not accepted, but its steps stay
// when nothing else changed; its row is 2 while the last accepted candidate
// was not 3.
TEST_F(Estimator, SmallCandidate3KeepsItsSteps) {
    SubFrame a = Scrambled(), b = Shifted(a, 1);
    Block(a, a, a);
    Block(a, b, b);
    EXPECT_EQ(s_.compare.decodedX, 1);
    EXPECT_EQ(s_.stepX, 4);  // default row, group 2, displacement 1
    EXPECT_EQ(s_.lastCandidate, 0u);
}

TEST_F(Estimator, Candidate3AfterItselfUsesItsOwnRow) {
    SubFrame a = Scrambled(), b = Shifted(a, 3);
    Block(a, a, a);
    s_.lastCandidate = 3;
    Block(a, b, b);
    EXPECT_EQ(s_.compare.decodedX, 3);
    EXPECT_EQ(s_.stepX, 48);
    EXPECT_EQ(s_.lastCandidate, 3u);
}

TEST_F(Estimator, Candidate0OnlyEveryFourthBlock) {
    SubFrame a = Scrambled(), b = Shifted(a, 2);
    // History: blocks end with a, a, a, b; then blocks whose own sub-frames
    // never change: only candidate 0 (history 4 back against the last) can see
    // the motion, and only when the block count is a multiple of 4.
    Block(a, a, a);
    Block(a, a, a);
    Block(a, a, a);
    Block(b, b, b);  // candidate 1 sees a -> b here
    EXPECT_EQ(s_.lastCandidate, 1u);
    EXPECT_EQ(s_.compare.decodedX, 2);
    Block(b, b, b);  // blocks 4: history[write] = a against b
    EXPECT_EQ(s_.lastCandidate, 0u);
    EXPECT_EQ(s_.stepX, 1);  // group 0
    Block(b, b, b);  // blocks 5: history[write] = a, but candidate 0 is not tried
    EXPECT_EQ(s_.stepX, 0);
}

struct Drag {
    const char* name;
    int vx, vy;  // finger motion per sub-frame, in pixels
    double noise;
};

class DragTruth : public ::testing::TestWithParam<Drag> {};

// A finger moving (vx, vy) per sub-frame decodes to that displacement in
// every block after the first.
TEST_P(DragTruth, DecodesTheTrueDisplacement) {
    const Drag& d = GetParam();
    NavigationState s{};
    ResetNavigation(&s);
    std::memcpy(s.xCurve, MotionCurveTable[kDefaultCurveRow], 20);
    std::memcpy(s.yCurve, MotionCurveTable[kDefaultCurveRow], 20);
    sensor::FingerTexture t(21);
    double x = 100, y = 60;
    int tolerance = d.noise > 0 ? 1 : 0;
    uint32_t seed = 1;
    for (int block = 0; block < 12; block++) {
        for (int k = 0; k < 3; k++) {
            SubFrame f = Sample(t, x, y, d.noise, seed++);
            std::memcpy(s.current[k], f.b, 32);
            x -= d.vx;  // content moves +v when the sampled window moves -v
            y -= d.vy;
        }
        EstimateMotion(&s);
        if (block == 0) continue;
        EXPECT_NEAR(s.compare.decodedX, d.vx, tolerance) << "block " << block;
        EXPECT_NEAR(s.compare.decodedY, d.vy, tolerance) << "block " << block;
        EXPECT_EQ(s.stepX == 0, d.vx == 0) << "block " << block;
        if (d.vx != 0) { EXPECT_EQ(s.stepX > 0, d.vx > 0); }
        if (d.vy != 0) { EXPECT_EQ(s.stepY > 0, d.vy > 0); }
    }
}

const Drag kDrags[] = {
    {"Right1", 1, 0, 0}, {"Right3", 3, 0, 0}, {"Left2", -2, 0, 0},  {"Left3", -3, 0, 0},
    {"Down1", 0, 1, 0},  {"Down3", 0, 3, 0},  {"Up2", 0, -2, 0},    {"Up3", 0, -3, 0},
    {"Right2Noisy", 2, 0, 0.6}, {"Up2Noisy", 0, -2, 0.6},
};

INSTANTIATE_TEST_SUITE_P(FourDirections, DragTruth, ::testing::ValuesIn(kDrags),
                         [](const ::testing::TestParamInfo<Drag>& i) { return std::string(i.param.name); });

TEST(EstimatorStill, AHeldFingerAndALiftedOneGiveNoMotion) {
    NavigationState s{};
    ResetNavigation(&s);
    std::memcpy(s.xCurve, MotionCurveTable[kDefaultCurveRow], 20);
    std::memcpy(s.yCurve, MotionCurveTable[kDefaultCurveRow], 20);
    sensor::FingerTexture t(5);
    SubFrame still = Sample(t, 70, 20);
    for (int block = 0; block < 8; block++) {
        for (auto& f : s.current) std::memcpy(f, still.b, 32);
        EstimateMotion(&s);
        EXPECT_EQ(s.stepX, 0);
        EXPECT_EQ(s.stepY, 0);
    }
    for (int block = 0; block < 8; block++) {
        std::memset(s.current, 0, sizeof(s.current));
        EstimateMotion(&s);
        if (block == 0) continue;  // the lift itself is one change
        EXPECT_EQ(s.stepX, 0);
        EXPECT_EQ(s.stepY, 0);
    }
}

}  // namespace
