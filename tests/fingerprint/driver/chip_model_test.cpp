// The sensor chip model's replies over the command lines, SSP and the DMA
// ring, and the driver's gain controls and motion estimation run against
// the finger the model images: the test plays the chip family's part of
// the driver (its register sequences and reply handling) and checks the
// outcome against the model's ground truth.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "capture_fixture.h"
#include "gain_control.h"
#include "navigation.h"
#include "platform/clock.h"
#include "platform/sensor_chip_model.h"
#include "sensor_chip.h"
#include "swipe_select.h"
#include "swipe_view.h"

namespace {

using namespace capture_test;
namespace sensor = platform::sensor;

class ChipModel : public CaptureHardware {
public:
    void Send(std::initializer_list<BYTE> bytes) {
        std::vector<BYTE> b(bytes);
        ASSERT_EQ(WriteSensorCommand(&device_, b.data(), static_cast<int>(b.size())), static_cast<int>(b.size()));
    }

protected:
    void SetUp() override {
        CaptureHardware::SetUp();
        StartUp();
        platform::clock::UseVirtualTime();
    }
    void TearDown() override {
        model_.reset();
        CaptureHardware::TearDown();
    }
    sensor::SensorChipModel& Model(char family, const sensor::FingerScenario& s = {}) {
        sensor::ChipModelConfig config;
        config.family = family;
        config.id9D = family == 'A' ? 10 : 11;
        config.id9F = family == 'A' ? 0x00 : 0x11;
        config.port = PortIndex();
        model_.reset();
        model_ = std::make_unique<sensor::SensorChipModel>(config);
        model_->SetScenario(s);
        page_ = 0;
        return *model_;
    }
    void Read(WORD bytesPerBlock, DWORD blocks) {
        ASSERT_NE(StartDmaCapture(&device_, bytesPerBlock, blocks), nullptr);
        page_ = 0;
    }
    // The next page the DMA fills, in steps of virtual time; null when none
    // comes within `limitUs`.
    const BYTE* NextPage(uint64_t limitUs = 20000) {
        for (uint64_t t = 0; t <= limitUs; t += 50) {
            if (WaitForSingleObject(device_.dmaEvent, 0) == WAIT_OBJECT_0) {
                InterruptDone(TheSensorBoard().dmaSysIntr);
                const BYTE* p = hw_.captureMemory + (page_ % 2) * hw_.pageSize + 16;
                page_++;
                return p;
            }
            model_->Advance(50);
        }
        return nullptr;
    }
    std::unique_ptr<sensor::SensorChipModel> model_;
    int page_ = 0;
};

bool WellFormedDump(const BYTE* d) {
    for (int k = 0; k < 63; k++)
        if (d[2 * k] != 0x80 + k) return false;
    return true;
}

int Bits(unsigned v) { return __builtin_popcount(v); }

// ---- Family A ----

// chip 5's detection sequence at level L; the reply is 20 bytes, pad 4.
void DetectA(ChipModel* t, BYTE level) {
    t->Send({0x80, 0x01, 0x80, 0x04, 0x82, 0x00, 0x83, 0x00, 0x88, 0x02, 0x8C, 0x00, 0x8D, 0x20, 0x8E, 0x13,
             0x91, 0x44, 0x92, 0x34, 0x95, level, 0x96, level, 0x97, 0x18, 0xA1, 0x70, 0xA2, 0x12, 0xA7, 0x00,
             0xAB, 0x00, 0xAC, 0x01, 0xAD, 0x1A, 0xB0, 0x04, 0xBE, 0x03, 0x81, 0x04});
}

int ActivityBits(const BYTE* r) {
    int n = 0;
    for (int k = 0; k < 8; k += 2) n += Bits(r[k + 1] | r[k + 2] << 8);
    return n;
}

TEST_P(ChipModel, DetectionShowsNoiseBelowTheQuietLevelAndAFinger) {
    struct Case {
        bool finger;
        BYTE level;
        int quiet;
        int low, high;  // activity bits
    };
    const Case cases[] = {{false, 22, 22, 0, 0}, {false, 22, 23, 1, 1}, {false, 25, 23, 0, 0}, {true, 22, 22, 3, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "finger " << c.finger << " level " << int(c.level));
        sensor::FingerScenario s;
        s.contactAt = c.finger ? 0 : 1000;
        sensor::SensorChipModel& m = Model('A', s);
        m.SetQuietLevel(c.quiet);
        Read(24, 1);
        DetectA(this, c.level);
        const BYTE* r = NextPage();
        ASSERT_NE(r, nullptr);
        EXPECT_GE(ActivityBits(r), c.low);
        EXPECT_LE(ActivityBits(r), c.high);
        ASSERT_EQ(m.Truth().size(), 1u);
        EXPECT_EQ(m.Truth()[0].kind, 'D');
    }
}

struct AgcProgram {
    BYTE s, c0, c1;
    WORD length;
};

AgcProgram Shape(int result, bool narrow) {
    if (result <= 0) return {0x23, 0x10, 0x1F, 159};
    return narrow ? AgcProgram{0x22, 0x08, 0x27, 1193} : AgcProgram{0x22, 0x00, 0x2F, 1705};
}

BYTE StepCode(int g) { return static_cast<BYTE>(g <= 3 ? g : (g - 3) * 16 + 3); }

// chip 5: the full capture sequence, or only its tail.
void ProgramA(ChipModel* t, const AgcState& a, const AgcProgram& p, BYTE pad, bool full) {
    if (full)
        t->Send({0x80, 0x01, 0x80, 0x04, 0x82, 0x00, 0x83, 0x00, 0x88, 0x02, 0x8C, 0x7C, 0x8D, 0x44, 0x9B, 0x00,
                 0x9C, 0x00, 0x9D, 0x00, 0x9E, 0x00, 0x9F, 0x00, 0xA2, 0x12, 0xA7, 0x00, 0xAB, 0x00, 0xBE, 0x03});
    t->Send({0x98, p.s, 0x95, p.c0, 0x96, p.c1, 0xB0, pad, 0x8E, StepCode(a.step),
             0x91, static_cast<BYTE>(a.highLevel), 0x92, static_cast<BYTE>(a.lowLevel), 0x81, 0x04});
}

// The histogram block's bins as the driver takes them (>> 3, at most 127).
void TakeHistogram(const BYTE* block, AgcState* a) {
    for (int i = 0; i < 16; i++) {
        int count = (block[1 + 2 * i] | block[2 + 2 * i] << 7) >> 3;
        a->histogram[i] = static_cast<signed char>(count > 127 ? 127 : count);
    }
}

int HistogramTotal(const BYTE* block) {
    int n = 0;
    for (int i = 0; i < 16; i++) n += block[1 + 2 * i] | block[2 + 2 * i] << 7;
    return n;
}

// The three shapes: lengths, markers, the whole array's histogram, the line
// groups and a frame time within the late-frame limit, or beyond it when the
// fault asks.
TEST_P(ChipModel, CaptureRepliesHaveTheirShapes) {
    struct Case {
        const char* name;
        int result;
        bool narrow, late;
    };
    const Case cases[] = {{"histogram", 0, false, false}, {"narrow", 1, true, false}, {"full", 1, false, false},
                          {"late", 1, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sensor::SensorChipModel& m = Model('A');
        if (c.late) m.SetLateFrames(1);
        AgcState a{};
        ResetAgcState(&a);
        AgcProgram p = Shape(c.result, c.narrow);
        BYTE pad = static_cast<BYTE>((8 - (p.length % 8)) % 8);
        Read(static_cast<WORD>(p.length + pad), 1);
        ProgramA(this, a, p, pad, true);
        const BYTE* r = NextPage();
        ASSERT_NE(r, nullptr);
        const BYTE* trailer = r + p.length - 168;
        const BYTE* dump = r + p.length - 126;
        EXPECT_TRUE(WellFormedDump(dump));
        EXPECT_EQ(dump[0x95 * 2 - 0x100 + 1], p.c0);
        EXPECT_EQ(dump[0x96 * 2 - 0x100 + 1], p.c1);
        if (p.length == 159) {
            EXPECT_EQ(HistogramTotal(r), 3072);
        } else {
            EXPECT_EQ(r[0], 0xE0);
            EXPECT_EQ(HistogramTotal(trailer), 3072);
            EXPECT_EQ(trailer[33], 0xDF);
        }
        int start = dump[0x3A * 2 + 1] << 7 | dump[0x3B * 2 + 1];
        int end = dump[0x3C * 2 + 1] << 7 | dump[0x3D * 2 + 1];
        int limit = (std::min<int>(p.c1, 47) - std::min<int>(p.c0, 47) + 1) * 8;
        EXPECT_EQ(((end - start) & 0x3FFF) > limit, c.late);
        EXPECT_EQ(m.Truth().back().kind, p.length == 159 ? 'H' : 'F');
        StartDmaCapture(&device_, 0, 1);
    }
}

// The narrow read is lines 32 to 159 of the full one, for a finger that
// stays put; a lifted finger leaves a still frame (bin 0 above 100).
TEST_P(ChipModel, NarrowReadIsTheMiddleOfTheFullOneAndLiftOffIsStill) {
    sensor::FingerScenario f;
    f.liftAt = 2;
    Model('A', f);
    AgcState a{};
    ResetAgcState(&a);
    a.step = 0;  // levels that span the finger's signal
    a.highLevel = 80;
    a.lowLevel = 38;
    std::vector<BYTE> full, narrow, lifted;
    for (auto [p, out] : {std::pair{Shape(1, false), &full}, std::pair{Shape(1, true), &narrow},
                          std::pair{Shape(1, false), &lifted}}) {
        Read(static_cast<WORD>(p.length + 7), 1);
        ProgramA(this, a, p, 7, out == &full);
        const BYTE* r = NextPage();
        ASSERT_NE(r, nullptr);
        out->assign(r, r + p.length);
        StartDmaCapture(&device_, 0, 1);
    }
    ASSERT_EQ(narrow.size(), 1193u);
    EXPECT_TRUE(std::equal(narrow.begin() + 1, narrow.begin() + 1025, full.begin() + 1 + 32 * 8));
    EXPECT_EQ(std::memcmp(narrow.data() + 1025 + 1, full.data() + 1537 + 1, 32), 0);  // the same histogram
    AgcState still = a;
    TakeHistogram(full.data() + 1537, &a);
    TakeHistogram(lifted.data() + 1537, &still);
    EXPECT_LE(a.histogram[0], 100);
    EXPECT_GT(still.histogram[0], 100);
}

struct PressureCase {
    const char* name;
    double pressure, signal;
};

const PressureCase kPressures[] = {{"Light", 0.5, 0.35}, {"Normal", 1.0, 0.6}, {"Heavy", 1.6, 1.0}};

class ChipModelPressure : public ChipModel {
protected:
    // One pressure on each port.
    const PressureCase& Pressure() const { return kPressures[GetParam()]; }
    sensor::FingerScenario Finger() const {
        sensor::FingerScenario s;
        s.pressure = Pressure().pressure;
        s.signal = Pressure().signal;
        s.noise = 0.4;
        s.dy = 2;
        return s;
    }
};

// Family A's reference-level control: each reply's histogram goes into the
// control and its step and levels come back in the next frame's tail, until
// the levels are usable and image frames come.
TEST_P(ChipModelPressure, ReferenceLevelsUsableWithinTenFrames) {
    sensor::SensorChipModel& m = Model('A', Finger());
    AgcState a{};
    ResetAgcState(&a);
    int result = -1, usableAt = -1;
    for (int frame = 0; frame < 10 && usableAt < 0; frame++) {
        AgcProgram p = Shape(result, false);
        BYTE pad = p.length == 159 ? 1 : 7;
        Read(static_cast<WORD>(p.length + pad), 1);
        ProgramA(this, a, p, pad, result < 0);
        const BYTE* r = NextPage();
        ASSERT_NE(r, nullptr) << "frame " << frame;
        TakeHistogram(p.length == 159 ? r : r + 1537, &a);
        result = StepAgcState(&a);
        if (result == 1) usableAt = frame;
    }
    ASSERT_GE(usableAt, 0);
    EXPECT_GT(a.highLevel, a.lowLevel);
    if (Pressure().pressure < 1) {
        EXPECT_GT(a.step, 0);
    }
    // The programmed levels now give an image: a full frame whose pixels use
    // the range, not one level.
    Read(1712, 1);
    ProgramA(this, a, Shape(1, false), 7, false);
    const BYTE* r = NextPage();
    ASSERT_NE(r, nullptr);
    const BYTE* bins = r + 1537;
    int used = 0;
    for (int i = 0; i < 16; i++) used += (bins[1 + 2 * i] | bins[2 + 2 * i] << 7) > 30;
    EXPECT_GE(used, 6);
    EXPECT_EQ(m.Truth().back().gainStep, a.step);
}

// chip 5's navigation start: continuous 256-byte blocks, no pad.
void StartNavigationA(ChipModel* t) {
    t->Send({0x80, 0x01, 0x82, 0x00, 0x83, 0x00, 0x84, 0x40, 0x88, 0x02, 0x8C, 0x00, 0x8D, 0x20, 0x8E, 0x13,
             0x91, 0x44, 0x92, 0x34, 0x95, 0x14, 0x96, 0x1B, 0x97, 0x18, 0xA1, 0x70, 0xA2, 0x10, 0xA7, 0x00,
             0xAB, 0x00, 0xB0, 0x00, 0xBB, 0x24, 0xBC, 0x01, 0xBD, 0x0C, 0xBE, 0x03, 0x80, 0x0C});
}

// The block's three rows of samples as the driver rebuilds them.
bool TakeNavigationBlock(const BYTE* b, NavigationState* s) {
    bool any = false;
    for (int k = 0; k < 96; k++) {
        BYTE sample = static_cast<BYTE>(((b[2 * k + 1] << 4) | (b[2 * k] >> 4)) & 0xFF);
        s->current[k / 32][k % 32] = sample;
        any |= sample != 0;
    }
    return any;
}

class NavigationModel : public ChipModel {
protected:
    void Begin(const sensor::FingerScenario& f) {
        Model('A', f);
        ResetNavigation(&s_);
        std::memcpy(s_.xCurve, MotionCurveTable[kDefaultCurveRow], 20);
        std::memcpy(s_.yCurve, MotionCurveTable[kDefaultCurveRow], 20);
        Read(256, 1);
        StartNavigationA(this);
    }
    bool Block() {
        const BYTE* b = NextPage();
        EXPECT_NE(b, nullptr);
        if (b == nullptr) return false;
        bool any = TakeNavigationBlock(b, &s_);
        EstimateMotion(&s_);
        return any;
    }
    NavigationState s_{};
};

struct Drag {
    const char* name;
    int vx, vy;  // finger motion per sub-frame
    double noise;
};

const Drag kDrags[] = {
    {"Right1", 1, 0, 0}, {"Right3", 3, 0, 0}, {"Left2", -2, 0, 0}, {"Left1", -1, 0, 0},
    {"Down1", 0, 1, 0},  {"Down3", 0, 3, 0},  {"Up2", 0, -2, 0},   {"Up3", 0, -3, 0},
    {"Right2Noisy", 2, 0, 0.6}, {"Down2Noisy", 0, 2, 0.6}, {"Left3Noisy", -3, 0, 0.6}, {"Up1Noisy", 0, -1, 0.6},
};

class NavigationDrag : public NavigationModel {
protected:
    int PortIndex() const override { return GetParam() % 3; }
    const Drag& D() const { return kDrags[GetParam()]; }
};

// Blocks from the model decode to the finger's true motion per sub-frame;
// the pointer steps go the same way.
TEST_P(NavigationDrag, DecodesTheTrueDisplacement) {
    sensor::FingerScenario f;
    f.seed = 21;
    f.dx = D().vx;
    f.dy = D().vy;
    f.noise = D().noise;
    Begin(f);
    int tolerance = D().noise > 0 ? 1 : 0;
    int sumX = 0, sumY = 0;
    for (int block = 0; block < 12; block++) {
        ASSERT_TRUE(Block()) << "block " << block;
        if (block == 0) continue;
        std::vector<sensor::ImageTruth> truth = model_->Truth();
        ASSERT_EQ(truth.size(), 3u * (block + 1));
        double tx = truth.back().x - truth[truth.size() - 2].x, ty = truth.back().y - truth[truth.size() - 2].y;
        EXPECT_NEAR(s_.compare.decodedX, tx, tolerance) << "block " << block;
        EXPECT_NEAR(s_.compare.decodedY, ty, tolerance) << "block " << block;
        // A step may stay 0 while the curves take up a slow start, never
        // against the motion.
        EXPECT_GE(s_.stepX * tx, 0) << "block " << block;
        EXPECT_GE(s_.stepY * ty, 0) << "block " << block;
        if (tx == 0) { EXPECT_EQ(s_.stepX, 0) << "block " << block; }
        if (ty == 0) { EXPECT_EQ(s_.stepY, 0) << "block " << block; }
        sumX += s_.stepX;
        sumY += s_.stepY;
    }
    EXPECT_EQ(sumX > 0, D().vx > 0);
    EXPECT_EQ(sumX < 0, D().vx < 0);
    EXPECT_EQ(sumY > 0, D().vy > 0);
    EXPECT_EQ(sumY < 0, D().vy < 0);
    Send({0x80, 0x01, 0x82, 0x00});
    EXPECT_FALSE(model_->Streaming());
}

INSTANTIATE_TEST_SUITE_P(FourDirections, NavigationDrag, ::testing::Range(0, 12),
                         [](const ::testing::TestParamInfo<int>& i) { return std::string(kDrags[i.param].name); });

// A finger held still gives no motion; once it lifts the blocks are empty
// and give none either.
TEST_P(NavigationModel, AStillFingerAndALiftedOneGiveNoMotion) {
    sensor::FingerScenario f;
    f.seed = 5;
    f.liftAt = 24;  // images: eight blocks with the finger
    Begin(f);
    for (int block = 0; block < 8; block++) {
        ASSERT_TRUE(Block());
        EXPECT_EQ(s_.stepX, 0) << "block " << block;
        EXPECT_EQ(s_.stepY, 0) << "block " << block;
    }
    for (int block = 0; block < 8; block++) {
        EXPECT_FALSE(Block());
        if (block == 0) continue;  // the lift itself is one change
        EXPECT_EQ(s_.stepX, 0) << "block " << block;
        EXPECT_EQ(s_.stepY, 0) << "block " << block;
    }
    EXPECT_FALSE(model_->Truth().back().present);
}

INSTANTIATE_TEST_SUITE_P(Port, NavigationModel, ::testing::Values(0), PortName);

// ---- Family B ----

constexpr size_t kFrameBytes = 665;

BYTE CodeB(int g) { return static_cast<BYTE>(g <= 3 ? g : g <= 5 ? 3 : g - 2); }
BYTE BitsB(int g) { return static_cast<BYTE>(g <= 3 ? 0x20 : g == 4 ? 0x40 : 0x60); }

void StartFramesB(ChipModel* t, const ContrastGainState& g) {
    t->Send({0x80, 0x01, 0x80, 0x12, 0x84, 0x04, 0x85, 0x07, 0x89, 0x64, 0xBE,
             static_cast<BYTE>(CodeB(g.step) | BitsB(g.step)), 0x29, g.offset, 0x2A, g.gain, 0xA2, 0x50, 0x81,
             0x01});
}

int BinSum(const BYTE* bins) { return std::accumulate(bins, bins + 16, 0); }

// The image number (1-based, in the truth) of a family B frame just read:
// the newest frame whose readout start stamp it carries. Stamps repeat
// after 65536 ticks (170 frames), so only frames read promptly are named.
size_t FrameNumberB(const std::vector<sensor::ImageTruth>& truth, const BYTE* frame) {
    const uint16_t stamp = static_cast<uint16_t>(frame[588] << 8 | frame[590]);
    for (size_t i = truth.size(); i-- > 0;)
        if (truth[i].kind == 'F' && truth[i].stamp == stamp) return i + 1;
    return 0;
}

// The frame stream through the contrast gain: frames that ask for it are
// evaluated and the new step, offset and gain are programmed, until the
// gain settles.
TEST_P(ChipModelPressure, ContrastGainSettledWithinTenFrames) {
    sensor::SensorChipModel& m = Model('B', Finger());
    m.SetGainEvery(1);
    ContrastGainState g{};
    ResetContrastGain(&g);
    Read(672, 4);
    StartFramesB(this, g);
    int settledAt = -1, frame = 0;
    while (frame < 10 && settledAt < 0) {
        const BYTE* page = NextPage();
        ASSERT_NE(page, nullptr);
        for (int k = 0; k < 4 && frame < 10 && settledAt < 0; k++, frame++) {
            const BYTE* f = page + 672 * k;
            ASSERT_EQ(f[0], 0xE0);
            ASSERT_EQ(f[513], 0xDE);
            ASSERT_EQ(BinSum(f + 514), 128);
            ASSERT_EQ(f[530], 0xDF);
            ASSERT_TRUE(WellFormedDump(f + 539));
            EXPECT_EQ(f[546] & 0x80, 0x80);
            ASSERT_EQ(f[568] & 0x40, 0x40);
            std::memcpy(g.histogram, f + 514, 16);
            ComputeContrastGain(&g);
            Send({0xBE, static_cast<BYTE>(CodeB(g.step) | BitsB(g.step)), 0x29, g.offset, 0x2A, g.gain, 0xBD, 0x40});
            if (g.settled) settledAt = frame;
        }
    }
    EXPECT_GE(settledAt, 0);
    if (Pressure().pressure < 1) {
        EXPECT_GT(g.step, 3);
    }
    EXPECT_EQ(m.Register(0xBE), CodeB(g.step) | BitsB(g.step));
    // A frame the chip takes at the settled step uses the range: enough
    // bright pixels, few saturated.
    bool seen = false;
    for (int n = 0; n < 3 && !seen; n++) {
        const BYTE* page = NextPage();
        ASSERT_NE(page, nullptr);
        std::vector<sensor::ImageTruth> truth = m.Truth();
        for (int k = 0; k < 4 && !seen; k++) {
            const BYTE* f = page + 672 * k;
            size_t number = FrameNumberB(truth, f);
            ASSERT_GE(number, 1u);
            ASSERT_LE(number, truth.size());
            if (truth[number - 1].gainStep != g.step) continue;
            seen = true;
            int bright = 0;
            for (int i = 8; i < 16; i++) bright += f[514 + i];
            EXPECT_GT(bright, 20);
            EXPECT_LE(f[514 + 15], 25);
        }
    }
    EXPECT_TRUE(seen);
    Send({0x81, 0x00});
    EXPECT_FALSE(m.Streaming());
}

class DigitalStageB : public ChipModelPressure {
protected:
    // The first page of frames of the scenario from its start, with the
    // offset and gain of `g` programmed as the capture starts.
    std::vector<BYTE> FirstFramesB(sensor::SensorChipModel& m, const ContrastGainState& g, const BYTE** page) {
        m.SetScenario(Finger());
        Read(672, 4);
        StartFramesB(this, g);
        *page = NextPage();
        std::vector<BYTE> frames;
        if (*page != nullptr) frames.assign(*page, *page + 672 * 4);
        Send({0x81, 0x00});
        return frames;
    }
};

// The digital stage: the histograms count the samples as they are, the
// pixels are the samples less the offset (0x29) times gain / 128 (0x2A).
// Offset 32 and gain 16 make a pixel q of the plain frame 2q - 4 or 2q - 3.
TEST_P(DigitalStageB, OffsetAndGainStretchThePixelsNotTheHistogram) {
    sensor::SensorChipModel& m = Model('B');
    m.SetGainEvery(0);
    ContrastGainState plain{};
    ResetContrastGain(&plain);
    ContrastGainState stretched = plain;
    stretched.offset = 32;
    stretched.gain = 16;
    const BYTE* page = nullptr;
    const std::vector<BYTE> a = FirstFramesB(m, plain, &page);
    ASSERT_NE(page, nullptr);
    const std::vector<BYTE> b = FirstFramesB(m, stretched, &page);
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(m.Register(0x29), 32);
    ASSERT_EQ(m.Register(0x2A), 16);
    int low = 0, changed = 0;
    for (int k = 0; k < 4; k++) {
        const BYTE* fa = a.data() + 672 * k;
        const BYTE* fb = b.data() + 672 * k;
        ASSERT_EQ(fa[0], 0xE0);
        ASSERT_EQ(fb[0], 0xE0);
        EXPECT_TRUE(std::equal(fa + 514, fa + 530, fb + 514)) << "frame " << k;
        for (int i = 1; i < 513; i++) {
            for (int shift : {0, 4}) {
                const int q = (fa[i] >> shift) & 15, p = (fb[i] >> shift) & 15;
                const int lo = std::clamp(2 * q - 4, 0, 15), hi = std::clamp(2 * q - 3, 0, 15);
                ASSERT_TRUE(p == lo || p == hi) << "frame " << k << " byte " << i << ": " << q << " -> " << p;
                low += p == 0;
                changed += p != q;
            }
        }
    }
    // Dark samples fall below the offset.
    EXPECT_GT(low, 0);
    EXPECT_GT(changed, 0);
}

INSTANTIATE_TEST_SUITE_P(Pressures, ChipModelPressure, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return std::string(kPressures[i.param].name); });
INSTANTIATE_TEST_SUITE_P(Pressures, DigitalStageB, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return std::string(kPressures[i.param].name); });

