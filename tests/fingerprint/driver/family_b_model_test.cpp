// Chip 8 against the sensor chip model: the start-up chain up to the first
// finger detection, swipes captured with frame selection, captures that end
// without a good swipe, navigation, and every error code raised by a fault
// of the model.
#include <cmath>
#include <functional>
#include <iterator>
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


// Every error code a model fault can raise through the DMA: the start-up
// chain's, the capture's and navigation's. The detection ends with 0, the
// others with a completed view; the code arrives in view byte 9.
struct Fault {
    const char* name;
    char phase;  // 'S' start-up, 'C' capture, 'N' navigation
    DWORD options;
    BYTE error;
    std::function<void(sensor::SensorChipModel&)> inject;
};

const Fault kFaults[] = {
    {"Revision9F", 'S', 0, kErrorRevision9F, [](sensor::SensorChipModel& m) { m.SetDumpByte(63, 0x10); }},
    {"DumpOrder", 'S', 0, kErrorDump, [](sensor::SensorChipModel& m) { m.SetDumpByte(20, 0x00); }},
    {"SelfTestImage", 'S', 0, kErrorSelfTestImage, [](sensor::SensorChipModel& m) { m.SetReplyByte(665, 129, 0x00); }},
    {"SelfTestTrailer", 'S', 0, kErrorTrailerMarker, [](sensor::SensorChipModel& m) { m.SetReplyByte(665, 513, 0x00); }},
    {"SelfTestTrailerEnd", 'S', 0, kErrorTrailerEnd, [](sensor::SensorChipModel& m) { m.SetReplyByte(665, 530, 0x00); }},
    {"SelfTestBlock", 'S', 0, kErrorSelfTestBlock, [](sensor::SensorChipModel& m) { m.SetReplyByte(665, 531, 0x00); }},
    {"SelfTestDump", 'S', 0, kErrorDump, [](sensor::SensorChipModel& m) { m.SetReplyByte(665, 539, 0x00); }},
    {"CalibrationSum", 'S', 0, kErrorHistogramSum, [](sensor::SensorChipModel& m) { m.SetReplyByte(19, 2, 200); }},
    {"CalibrationMarker", 'S', 0, kErrorTrailerMarker, [](sensor::SensorChipModel& m) { m.SetReplyByte(19, 0, 0xDD); }},
    {"CalibrationEnd", 'S', 0, kErrorDump, [](sensor::SensorChipModel& m) { m.SetReplyByte(19, 17, 0x00); }},
    {"Calibration", 'S', 0, kErrorCalibration,
     [](sensor::SensorChipModel& m) { m.SetCalibrationThresholds(std::vector<int>(14, 200)); }},
    {"FrameMarker", 'C', 0x50, kErrorFrameMarker, [](sensor::SensorChipModel& m) { m.SetReplyByte(665, 0, 0x00); }},
    {"FrameTrailer", 'C', 0x50, kErrorTrailerMarker, [](sensor::SensorChipModel& m) { m.SetReplyByte(665, 513, 0x00); }},
    {"FrameSum", 'C', 0x50, kErrorHistogramSum, [](sensor::SensorChipModel& m) { m.SetReplyByte(665, 514, 0xFF); }},
    {"FrameEnd", 'C', 0x50, kErrorTrailerEnd, [](sensor::SensorChipModel& m) { m.SetReplyByte(665, 530, 0x00); }},
    {"FrameDump", 'C', 0x50, kErrorDump, [](sensor::SensorChipModel& m) { m.SetReplyByte(665, 541, 0x00); }},
    {"CaptureTooLarge", 'C', 0, kErrorTooLarge, [](sensor::SensorChipModel&) {}},
    {"TimingRegisters", 'N', 0x200, kErrorDump, [](sensor::SensorChipModel& m) { m.SetReplyByte(8, 4, 0x00); }},
    {"TimingTooShort", 'N', 0x200, kErrorTiming, [](sensor::SensorChipModel& m) { m.SetTimingTicks(0x40); }},
    {"RateTooLow", 'N', 0, kErrorRate, [](sensor::SensorChipModel& m) { m.SetTimingTicks(600 << 6); }},
    {"SampleMarker", 'N', 0x200, kErrorFrameMarker, [](sensor::SensorChipModel& m) { m.SetReplyByte(156, 52, 0x00); }},
    {"SampleTrailer", 'N', 0x200, kErrorTrailerMarker, [](sensor::SensorChipModel& m) { m.SetReplyByte(156, 33, 0x00); }},
    {"SampleSum", 'N', 0x200, kErrorHistogramSum, [](sensor::SensorChipModel& m) { m.SetReplyByte(156, 138, 0xFF); }},
    {"SampleEnd", 'N', 0x200, kErrorDump, [](sensor::SensorChipModel& m) { m.SetReplyByte(156, 154, 0x00); }},
    {"OneSampleMarker", 'N', 0x40, kErrorFrameMarker, [](sensor::SensorChipModel& m) { m.SetReplyByte(52, 0, 0x00); }},
};

