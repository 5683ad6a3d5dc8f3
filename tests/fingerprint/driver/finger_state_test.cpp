// The finger state machine against hand-traced step sequences.
#include <gtest/gtest.h>

#include <string>

#include "finger_state.h"

namespace {

struct FingerCase {
    const char* name;
    BYTE debounce, hold, release;
    signed char moveLimit;
    const char* fingers;  // per step: 'F' finger seen, '.' none
    const LONG* dx;       // per step, or null
    // Per step: P press, R release, D held with the button down, H held,
    // d button down, '.' none.
    const char* expected;
};

constexpr LONG kMoveOnSecond[] = {0, 3, 0, 0, 0, 0, 0, 0};

const FingerCase kCases[] = {
    // Press when the finger lifts (step 5), release hold frames later (11).
    {"Tap", 0, 5, 5, 2, "FFF........", nullptr, "....PdddddR"},
    {"TapMovedTooFar", 0, 5, 5, 2, "FFF.....", kMoveOnSecond, ".HHHHHH."},
    {"HoldWithoutButton", 0, 3, 2, 2, "FFFFF..", nullptr, "...HHH."},
    // The step after a lift is the press itself, so a second touch starts at
    // step 4 at the earliest.
    {"DoubleTap", 0, 5, 5, 2, "F..F.........", nullptr, "..PddRPdddddR"},
    {"TapThenHoldIsDrag", 0, 3, 2, 2, "F..FFFF....", nullptr, "..PdddDDdR."},
};

std::string Trace(const FingerCase& c) {
    FingerState s{};
    s.debounceFrames = c.debounce;
    s.holdFrames = c.hold;
    s.releaseFrames = c.release;
    s.moveLimit = c.moveLimit;
    ResetFingerState(&s);
    std::string out;
    for (size_t i = 0; c.fingers[i] != 0; i++) {
        s.rawFinger = c.fingers[i] == 'F' ? 1 : 0;
        s.dx = c.dx != nullptr ? c.dx[i] : 0;
        s.dy = 0;
        BYTE f = StepFingerState(&s);
        bool held = (f & kFingerHeld) != 0, down = (f & kButtonDown) != 0;
        char e = (f & kButtonPressed) ? 'P' : (f & kButtonReleased) ? 'R' : held && down ? 'D' : held ? 'H' : down ? 'd' : '.';
        out += e;
    }
    return out;
}

class FingerSequence : public ::testing::TestWithParam<FingerCase> {};

TEST_P(FingerSequence, EventsAtTheTracedSteps) { EXPECT_EQ(Trace(GetParam()), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Table, FingerSequence, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FingerCase>& i) { return std::string(i.param.name); });

std::string Presence(BYTE debounce, const char* fingers) {
    FingerState s{};
    s.debounceFrames = debounce;
    s.holdFrames = 5;
    s.releaseFrames = 5;
    s.moveLimit = 2;
    ResetFingerState(&s);
    std::string out;
    for (size_t i = 0; fingers[i] != 0; i++) {
        s.rawFinger = fingers[i] == 'F' ? 1 : 0;
        out += (StepFingerState(&s) & kFingerPresent) ? '1' : '0';
    }
    return out;
}

TEST(FingerDebounce, AChangeMustLastDebounceFramesMore) {
    EXPECT_EQ(Presence(2, "F..."), "0000");  // a one-frame flicker
    EXPECT_EQ(Presence(2, "FFFF"), "0011");  // set on the third frame
    EXPECT_EQ(Presence(0, "F.F"), "101");
    EXPECT_EQ(Presence(2, "FFFF...."), "00111100");
}

TEST(FingerDebounce, EventBitsLastOneStep) {
    FingerState s{};
    s.holdFrames = 2;
    s.releaseFrames = 2;
    s.moveLimit = 2;
    ResetFingerState(&s);
    s.rawFinger = 1;
    StepFingerState(&s);
    s.rawFinger = 0;
    StepFingerState(&s);
    EXPECT_EQ(StepFingerState(&s) & kButtonPressed, kButtonPressed);
    EXPECT_EQ(StepFingerState(&s) & (kButtonPressed | kButtonReleased), 0);
}

}  // namespace