// The self-test frame passes every check the start-up makes of it.
TEST_P(ChipModel, SelfTestFrameIsWellFormed) {
    Model('B');
    Read(672, 1);
    Send({0x80, 0x01, 0x80, 0x12, 0x85, 0x07, 0xA8, 0x10, 0x81, 0x04});
    const BYTE* f = NextPage();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f[0], 0xE0);
    EXPECT_EQ(f[1], 0x4A);
    EXPECT_EQ(f[129], 0x4A);  // the 128-byte pattern four times
    EXPECT_EQ(f[512], 0x5A);
    EXPECT_EQ(f[513], 0xDE);
    EXPECT_EQ(BinSum(f + 514), 128);
    EXPECT_EQ(f[530], 0xDF);
    const BYTE eight[] = {0x61, 0x12, 0x25, 0x22, 0x21, 0x61, 0x25, 0x12};
    EXPECT_EQ(std::memcmp(f + 531, eight, 8), 0);
    EXPECT_TRUE(WellFormedDump(f + 539));
    EXPECT_EQ(f[598], 11);
    EXPECT_EQ(f[602], 0x11);
    // 0xA8 still holds 0x10, but the next trigger has not been told: a
    // short reply.
    StartDmaCapture(&device_, 0, 1);
    Read(24, 1);
    Send({0x80, 0x01, 0x80, 0x12, 0x85, 0x05, 0x8E, 0x07, 0xA6, 0xE4, 0xAE, 0x40, 0x81, 0x04});
    const BYTE* r = NextPage();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r[0], 0xDE);
    EXPECT_EQ(r[17], 0x83);
}

