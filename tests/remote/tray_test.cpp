// The connection state as the shell shows it: tray icon, connect event, and
// the dirty-rectangle notice.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/shell.h"
#include "rfbsrv.h"

namespace {

// Drives the tray code directly, with a made-up window handle and no running program. BeginTray
// takes the icons, event and flags; ShowStartIcon then adds the first icon, and SetConnectState
// moves icon and event together. RefreshTray puts the icon back after a shell restart, and EndTray
// removes it. The tests read the outcome from the simulated shell, either as the icon shown now or
// as the history of calls.
HWND const kWindow = reinterpret_cast<HWND>(0x4242);

class Tray : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        idle = static_cast<HICON>(LoadImageW(nullptr, MAKEINTRESOURCEW(102), IMAGE_ICON, 16, 16, 0));
        connected = static_cast<HICON>(LoadImageW(nullptr, MAKEINTRESOURCEW(103), IMAGE_ICON, 16, 16, 0));
        // Manual-reset, so EventSet can look at it repeatedly without clearing it.
        event = CreateEventW(nullptr, TRUE, FALSE, u"ZOV_VNC_CONNECT");
        ASSERT_NE(event, nullptr);
    }
    void TearDown() override {
        // Comes before the handle is closed, because the tray was given this event. It may follow
        // an EndTray made by the test itself.
        rfbsrv::EndTray();
        CloseHandle(event);
        platform::Reset();
    }
    void Begin(DWORD flags) { rfbsrv::BeginTray(kWindow, idle, connected, event, flags); }
    // The resource of the icon shown now: 0 none, 102 idle, 103 connected.
    static int Icon() {
        // A change of state must replace the icon, never add a second one.
        EXPECT_LE(platform::shell::ShownCount(), 1);
        return platform::shell::IconResource(platform::shell::Shown(kWindow, rfbsrv::kTrayIconId));
    }
    bool EventSet() const { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

    HICON idle = nullptr;
    HICON connected = nullptr;
    HANDLE event = nullptr;
};

struct IconsCase {
    DWORD flags;
    // The icon after: start, connect, close, refuse, connect, close.
    std::vector<int> icons;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// IconsCase.
void PrintTo(const IconsCase& c, std::ostream* os) { *os << "Icons " << c.flags; }

class TrayTable : public Tray, public ::testing::WithParamInterface<IconsCase> {};

TEST_P(TrayTable, IconAndEventFollowTheState) {
    Begin(GetParam().flags);
    rfbsrv::ShowStartIcon();
    std::vector<int> icons = {Icon()};
    EXPECT_FALSE(EventSet());
    // The refusal sits between two connections on purpose: it removes the icon, so the next
    // connect starts from an empty tray. With flags 1 a connect leaves the tray as it is, which
    // means 102 after idle but nothing after the refusal, until the close brings 102 back.
    const DWORD steps[] = {rfbsrv::kConnected, rfbsrv::kIdle, rfbsrv::kRefused, rfbsrv::kConnected, rfbsrv::kIdle};
    for (DWORD state : steps) {
        rfbsrv::SetConnectState(state);
        icons.push_back(Icon());
        // The event follows the state whatever the flags, even with both icons off.
        EXPECT_EQ(EventSet(), state == rfbsrv::kConnected) << "state " << state;
        EXPECT_EQ(rfbsrv::ConnectState(), state);
    }
    EXPECT_EQ(icons, GetParam().icons);
    rfbsrv::EndTray();
    EXPECT_EQ(Icon(), 0);
}

INSTANTIATE_TEST_SUITE_P(Icons, TrayTable,
                         ::testing::Values(IconsCase{0, {0, 0, 0, 0, 0, 0}},
                                           IconsCase{1, {102, 102, 102, 0, 0, 102}},
                                           IconsCase{2, {0, 103, 0, 0, 103, 0}},
                                           IconsCase{3, {102, 103, 102, 0, 103, 102}}),
                         [](const ::testing::TestParamInfo<IconsCase>& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // flags are appended to a plain word.
                             return "Icons" + std::to_string(info.param.flags);
                         });

TEST_F(Tray, RefreshShowsTheStateAgainAfterAShellRestart) {
    Begin(3);
    rfbsrv::ShowStartIcon();
    rfbsrv::SetConnectState(rfbsrv::kConnected);
    platform::shell::Reset();  // the shell restarted: its tray is empty
    EXPECT_EQ(Icon(), 0);
    rfbsrv::RefreshTray();
    // The refresh picks the icon from the current state, not the one shown at the start.
    EXPECT_EQ(Icon(), 103);
    rfbsrv::SetConnectState(rfbsrv::kIdle);
    platform::shell::Reset();
    rfbsrv::RefreshTray();
    EXPECT_EQ(Icon(), 102);
    // While the shell is down a refresh changes nothing.
    platform::shell::SetReady(false);
    // Taken after the shell goes down, so an equal count proves that the refresh made no tray call
    // at all.
    size_t calls = platform::shell::History().size();
    rfbsrv::RefreshTray();
    EXPECT_EQ(platform::shell::History().size(), calls);
}

TEST_F(Tray, FailedAddIsTriedAgainAtTheNextChange) {
    Begin(3);
    // One add fails; the one made by the next state change goes through.
    platform::faults::Arm(platform::faults::Point::TrayAdd);
    rfbsrv::ShowStartIcon();
    EXPECT_EQ(Icon(), 0);
    rfbsrv::SetConnectState(rfbsrv::kConnected);
    EXPECT_EQ(Icon(), 103);
    std::vector<platform::shell::TrayCall> calls = platform::shell::History();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].message, static_cast<DWORD>(NIM_ADD));
    EXPECT_FALSE(calls[0].result);
    EXPECT_EQ(calls[1].message, static_cast<DWORD>(NIM_ADD));  // not a modify of an icon never shown
    EXPECT_TRUE(calls[1].result);
}

