// Chips 5 and 6 against the sensor chip model: the detection level's
// calibration, swipes captured frame by frame, late and still frames, the
// expansions of the short reply shapes, and navigation ending at lift-off.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "chip_run.h"
#include "sensor_family_a.h"
#include "swipe_select.h"

namespace {

using namespace chip_run;

constexpr DWORD kFrame = kFrameBytesA;

// Chip 5 on SSP1, chip 6 on SSP2.
class FamilyAModel : public ChipRun {
protected:
    int Chip() const { return GetParam() == 0 ? 5 : 6; }
    int PortIndex() const override { return GetParam(); }
    SensorFamilyA& MakeA() {
        if (Chip() == 5) return MakeChip<SensorChip5>();
        return MakeChip<SensorChip6>();
    }
    SensorFamilyA& A() { return static_cast<SensorFamilyA&>(*chip_); }
    // One finger detection to its result (view byte 12).
    int Detect() {
        EXPECT_EQ(Command(5, 0), 1);
        Outcome o = Run(20000);
        EXPECT_TRUE(o.complete);
        return static_cast<signed char>(view_[12]);
    }
};

std::string ChipName(const ::testing::TestParamInfo<int>& i) { return i.param == 0 ? "Chip5" : "Chip6"; }

// The first detection raises the level until the empty sensor is quiet,
// and gives up above 25; a calibrated chip needs three bits of activity.
TEST_P(FamilyAModel, DetectionCalibratesItsLevelOnce) {
    struct Case {
        int quiet;    // the model's lowest quiet level
        int result;   // of the first detection
        BYTE level;   // after it
        bool calibrated;
    };
    const Case cases[] = {{22, -1, 22, true}, {24, -1, 24, true}, {25, -1, 25, true}, {26, 0, 22, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "quiet from " << c.quiet);
        sensor::FingerScenario empty;
        empty.contactAt = 1000000;
        sensor::SensorChipModel& m = Model(FamilyA(Chip()), empty);
        m.SetQuietLevel(c.quiet);
        MakeA();
        EXPECT_EQ(Detect(), c.result);
        EXPECT_EQ(A().DetectionLevel(), c.level);
        EXPECT_EQ(A().DetectionCalibrated(), c.calibrated);
        EXPECT_EQ(Header()->kind, kViewDetection);
        EXPECT_EQ(A().GetMode(), 0);
        EXPECT_EQ(m.Register(0x95), c.calibrated ? c.level : 25);
        if (!c.calibrated) continue;
        // Calibrated: one noisy cell is no finger, a finger is one.
        m.SetQuietLevel(c.level + 1);
        EXPECT_EQ(Detect(), -1);
        sensor::FingerScenario finger;
        m.SetScenario(finger);
        EXPECT_EQ(Detect(), 1);
        EXPECT_EQ(A().DetectionLevel(), c.level);
    }
}

struct SwipeCase {
    const char* name;
    double speed;  // columns per image
};
const SwipeCase kSwipes[] = {{"SlowDown", 1}, {"FastUp", -6}};

class FamilyASwipe : public FamilyAModel {
protected:
    int PortIndex() const override { return GetParam() % 2; }
    int Chip() const { return GetParam() % 2 == 0 ? 5 : 6; }
    const SwipeCase& S() const { return kSwipes[GetParam() / 2]; }
};

// With frame selection the capture settles the gain on histogram-only
// reads, then keeps full frames with their true shifts until 55 are held,
// and stops.
TEST_P(FamilyASwipe, CapturesASwipe) {
    sensor::FingerScenario f;
    f.seed = 32;
    f.y = 0;
    f.dy = S().speed;
    f.noise = 0.5;
    Model(FamilyA(Chip()), f);
    if (Chip() == 5)
        MakeChip<SensorChip5>();
    else
        MakeChip<SensorChip6>();
    ASSERT_EQ(Command(2, 0x10, 0x0ABCDEF1), 1);
    // The first read asks for the histogram only, with the whole sequence.
    ASSERT_FALSE(link_->sends.empty());
    EXPECT_EQ(link_->reads.back(), std::make_pair(DWORD{160}, DWORD{1}));
    Outcome o = Run(3000000);
    ASSERT_TRUE(o.complete) << "count " << Header()->count;
    EXPECT_EQ(chip_->GetMode(), 0);
    FrameViewHeader* h = Header();
    EXPECT_EQ(h->kind, kViewFull);
    EXPECT_EQ(h->capacity, 57);
    const int kept = h->fingerCount;
    EXPECT_EQ(kept, 55);
    EXPECT_EQ(h->count, kept + 1);
    auto* record = reinterpret_cast<const SwipeState*>(view_ + SwipeStateOffset(kSwipeFamilyA, kept));
    ASSERT_EQ(record->marker, kSwipeMarker);
    EXPECT_EQ(record->direction, S().speed > 0 ? 1 : -1);
    EXPECT_GT(static_cast<SensorFamilyA&>(*chip_).GainResult(), 0);
    // Frames were taken whole after the gain settled; 1618 counts them.
    for (int i = 0; i < kept; i++) {
        const BYTE* slot = Slot(kFrame, i);
        EXPECT_EQ(slot[0], 0xE0);
        EXPECT_EQ(slot[1570], 0xDF);
        EXPECT_EQ(slot[1622], 0x00);
        EXPECT_EQ(slot[1624], 0x2F);
        if (i > 0) {
            int shift = static_cast<signed char>(slot[1640]);
            EXPECT_NE(shift, 0) << "frame " << i;
            EXPECT_EQ(shift > 0, S().speed > 0) << "frame " << i;
            EXPECT_LE(std::abs(static_cast<signed char>(slot[1636])), 1) << "frame " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Chips, FamilyASwipe, ::testing::Range(0, 4), [](const ::testing::TestParamInfo<int>& i) {
    return std::string(i.param % 2 == 0 ? "Chip5" : "Chip6") + kSwipes[i.param / 2].name;
});

// The narrow variant reads lines 32 to 159 only: they land in the middle
// of the frame, the rest of the image is 0, and the trailer is in place.
TEST_P(FamilyAModel, NarrowFramesLieInTheMiddle) {
    sensor::FingerScenario f;
    f.seed = 32;
    f.y = 0;
    f.dy = 2;
    f.noise = 0.5;
    Model(FamilyA(Chip()), f);
    MakeA();
    ASSERT_EQ(Command(2, 0x10, 0, 1), 1);
    Outcome o = Run(3000000);
    ASSERT_TRUE(o.complete);
    EXPECT_EQ(Header()->kind, kViewNarrow);
    EXPECT_EQ(link_->reads[link_->reads.size() - 2], std::make_pair(DWORD{1200}, DWORD{1}));
    ASSERT_GT(Header()->fingerCount, 1);
    for (int i = 0; i < Header()->fingerCount; i++) {
        const BYTE* slot = Slot(kFrame, i);
        int outside = 0, inside = 0;
        for (int b = 1; b <= 256; b++) outside += slot[b] != 0;
        for (int b = 1281; b <= 1536; b++) outside += slot[b] != 0;
        for (int b = 257; b <= 1280; b++) inside += slot[b] != 0;
        EXPECT_EQ(outside, 0) << "frame " << i;
        EXPECT_GT(inside, 100) << "frame " << i;
        EXPECT_EQ(slot[1570], 0xDF);
        EXPECT_EQ(slot[1622], 0x08);
        EXPECT_EQ(slot[1624], 0x27);
        EXPECT_TRUE(WholeRegisterDump(slot + 1579));
    }
}

// Frames the sensor took too slowly are dropped without a place in the
// view; frames kept still carry the counter, which has moved on over them.
TEST_P(FamilyAModel, LateFramesAreDropped) {
    sensor::FingerScenario f;
    f.seed = 5;
    f.dy = 3;
    sensor::SensorChipModel& m = Model(FamilyA(Chip()), f);
    MakeA();
    // Room for the change detector's 113 frames.
    std::unique_ptr<DWORD[]> big(new DWORD[192689 / 4 + 8]());
    view_ = reinterpret_cast<BYTE*>(big.get());
    chip_->SetSharedSize(192689);
    ASSERT_EQ(Command(2, 0), 1);
    bool injected = false;
    Run(3000000, 50, [&] {
        if (!injected && Header()->count == 4) {
            m.SetLateFrames(3);
            injected = true;
        }
        return Header()->count >= 8;
    });
    ASSERT_TRUE(injected);
    ASSERT_GE(Header()->count, 8);
    std::vector<int> counters;
    for (int i = 0; i < 8; i++) counters.push_back(Slot(kFrame, i)[1618]);
    for (int i = 1; i < 8; i++) EXPECT_EQ(counters[i] - counters[i - 1], i == 5 ? 4 : 1) << "frame " << i;
    view_ = reinterpret_cast<BYTE*>(shared_.get());
    chip_->SetMode(0, nullptr);
}

// A finger held still and then lifted: no swipe starts, and the capture
// completes with an empty view at the 21st still frame.
TEST_P(FamilyAModel, HeldStillThenLiftedCompletesTheView) {
    sensor::FingerScenario f;
    f.seed = 9;
    f.liftAt = 40;
    Model(FamilyA(Chip()), f);
    MakeA();
    ASSERT_EQ(Command(2, 0x10), 1);
    Outcome o = Run(3000000);
    ASSERT_TRUE(o.complete);
    EXPECT_EQ(o.copied, 24);
    EXPECT_EQ(chip_->GetMode(), 0);
    EXPECT_EQ(chip_->GetFingerState(), 0xFF);
    EXPECT_EQ(Header()->count, 0);
    EXPECT_EQ(Header()->kind, kViewFull);
    EXPECT_EQ(A().StillFrames(), 21);
}

// Navigation: a finger moving over the sensor keeps it navigating; once it
// has gone and the finger state is back at rest, the chip says so.
TEST_P(FamilyAModel, NavigationEndsWhenTheFingerHasGone) {
    sensor::FingerScenario f;
    f.seed = 3;
    f.dy = 0.5;
    f.liftAt = 90;  // 30 blocks
    sensor::SensorChipModel& m = Model(FamilyA(Chip()), f);
    MakeA();
    ASSERT_EQ(chip_->SetMode(3, nullptr), 1);
    EXPECT_TRUE(m.Streaming());
    int blocks = 0, goneAt = -1;
    while (blocks < 60 && goneAt < 0) {
        Outcome o = Run(5000);
        ASSERT_TRUE(o.complete) << "block " << blocks;
        EXPECT_EQ(Header()->kind, kViewNavigation);
        if (chip_->GetFingerState() != 1) goneAt = blocks;
        blocks++;
    }
    EXPECT_EQ(chip_->GetFingerState(), 0xFF);
    EXPECT_GE(goneAt, 30);
    EXPECT_LE(goneAt, 30 + 12);
    chip_->SetMode(0, nullptr);
    EXPECT_FALSE(m.Streaming());
}

INSTANTIATE_TEST_SUITE_P(Chips, FamilyAModel, ::testing::Values(0, 1), ChipName);

}  // namespace