// A calibration step reads high exactly when 0xAE is above the step's
// threshold; detection with a finger raises the weighted sum by more than 50.
TEST_P(ChipModel, CalibrationAndDetectionReplies) {
    auto reply = [this](int step, BYTE ae) {
        Read(24, 1);
        Send({0x80, 0x01, 0x80, 0x12, 0x85, 0x05, 0x8E, CodeB(step), 0xA6, static_cast<BYTE>(0x84 | BitsB(step)),
              0xAE, ae, 0xAF, 0x54, 0x81, 0x04});
        const BYTE* r = NextPage();
        std::vector<BYTE> out;
        if (r != nullptr) out.assign(r, r + 19);
        StartDmaCapture(&device_, 0, 1);
        return out;
    };
    sensor::FingerScenario empty;
    empty.contactAt = 1000;
    sensor::SensorChipModel& m = Model('B', empty);
    m.SetCalibrationThresholds({10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 115, 120, 125});
    for (int step : {0, 4, 5, 9, 13}) {
        int t = step == 13 ? 125 : step == 9 ? 100 : step == 5 ? 60 : step == 4 ? 50 : 10;
        for (int ae : {t, t + 1}) {
            std::vector<BYTE> r = reply(step, static_cast<BYTE>(ae));
            ASSERT_EQ(r.size(), 19u);
            EXPECT_EQ(r[0], 0xDE);
            EXPECT_EQ(BinSum(&r[1]), 128);
            EXPECT_EQ(r[17], 0x83);
            EXPECT_EQ(r[1] >= 0x80, ae > t) << "step " << step << " 0xAE " << ae;
        }
    }
    auto weighted = [](const std::vector<BYTE>& r) {
        int s = 0;
        for (int i = 1; i < 16; i++) s += i * r[i + 1];
        return s;
    };
    int baseline = weighted(reply(9, 102));
    sensor::FingerScenario finger;
    Model('B', finger);
    std::vector<BYTE> touched = reply(9, 102);
    EXPECT_GT(weighted(touched) - baseline, 50);
    EXPECT_EQ(touched[18] & 0x80, 0x80);
}