class Chip8Fault : public Chip8Model {
protected:
    int PortIndex() const override { return 0; }
    const Fault& F() const { return kFaults[GetParam()]; }
};

TEST_P(Chip8Fault, RaisesItsErrorCode) {
    sensor::FingerScenario s;  // a finger on the sensor
    sensor::SensorChipModel& m = Model(FamilyB(), s);
    if (F().phase == 'S') {
        F().inject(m);
        MakeChip<SensorChip8>();
        ASSERT_EQ(Command(5, 0), 1);
        Outcome o = Run(400000);
        ASSERT_TRUE(o.complete);
        EXPECT_EQ(view_[12], 0);
        EXPECT_EQ(Header()->errorCode, F().error);
        EXPECT_EQ(Chip().GetMode(), 0);
        return;
    }
    sensor::FingerScenario empty;
    empty.contactAt = 1000000;
    m.SetScenario(empty);
    ASSERT_EQ(StartUpChip(m), -1);
    m.SetScenario(s);
    F().inject(m);
    if (F().phase == 'C') {
        ASSERT_EQ(Command(2, F().options), 1);
    } else {
        chip_->SetOptions(F().options);
        ASSERT_EQ(chip_->SetMode(3, nullptr), 1);
    }
    Outcome o = Run(100000);
    ASSERT_TRUE(o.complete);
    EXPECT_EQ(Header()->errorCode, F().error);
    EXPECT_EQ(Chip().GetMode(), 0);
    EXPECT_FALSE(model_->Streaming());
    if (F().phase == 'C') {
        EXPECT_EQ(o.copied, 24);  // an empty view
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, Chip8Fault, ::testing::Range(0, static_cast<int>(std::size(kFaults))),
                         [](const ::testing::TestParamInfo<int>& i) { return std::string(kFaults[i.param].name); });

// A chip whose register 0x9D reads 9 passes the probe as chip 8 but not its
// revision check: every detection reports 0 with error 1.
TEST_P(Chip8Model, Revision9DIsNotAccepted) {
    sensor::ChipModelConfig c = FamilyB();
    c.id9D = 9;
    sensor::SensorChipModel& m = Model(c);
    EXPECT_EQ(StartUpChip(m), 0);
    EXPECT_EQ(Header()->errorCode, kErrorRevision9D);
    EXPECT_EQ(Chip().StartupState(), kStartCheckDump);
}

// Captures that end without a good swipe complete the view: a finger held
// still and then lifted, and one held still until the frame limit.
TEST_P(Chip8Model, AFingerHeldStillThenLiftedCompletesTheView) {
    sensor::ChipModelConfig fast = FamilyB();
    fast.bytesPerMillisecond = 5000;
    fast.framePeriodMicroseconds = 200;
    sensor::FingerScenario empty;
    empty.contactAt = 1000000;
    sensor::SensorChipModel& m = Model(fast, empty);
    ASSERT_EQ(StartUpChip(m), -1);
    sensor::FingerScenario held;
    held.liftAt = 60;
    m.SetScenario(held);
    ASSERT_EQ(Command(2, 0x50), 1);
    Outcome o = Run(1000000, 100);
    ASSERT_TRUE(o.complete);
    EXPECT_EQ(chip_->GetMode(), 0);
    EXPECT_EQ(chip_->GetFingerState(), 0xFF);
    EXPECT_LE(Header()->count, 4);
    EXPECT_EQ(Header()->frameCounter, 60 + 201);
    EXPECT_FALSE(model_->Streaming());
}

TEST_P(Chip8Model, AFingerHeldStillEndsAtTheFrameLimit) {
    sensor::ChipModelConfig fast = FamilyB();
    fast.bytesPerMillisecond = 5000;
    fast.framePeriodMicroseconds = 200;
    sensor::FingerScenario empty;
    empty.contactAt = 1000000;
    sensor::SensorChipModel& m = Model(fast, empty);
    ASSERT_EQ(StartUpChip(m), -1);
    sensor::FingerScenario held;
    m.SetScenario(held);
    ASSERT_EQ(Command(2, 0x50), 1);
    Outcome o = Run(5000000, 100);
    ASSERT_TRUE(o.complete);
    EXPECT_EQ(Header()->frameCounter, kFrameLimitB - 1);  // the selector's last frame
    EXPECT_EQ(chip_->GetMode(), 0);
    ASSERT_GE(Header()->count, 2);
    auto* record = reinterpret_cast<const SwipeState*>(view_ + SwipeStateOffset(kSwipeFamilyB, Header()->count - 2));
    EXPECT_EQ(record->marker, kSwipeMarker);
}

// Navigation in bursts: the finger's motion shows while it is held, the
// next burst is asked for at each end, and lift-off ends navigation.
TEST_P(Chip8Model, NavigationBurstsUntilLiftOff) {
    sensor::FingerScenario empty;
    empty.contactAt = 1000000;
    sensor::SensorChipModel& m = Model(FamilyB(), empty);
    ASSERT_EQ(StartUpChip(m), -1);
    sensor::FingerScenario f;
    f.seed = 4;
    f.dx = 0.5;
    f.liftAt = 3 * 40;  // 40 blocks
    m.SetScenario(f);
    chip_->SetOptions(0x200);
    ASSERT_EQ(chip_->SetMode(3, nullptr), 1);
    int blocks = 0, moved = 0;
    while (chip_->GetMode() == 3 && blocks < 80) {
        Outcome o = Run(20000);
        ASSERT_TRUE(o.complete) << "block " << blocks;
        EXPECT_EQ(Header()->kind, kViewNavigation);
        if (chip_->GetMode() == 3) {
            EXPECT_EQ(chip_->GetFingerState(), 1);
        }
        moved += static_cast<signed char>(view_[12]) != 0 || static_cast<signed char>(view_[13]) != 0;
        blocks++;
    }
    EXPECT_EQ(chip_->GetFingerState(), 0xFF);
    // It ends at the end of the burst under way (8 blocks each).
    EXPECT_GE(blocks, 40);
    EXPECT_LE(blocks, 48);
    EXPECT_GT(moved, 10);
    int bursts = 0;
    for (const auto& send : link_->sends) bursts += send == std::vector<BYTE>{0x81, 0x01, 0x10, 0x80};
    EXPECT_GE(bursts, 4);
}

// The one-sample path (option 0x40): a report every ten samples, with the
// motion summed over them while the finger is held; none once it has gone.
TEST_P(Chip8Model, OneSamplePathReportsEveryTenSamples) {
    sensor::FingerScenario empty;
    empty.contactAt = 1000000;
    sensor::SensorChipModel& m = Model(FamilyB(), empty);
    ASSERT_EQ(StartUpChip(m), -1);
    sensor::FingerScenario f;
    f.seed = 11;
    f.dx = 0.5;
    f.liftAt = 200;
    m.SetScenario(f);
    chip_->SetOptions(0x40);
    ASSERT_EQ(chip_->SetMode(3, nullptr), 1);
    int reports = 0, moving = 0, afterLift = 0;
    while (reports < 30) {
        size_t before = model_->Truth().size();
        Outcome o = Run(30000);
        ASSERT_TRUE(o.complete) << "report " << reports;
        EXPECT_EQ(model_->Truth().size() - before, 10u) << "report " << reports;
        EXPECT_EQ(Header()->navigationKind, 1);
        int dx = static_cast<signed char>(view_[12]), dy = static_cast<signed char>(view_[13]);
        if (model_->Truth().back().image < 200) {
            moving += dx != 0 || dy != 0;
        } else if (model_->Truth().back().image >= 230) {
            afterLift++;
            EXPECT_EQ(dx, 0);
            EXPECT_EQ(dy, 0);
            EXPECT_EQ(view_[14] & kFingerPresent, 0);
        }
        reports++;
    }
    EXPECT_GT(moving, 5);
    EXPECT_GT(afterLift, 3);
    chip_->SetMode(0, nullptr);
    EXPECT_FALSE(m.Streaming());
}

INSTANTIATE_TEST_SUITE_P(Port, Chip8Model, ::testing::Values(0), PortName);

}  // namespace
