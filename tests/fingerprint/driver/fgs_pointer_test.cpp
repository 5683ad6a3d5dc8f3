// Navigation through "FGS1:" on the sensor chip model: finger contacts and
// motion become pointer events (tap, double tap, drags, touch and move, held
// still), lift-off ends navigation and detection resumes, and an acquire in
// the middle of a drag lets the button go.
#include <cstdlib>
#include <string>

#include "fgs_fixture.h"

namespace {

using namespace fgs_test;
using platform::input::InputEvent;

struct Chip {
    const char* name;
    char family;
    int chipA;
};

class Pointer : public FgsBoard, public ::testing::WithParamInterface<Chip> {
protected:
    void SetUp() override {
        navigationDelay_ = 100;
        family_ = GetParam().family;
        chipA_ = GetParam().chipA;
        FgsBoard::SetUp();
        ASSERT_TRUE(Activate());
    }
    static std::vector<InputEvent> Mouse() {
        std::vector<InputEvent> out;
        for (auto& e : platform::input::Events())
            if (e.kind == InputEvent::kMouse) out.push_back(e);
        return out;
    }
    // The finger's next contact, counted in the images the chip takes from now.
    void Contact(int at, int images, double dx = 0, double dy = 0) {
        sensor::FingerScenario s;
        s.contactAt = at;
        s.liftAt = at + images;
        s.dx = dx;
        s.dy = dy;
        model_->SetScenario(s);
    }
    // Runs until `count` pointer events came, or for `limitUs`.
    void RunUntilEvents(size_t count, uint64_t limitUs = 10'000'000) {
        Drive([&] { return Mouse().size() >= count; }, limitUs);
    }
    // The event kinds as letters: D down, U up, M move.
    static std::string Kinds(const std::vector<InputEvent>& events) {
        std::string k;
        for (auto& e : events) k += e.flags == MOUSEEVENTF_LEFTDOWN ? 'D' : e.flags == MOUSEEVENTF_LEFTUP ? 'U' : 'M';
        return k;
    }
    // Sum of the moves along one axis.
    static LONG Sum(const std::vector<InputEvent>& events, bool y) {
        LONG s = 0;
        for (auto& e : events)
            if (e.flags == MOUSEEVENTF_MOVE) s += y ? e.DeltaY() : e.DeltaX();
        return s;
    }
    // Moves collapsed: "DMMMU" becomes "DMU".
    static std::string Shape(const std::string& kinds) {
        std::string s;
        for (char c : kinds)
            if (s.empty() || c != 'M' || s.back() != 'M') s += c;
        return s;
    }
};

TEST_P(Pointer, TapIsDownThenUp) {
    Contact(300, 8);
    RunUntilEvents(2);
    Run(500'000);
    EXPECT_EQ(Kinds(Mouse()), "DU");
}

TEST_P(Pointer, DoubleTapIsTwiceThat) {
    Contact(300, 8);
    RunUntilEvents(2);
    Contact(2, 8);
    RunUntilEvents(4);
    Run(500'000);
    EXPECT_EQ(Kinds(Mouse()), "DUDU");
}

TEST_P(Pointer, HeldStillGivesNothing) {
    Contact(300, 200);
    Run(6'000'000);
    EXPECT_EQ(Kinds(Mouse()), "");
}

struct Motion {
    const char* name;
    double dx, dy;
};

const Motion kMotions[] = {{"Down", 0, 0.5}, {"Up", 0, -0.5}, {"Right", 0.5, 0}, {"Left", -0.5, 0}};

TEST_P(Pointer, TouchAndMoveGivesMovesOfItsSign) {
    for (const Motion& m : kMotions) {
        SCOPED_TRACE(m.name);
        platform::input::ClearEvents();
        Contact(m.name == std::string("Down") ? 300 : 5, 300, m.dx, m.dy);
        RunUntilEvents(10);
        Run(3'000'000);
        auto events = Mouse();
        EXPECT_EQ(Shape(Kinds(events)), "M");
        const bool y = m.dy != 0;
        const LONG along = Sum(events, y), across = Sum(events, !y);
        EXPECT_GT(along * (y ? m.dy : m.dx), 0) << "along " << along << " across " << across;
        EXPECT_GT(std::abs(along), 2 * std::abs(across)) << "along " << along << " across " << across;
    }
}

// A tap presses the button when the finger lifts; touching again before the
// click ends keeps it down while the finger moves, until it has gone.
TEST_P(Pointer, DragIsDownMovesUp) {
    for (const Motion& m : kMotions) {
        SCOPED_TRACE(m.name);
        platform::input::ClearEvents();
        Contact(m.name == std::string("Down") ? 300 : 5, 8);
        RunUntilEvents(1);
        Contact(2, 300, m.dx, m.dy);
        RunUntilEvents(10);
        Run(3'000'000);
        auto events = Mouse();
        EXPECT_EQ(Shape(Kinds(events)), "DMU");
        const bool y = m.dy != 0;
        EXPECT_GT(Sum(events, y) * (y ? m.dy : m.dx), 0);
    }
}

TEST_P(Pointer, LiftOffEndsNavigationAndDetectionResumes) {
    Contact(300, 100, 0, 0.5);
    RunUntilEvents(5);
    Run(3'000'000);
    const size_t events = Mouse().size();
    std::string kinds;
    for (auto& t : model_->Truth()) kinds += t.kind;
    const size_t lastNavigation = kinds.rfind('N');
    ASSERT_NE(lastNavigation, std::string::npos);
    EXPECT_NE(kinds.find('D', lastNavigation), std::string::npos);
    Run(1'000'000);
    EXPECT_EQ(Mouse().size(), events);
}

TEST_P(Pointer, AcquireMidDragLetsTheButtonGo) {
    Contact(300, 8);
    RunUntilEvents(1);
    Contact(2, 100000, 0, 0.5);
    RunUntilEvents(3);
    ASSERT_EQ(Shape(Kinds(Mouse())), "DM");
    ASSERT_NE(Open(), INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Control(IOCTL_FGS_ACQUIRE, nullptr, 0, nullptr, 0).ok);
    Run(200'000);
    auto events = Mouse();
    EXPECT_EQ(Kinds(events).back(), 'U');
    const size_t n = events.size();
    Run(1'000'000);
    EXPECT_EQ(Mouse().size(), n);  // acquired: no navigation
}

const Chip kChips[] = {{"Chip8", 'B', 0}, {"Chip5", 'A', 5}, {"Chip6", 'A', 6}};
INSTANTIATE_TEST_SUITE_P(Chips, Pointer, ::testing::ValuesIn(kChips),
                         [](const ::testing::TestParamInfo<Chip>& i) { return std::string(i.param.name); });

}  // namespace