TEST_P(ChipModel, TimingReply) {
    sensor::SensorChipModel& m = Model('B');
    for (uint32_t ticks : {0x3E8u, 0x40u, 0x3E80u}) {
        m.SetTimingTicks(ticks);
        Read(8, 1);
        Send({0x80, 0x01, 0x85, 0x00, 0xB1, 0x29, 0xBE, 0x40, 0x81, 0x20});
        const BYTE* r = NextPage();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r[0], 0x98);
        EXPECT_EQ(r[2], 0x99);
        EXPECT_EQ(r[4], 0x9A);
        EXPECT_EQ(r[6], 0x9B);
        uint32_t t = ((r[5] << 8 | r[7]) - (r[1] << 8 | r[3])) >> 6;
        EXPECT_EQ(t, ticks >> 6);
        StartDmaCapture(&device_, 0, 1);
    }
}

// Three-sample bursts: the last block of a burst says so, and the next
// burst waits for 0x81:01 0x10:80.
TEST_P(ChipModel, NavigationBurstsWaitForTheNextRequest) {
    sensor::SensorChipModel& m = Model('B');
    m.SetBurstBlocks(3);
    Read(160, 1);
    Send({0x80, 0x01, 0x80, 0x20, 0x85, 0x04, 0x8E, 0x07, 0xA6, 0xE4, 0xAE, 0x40, 0x81, 0x01});
    for (int burst = 0; burst < 2; burst++) {
        for (int block = 0; block < 3; block++) {
            const BYTE* b = NextPage();
            ASSERT_NE(b, nullptr) << "burst " << burst << " block " << block;
            for (int k = 0; k < 3; k++) {
                const BYTE* sub = b + 52 * k;
                EXPECT_EQ(sub[0], 0xF0);
                EXPECT_EQ(sub[33], 0xDE);
                EXPECT_EQ(BinSum(sub + 34), 128);
                EXPECT_EQ(sub[50], 0x83);
                EXPECT_EQ(sub[51] & 0x80, 0x80);
                EXPECT_EQ((sub[51] & 0x08) != 0, block == 2 && k == 2);
            }
        }
        EXPECT_EQ(NextPage(5000), nullptr);  // nothing until asked
        Send({0x81, 0x01, 0x10, 0x80});
    }
    EXPECT_EQ(m.Truth().size(), 18u);
}