// The start waits for the shell in 1-s steps, ten at most.
TEST_F(Tray, StartWaitsForALateShell) {
    const struct {
        int readyAfter;  // seconds; -1 never
        int icon;
    } cases[] = {{3, 102}, {10, 102}, {-1, 0}};
    for (const auto& c : cases) {
        // The first case uses the fixture's own setup. Later ones repeat it, so that the clock,
        // the count of ready queries and the call history start afresh.
        if (&c != cases) {
            TearDown();
            SetUp();
        }
        Begin(1);
        // Set before the thread starts, so that its sleeps wait for Advance and not for real time.
        platform::clock::UseVirtualTime();
        platform::shell::SetReady(false);
        std::atomic<bool> done{false};
        std::thread start([&] {
            rfbsrv::ShowStartIcon();
            done = true;
        });
        // Each second once the thread has asked for the shell and sleeps
        // (its earlier sleep ended before it asked again).
        int seconds = 0;
        for (;;) {
            // The shell is asked once before the first sleep, so after n seconds n + 1 queries are
            // due. Advancing before the thread sleeps again would waste that second and spoil the
            // count.
            const int asked = seconds + 1;
            while (!done && !(platform::shell::ReadyQueries() >= asked && platform::clock::TimedWaiters() >= 1)) {
                std::this_thread::yield();
            }
            if (done) break;
            ++seconds;
            // Set before the clock moves, so the query after this sleep finds the shell ready:
            // with 3, the loop ends at three seconds.
            if (seconds == c.readyAfter) platform::shell::SetReady(true);
            // One second in microseconds.
            platform::clock::Advance(1000000);
        }
        start.join();
        // Ready at the tenth second still gives an icon, so the shell is asked once more after the
        // last sleep. A shell that never comes ends the wait at ten.
        EXPECT_EQ(seconds, c.readyAfter < 0 ? 10 : c.readyAfter) << c.readyAfter;
        EXPECT_EQ(Icon(), c.icon) << c.readyAfter;
        if (c.readyAfter < 0) {
            // Nothing was tried while the shell was down; the next change adds.
            EXPECT_TRUE(platform::shell::History().empty());
            platform::shell::SetReady(true);
            rfbsrv::SetConnectState(rfbsrv::kIdle);
            EXPECT_EQ(Icon(), 102);
        }
    }
}

TEST(DirtyRect, AllFourHalvesAreSigned) {
    const struct {
        WPARAM wParam;
        LPARAM lParam;
        rfbsrv::Rect rect;
    } cases[] = {
        {0x00100020u, 0x01000080, {16, 32, 256, 128}},
        {0xFFFF8000u, static_cast<LPARAM>(0x7FFFFFFEu), {-1, -32768, 32767, -2}},
        {0x80007FFFu, static_cast<LPARAM>(0xFFF00000u), {-32768, 32767, -16, 0}},
    };
    // In the second case 0xFFFF8000 gives left -1 and top -32768, where unsigned halves would give
    // 65535 and 32768. Its lParam 0x7FFFFFFE gives right 32767 and bottom -2, so each half takes
    // its sign from its own top bit.
    for (const auto& c : cases) EXPECT_EQ(rfbsrv::DirtyRectOf(c.wParam, c.lParam), c.rect) << std::hex << c.wParam;
}

}  // namespace
