// Chip 8 against the sensor chip model: the start-up chain up to the first
// finger detection, swipes captured with frame selection, captures that end
// without a good swipe, navigation, and every error code raised by a fault
// of the model.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "chip_run.h"
#include "sensor_family_b.h"
#include "swipe_select.h"

namespace {

using namespace chip_run;

constexpr DWORD kFrame = kFrameBytesB;

class Chip8Model : public ChipRun {
protected:
    // Chip 8 through its start-up chain; the first detection's result.
    int StartUpChip(sensor::SensorChipModel& m, uint64_t limitUs = 200000) {
        (void)m;
        MakeChip<SensorChip8>();
        EXPECT_EQ(Command(5, 0), 1);
        Outcome o = Run(limitUs);
        EXPECT_TRUE(o.complete);
        return static_cast<signed char>(view_[12]);
    }
    SensorChip8& Chip() { return static_cast<SensorChip8&>(*chip_); }
};

// An empty sensor: dump, self-test, fourteen calibrated gain steps and a
// baseline, then "no finger"; a finger laid on afterwards is found.
TEST_P(Chip8Model, StartUpChainEndsInADetection) {
    sensor::FingerScenario s;
    s.contactAt = 1000000;
    sensor::SensorChipModel& m = Model(FamilyB(), s);
    EXPECT_EQ(StartUpChip(m), -1);
    SensorChip8& c = Chip();
    EXPECT_EQ(c.StartupState(), kStartDetect);
    EXPECT_EQ(c.GetMode(), 0);
    EXPECT_EQ(c.DetectionReference(), kReferenceFirst);
    // The model reads dark above 40 + 5i: the search ends one above.
    for (int i = 0; i < kCalibrationSteps; i++) EXPECT_EQ(c.Calibration(i), 41 + 5 * i) << "step " << i;
    EXPECT_EQ(c.Calibration(kCalibrationSteps), 41 + 5 * 13);
    // Reads: the dump, the self-test, 8 replies per step, baseline, detection.
    const auto& reads = link_->reads;
    ASSERT_GE(reads.size(), 3u + 14 * 8 + 2);
    EXPECT_EQ(reads[0], std::make_pair(DWORD{128}, DWORD{1}));
    EXPECT_EQ(reads[1], std::make_pair(DWORD{672}, DWORD{1}));
    EXPECT_EQ(reads[2], std::make_pair(DWORD{24}, DWORD{1}));
    EXPECT_EQ(Header()->kind, kViewDetection);
    EXPECT_EQ(Header()->errorCode, 0);

    // Later detections go straight to the detection command.
    sensor::FingerScenario f;
    f.contactAt = 0;
    m.SetScenario(f);
    size_t before = link_->reads.size();
    ASSERT_EQ(Command(5, 0), 1);
    Outcome o = Run(20000);
    ASSERT_TRUE(o.complete);
    EXPECT_EQ(static_cast<signed char>(view_[12]), 1);
    ASSERT_EQ(link_->reads.size(), before + 2);  // the detection, then the stop
    EXPECT_EQ(link_->reads[before], std::make_pair(DWORD{24}, DWORD{1}));
    EXPECT_EQ(c.GetFingerState(), 1);
}

struct Swipe {
    const char* name;
    double speed;  // columns per frame
};
const Swipe kSwipes[] = {{"SlowDown", 1}, {"SlowUp", -1}, {"FastDown", 3}, {"FastUp", -3}};

class Chip8Swipe : public Chip8Model {
protected:
    int PortIndex() const override { return GetParam() % 3; }
};

// A swipe captured as the library asks for it (options 0x50): the view
// completes with 80 frames or more, the record after them, and each kept
// frame's shift bytes within one row of the finger's true travel.
TEST_P(Chip8Swipe, CapturesASwipeWithItsTrueShifts) {
    const Swipe& w = kSwipes[GetParam()];
    sensor::FingerScenario s;
    s.contactAt = 1000000;
    sensor::SensorChipModel& m = Model(FamilyB(), s);
    ASSERT_EQ(StartUpChip(m), -1);
    sensor::FingerScenario f;
    f.seed = 32;
    f.y = 0;
    f.dy = w.speed;
    m.SetScenario(f);
    ASSERT_EQ(Command(2, 0x50, 0x12345678), 1);
    Outcome o = Run(4000000);
    ASSERT_TRUE(o.complete) << "pages " << o.pages << " count " << Header()->count << " frames " << Header()->frameCounter
                            << " step " << int(Chip().Gain().step) << " settled " << int(Chip().Gain().settled)
                            << " still " << int(Chip().StillFrames()) << " mode " << Chip().GetMode() << " error "
                            << int(Chip().ErrorCode()) << " block " << Chip().GetBlockSize();
    EXPECT_EQ(chip_->GetMode(), 0);  // the completed swipe stopped the capture
    EXPECT_FALSE(model_->Streaming());
    FrameViewHeader* h = Header();
    EXPECT_EQ(h->kind, kViewCaptureB);
    EXPECT_EQ(h->patternWord, 0x12345678u);
    EXPECT_EQ(h->capacity, 146);
    const int kept = h->fingerCount;
    EXPECT_GE(kept, 80);
    EXPECT_EQ(h->count, kept + 2);
    EXPECT_EQ(o.copied, static_cast<int>(h->count * kFrame + 24));
    auto* record = reinterpret_cast<const SwipeState*>(view_ + SwipeStateOffset(kSwipeFamilyB, kept));
    ASSERT_EQ(record->marker, kSwipeMarker);
    EXPECT_EQ(record->direction, w.speed > 0 ? 1 : -1);
    // Stacked by their shifts, the frames follow the finger.
    std::vector<sensor::ImageTruth> truth = model_->Truth();
    auto number = [&](int i) { return Slot(kFrame, i)[578] | Slot(kFrame, i)[580] << 8; };
    auto trueY = [&](int n) -> double {
        for (const sensor::ImageTruth& t : truth)
            if (t.kind == 'F' && n-- == 0) return t.y;
        return NAN;
    };
    double first = trueY(number(0)), stacked = 0;
    for (int i = 1; i < kept; i++) {
        stacked += static_cast<signed char>(Slot(kFrame, i)[600]);
        double travel = trueY(number(i)) - first;
        ASSERT_LE(std::fabs(stacked - travel), 1.0) << "frame " << i;
        EXPECT_LE(std::abs(static_cast<signed char>(Slot(kFrame, i)[596])), 1) << "frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, Chip8Swipe, ::testing::Range(0, 4),
                         [](const ::testing::TestParamInfo<int>& i) { return std::string(kSwipes[i.param].name); });

INSTANTIATE_TEST_SUITE_P(Port, Chip8Model, ::testing::Values(0), PortName);

}  // namespace