// The stream's end-of-capture flag, a patched marker, and a reset notice:
// each shows while set and goes when cleared.
TEST_P(ChipModel, FaultsShowInTheReplies) {
    sensor::SensorChipModel& m = Model('B');
    m.SetEndOfCaptureAt(3);
    m.SetReplyByte(665, 513, 0x00);
    ContrastGainState g{};
    ResetContrastGain(&g);
    Read(672, 4);
    StartFramesB(this, g);
    const BYTE* page = NextPage();
    ASSERT_NE(page, nullptr);
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(page[672 * k + 513], 0x00);
        EXPECT_EQ((page[672 * k + 546] & 0x08) != 0, k >= 2) << k;
    }
    Send({0x81, 0x00});
    // Frames a byte short: the second frame of the page starts one early.
    m.SetReplyLength(665, 664);
    Read(672, 4);
    StartFramesB(this, g);
    page = NextPage();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page[0], 0xE0);
    EXPECT_EQ(page[671], 0xE0);
    Send({0x81, 0x00});
    // Cleared, the next stream is sound again.
    m.ClearFaults();
    Read(672, 4);
    StartFramesB(this, g);
    page = NextPage();
    ASSERT_NE(page, nullptr);
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(page[672 * k + 513], 0xDE);
        EXPECT_EQ(page[672 * k + 546] & 0x08, 0);
    }
    Send({0x81, 0x00});
    sensor::SensorChipModel& a = Model('A');
    Read(2, 1);
    a.SendResetNotice();
    const BYTE* r = NextPage();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r[0], 0x9B);
    EXPECT_EQ(r[1] & 0x20, 0x20);
}

// In virtual time the frame stream delivers exactly the bytes due: a frame
// of 672 bytes (pad 7) begins every period, each byte 2 us after the last.
TEST_P(ChipModel, FrameStreamIsPacedByTheClock) {
    sensor::SensorChipModel& m = Model('B');  // 500 bytes per ms, latency 100 us, period 2000 us
    Read(672, 4);
    ContrastGainState g{};
    ResetContrastGain(&g);
    StartFramesB(this, g);
    EXPECT_EQ(m.Advance(99), 0u);
    EXPECT_EQ(m.Advance(11), 5u);
    EXPECT_EQ(m.Advance(1334), 667u);  // the first frame is out at 1444 us
    EXPECT_EQ(m.Advance(100), 0u);
    EXPECT_EQ(m.Advance(556), 0u);     // the second begins at 2100 us
    EXPECT_EQ(m.Advance(10), 5u);
    EXPECT_EQ(m.Truth().size(), 2u);
    EXPECT_EQ(m.Advance(6000), 672u * 3);
    EXPECT_NE(NextPage(0), nullptr);   // four frames fill the page
    Send({0x81, 0x00});  // the frame under way goes too
    EXPECT_EQ(m.PendingBytes(), 0u);
    EXPECT_EQ(m.Advance(4000), 0u);
}

// A stream while the DMA is not reading fills the port's FIFO and the rest
// is lost as an overrun.
TEST_P(ChipModel, BytesWhileTheDmaIsStoppedOverrun) {
    sensor::SensorChipModel& m = Model('B');
    ContrastGainState g{};
    ResetContrastGain(&g);
    StartFramesB(this, g);
    m.Advance(2000);
    EXPECT_EQ(Ssp().FifoLevel(), hw::SspModel::kFifo);
    EXPECT_GT(Ssp().Dropped(), 600u);
    EXPECT_NE(Ssp().Read(0x08, 4) & hw::SspModel::kRor, 0u);
}

// Family B frames carry tick stamps of the chip clock: the readout's start
// and end, a readout share of the period apart; with a share each line is
// imaged where the finger is when it is read. A speed profile moves the
// finger by its own amount in each image.
TEST_P(ChipModel, FramesCarryReadoutStampsAndFollowTheSpeedProfile) {
    // The same swipe twice, taken at once and with half the period for the
    // readout: four frames of each.
    auto take = [&](double share) {
        sensor::FingerScenario f;
        f.y = 0;
        f.dyProfile = {1, 2, 2};
        sensor::SensorChipModel& m = Model('B', f);
        m.SetReadoutShare(share);
        m.SetGainEvery(0);
        ContrastGainState g{};
        ResetContrastGain(&g);
        Read(672, 4);
        StartFramesB(this, g);
        const BYTE* page = NextPage();
        EXPECT_NE(page, nullptr);
        std::vector<BYTE> frames = page != nullptr ? std::vector<BYTE>(page, page + 672 * 4) : std::vector<BYTE>(672 * 4);
        Send({0x81, 0x00});
        return frames;
    };
    const std::vector<BYTE> still = take(0);
    std::vector<sensor::ImageTruth> truth = model_->Truth();
    ASSERT_GE(truth.size(), 4u);
    const double steps[] = {1, 2, 2};
    for (size_t k = 1; k < 4; k++) EXPECT_DOUBLE_EQ(truth[k].y - truth[k - 1].y, steps[k - 1]) << k;
    const std::vector<BYTE> skewed = take(0.5);
    truth = model_->Truth();
    auto stamp = [](const std::vector<BYTE>& v, int k, size_t at) { return v[672 * k + at] << 8 | v[672 * k + at + 2]; };
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(stamp(still, k, 592), stamp(still, k, 588)) << k;
        EXPECT_EQ((stamp(skewed, k, 592) - stamp(skewed, k, 588)) & 0xFFFF, 192) << k;
        EXPECT_EQ(truth[size_t(k)].stamp, stamp(skewed, k, 588)) << k;
    }
    auto pixel = [](const std::vector<BYTE>& v, int k, int line, int col) {
        BYTE b = v[672 * size_t(k) + 1 + 4 * size_t(line) + size_t(col / 2)];
        return col % 2 == 0 ? b & 15 : b >> 4;
    };
    // Frame 2 moves 2 rows in its period: its line 0 is read where the frame
    // taken at once shows it, its line 127 a row further on.
    int lineZero = 0, lastLine = 0, lastLineUnmoved = 0;
    for (int col = 1; col < 8; col++) {
        lineZero += pixel(skewed, 2, 0, col) == pixel(still, 2, 0, col);
        lastLine += pixel(skewed, 2, 127, col) == pixel(still, 2, 127, col - 1);
        lastLineUnmoved += pixel(skewed, 2, 127, col) == pixel(still, 2, 127, col);
    }
    EXPECT_EQ(lineZero, 7);
    EXPECT_EQ(lastLine, 7);
    EXPECT_LT(lastLineUnmoved, 7);
}

// Lift-off clears the finger bit of the frames and the navigation samples;
// the one-sample path streams 52-byte sub-blocks without a burst end.
TEST_P(ChipModel, LiftOffShowsInFramesAndSamples) {
    sensor::FingerScenario f;
    f.liftAt = 2;
    sensor::SensorChipModel& m = Model('B', f);
    ContrastGainState g{};
    ResetContrastGain(&g);
    Read(672, 4);
    StartFramesB(this, g);
    const BYTE* page = NextPage();
    ASSERT_NE(page, nullptr);
    // Tick stamps of the readout: start (0x98-0x99) and end (0x9A-0x9B),
    // equal without a readout share, one frame period (384 ticks) apart.
    auto stamp = [&](int k, size_t at) { return page[672 * k + at] << 8 | page[672 * k + at + 2]; };
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ((page[672 * k + 546] & 0x80) != 0, k < 2) << k;
        EXPECT_EQ(stamp(k, 588), stamp(k, 592)) << k;
        if (k > 0) {
            EXPECT_EQ((stamp(k, 588) - stamp(k - 1, 588)) & 0xFFFF, 384) << k;
        }
    }
    size_t frames = 0;
    for (const sensor::ImageTruth& t : m.Truth()) frames += t.kind == 'F' ? 1 : 0;
    EXPECT_GE(frames, 4u);
    EXPECT_EQ(page[672 * 3 + 514], 128);  // an empty sensor is dark
    Send({0x80, 0x01, 0x82, 0x01, 0x86, 0x00});
    EXPECT_FALSE(m.Streaming());
    StartDmaCapture(&device_, 0, 1);
    Model('B', f);
    Read(56, 1);
    Send({0x80, 0x01, 0x80, 0x10, 0x85, 0x04, 0x8E, 0x07, 0xA6, 0xE4, 0x81, 0x01});
    for (int block = 0; block < 4; block++) {
        const BYTE* b = NextPage();
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b[0], 0xF0);
        EXPECT_EQ(BinSum(b + 34), 128);
        EXPECT_EQ(b[51], block < 2 ? 0x80 : 0x00) << block;
        bool any = false;
        for (int i = 1; i <= 32; i++) any |= b[i] != 0;
        EXPECT_EQ(any, block < 2) << block;
    }
}

struct ModelSwipe {
    const char* name;
    bool familyA;
    double speed;  // columns per frame
    double noise;
};

const ModelSwipe kModelSwipes[] = {
    {"BSlowDown", false, 1, 0}, {"BSlowUp", false, -1, 0}, {"BFastDown", false, 3, 0}, {"BFastUp", false, -3, 0},
    {"BFastUpNoisy", false, -3, 0.5}, {"ASlowDown", true, 1, 0}, {"ASlowUp", true, -1, 0},
    {"AFastDown", true, 6, 0}, {"AFastUp", true, -6, 0}, {"AFastDownNoisy", true, 6, 0.5},
};

// Where a frame carries its image number for the test: dump bytes the
// selector never reads (family B: the values of 0x80 and 0x81).
constexpr size_t kNumberByteA = 1580;
constexpr size_t kNumberByteB = 540;

class SwipeModel : public ChipModel {
protected:
    int PortIndex() const override { return GetParam() % 3; }
    const ModelSwipe& S() const { return kModelSwipes[GetParam()]; }

    // Family B streams; family A is asked for each frame, at levels that
    // span a normal finger's signal.
    void Start() {
        sensor::FingerScenario f;
        f.seed = 32;
        f.y = 0;
        f.dy = S().speed;
        f.noise = S().noise;
        Model(S().familyA ? 'A' : 'B', f).SetGainEvery(0);
        if (S().familyA) {
            ResetAgcState(&agc_);
            agc_.step = 0;
            agc_.highLevel = 80;
            agc_.lowLevel = 38;
            return;
        }
        ContrastGainState g{};
        ResetContrastGain(&g);
        g.step = 4;
        Read(672, 4);
        StartFramesB(this, g);
    }
    // The next frames: one for family A, a page of four for family B.
    std::vector<std::vector<BYTE>> Frames() {
        std::vector<std::vector<BYTE>> out;
        if (S().familyA) {
            Read(1712, 1);
            ProgramA(this, agc_, Shape(1, false), 7, first_);
            first_ = false;
            const BYTE* r = NextPage();
            if (r == nullptr) return out;
            out.emplace_back(r, r + 1705);
            size_t number = model_->Truth().size();
            out.back()[kNumberByteA] = static_cast<BYTE>(number);
            out.back()[kNumberByteA + 1] = static_cast<BYTE>(number >> 8);
            return out;
        }
        const BYTE* page = NextPage();
        if (page == nullptr) return out;
        std::vector<sensor::ImageTruth> truth = model_->Truth();
        for (int k = 0; k < 4; k++) {
            out.emplace_back(page + 672 * k, page + 672 * k + kFrameBytes);
            size_t number = FrameNumberB(truth, page + 672 * k);
            out.back()[kNumberByteB] = static_cast<BYTE>(number);
            out.back()[kNumberByteB + 2] = static_cast<BYTE>(number >> 8);
        }
        return out;
    }
    size_t NumberOf(const BYTE* slot) const {
        if (S().familyA) return slot[kNumberByteA] | static_cast<size_t>(slot[kNumberByteA + 1]) << 8;
        return slot[kNumberByteB] | static_cast<size_t>(slot[kNumberByteB + 2]) << 8;
    }
    AgcState agc_{};
    bool first_ = true;
};

// A finger swiped at a steady speed: the selector keeps frames whose
// measured shift is the finger's true travel since the frame before, learns
// the way, and completes with its record in place and nothing beyond the
// capacity.
TEST_P(SwipeModel, KeepsFramesWithTheirTrueShifts) {
    Start();
    const SwipeGeometry& geometry = S().familyA ? kSwipeFamilyA : kSwipeFamilyB;
    const int capacity = S().familyA ? 57 : 146;
    SwipeView v(geometry, capacity);
    int result = kSwipeGoOn, frames = 0;
    while (result == kSwipeGoOn && frames < 2000) {
        std::vector<std::vector<BYTE>> batch = Frames();
        ASSERT_FALSE(batch.empty()) << "after " << frames << " frames";
        for (size_t k = 0; k < batch.size() && result == kSwipeGoOn; k++, frames++) {
            result = SelectSwipeFrame(geometry, v.Data(), batch[k].data(), 0);
            ASSERT_LE(v.Header()->count, capacity);
        }
    }
    ASSERT_EQ(result, kSwipeComplete) << "after " << frames << " frames";
    if (!S().familyA) Send({0x81, 0x00});
    FrameViewHeader* h = v.Header();
    int kept = h->fingerCount;
    EXPECT_EQ(h->count, kept + geometry.recordSlots);
    EXPECT_GE(kept, capacity - geometry.doneMargin - 1);
    const SwipeState* record = v.RecordAt(kept);
    ASSERT_EQ(record->marker, kSwipeMarker);
    EXPECT_EQ(record->direction, S().speed > 0 ? 1 : -1);
    std::vector<sensor::ImageTruth> truth = model_->Truth();
    size_t previous = NumberOf(v.Slot(0));
    int bad = 0;
    for (int i = 1; i < kept; i++) {
        const BYTE* slot = v.Slot(i);
        size_t number = NumberOf(slot);
        ASSERT_GT(number, previous) << "slot " << i;
        ASSERT_LE(number, truth.size());
        double travel = truth[number - 1].y - truth[previous - 1].y;
        auto column = static_cast<signed char>(slot[geometry.columnShiftByte]);
        auto row = static_cast<signed char>(slot[geometry.rowShiftByte]);
        if (std::fabs(column - travel) > 1 || std::abs(row) > 1) {
            bad++;
            ADD_FAILURE() << "slot " << i << " frame " << number << ": shift (" << int(row) << ", " << int(column)
                          << "), true travel " << travel;
        }
        // Never kept at the search's last column while a frame moves less.
        if (std::fabs(S().speed) < geometry.width - 2 && std::abs(column) >= geometry.width - 2) {
            bad++;
            ADD_FAILURE() << "slot " << i << " frame " << number << " kept at the search's edge: " << int(column);
        }
        previous = number;
    }
    EXPECT_EQ(bad, 0);
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, SwipeModel, ::testing::Range(0, int(std::size(kModelSwipes))),
                         [](const ::testing::TestParamInfo<int>& i) { return std::string(kModelSwipes[i.param].name); });

INSTANTIATE_TEST_SUITE_P(Port, ChipModel, ::testing::Values(0), PortName);

}  // namespace
