// The platform's records of outside input keep a bounded window: a flood
// leaves the newest entries, oldest first, and the count of all of them.
#include <gtest/gtest.h>

#include <string>

#include "platform/debug_output.h"
#include "platform/input.h"
#include "platform/platform.h"
#include "platform/recorder.h"
#include "platform/system.h"
#include "windows.h"

namespace {

// Overfills the recorders of input events, debug lines and message boxes, then checks what is
// left. The first test drives RecordWindow directly, while the others go through the Win32 calls
// and read the records back through the platform's accessors.
class RecordersTest : public ::testing::Test {
protected:
    void SetUp() override { platform::Reset(); }
    void TearDown() override { platform::Reset(); }
};

TEST_F(RecordersTest, TheWindowKeepsTheNewestInOrder) {
    platform::RecordWindow<int, 3> w;
    // Five pushes into three slots drop 1 and 2, while added() still counts all five.
    for (int i = 1; i <= 5; i++) w.push_back(i);
    EXPECT_EQ(std::vector<int>(w), (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(w.added(), 5u);
    EXPECT_EQ(w.back(), 5);
    w.clear();
    EXPECT_TRUE(w.empty());
    // Clearing resets the running total as well as the contents.
    EXPECT_EQ(w.added(), 0u);
}

TEST_F(RecordersTest, AFloodOfInputKeepsTheNewestWindow) {
    // The extra 7 keeps the flood from being a whole number of windows. Each pass injects two
    // events, hence the total of twice the flood.
    const DWORD flood = DWORD(platform::input::kEventWindow) * 3 + 7;
    for (DWORD i = 0; i < flood; i++) {
        mouse_event(MOUSEEVENTF_MOVE, i, 0, 0, 0);
        keybd_event(BYTE('A' + i % 26), 0, i % 2 ? KEYEVENTF_KEYUP : 0, 0);
    }
    const auto events = platform::input::Events();
    ASSERT_EQ(events.size(), platform::input::kEventWindow);
    EXPECT_EQ(platform::input::EventsInjected(), uint64_t(flood) * 2);
    EXPECT_EQ(events.back().kind, platform::input::InputEvent::kKey);
    EXPECT_EQ(events.back().vk, BYTE('A' + (flood - 1) % 26));
    // Each pass sends the mouse move before the key, so the last move is next to last and its x
    // holds the final loop index.
    EXPECT_EQ(events[events.size() - 2].x, flood - 1);
    // The key state still follows every event, kept or not.
    EXPECT_EQ(GetAsyncKeyState('A' + (flood - 1) % 26) != 0, (flood - 1) % 2 == 0);
}

TEST_F(RecordersTest, DebugLinesAndMessageBoxesKeepTheNewestWindow) {
    // Three times the stored length, so a kept line must have been cut.
    const std::u16string longLine(platform::debug_output::kLineLength * 3, u'x');
    const size_t lines = platform::debug_output::kLineWindow + 100;
    for (size_t i = 0; i < lines; i++) OutputDebugStringW(i + 1 == lines ? u"last" : longLine.c_str());
    const auto kept = platform::debug_output::Lines();
    ASSERT_EQ(kept.size(), platform::debug_output::kLineWindow);
    EXPECT_EQ(kept.front().size(), platform::debug_output::kLineLength);
    EXPECT_EQ(kept.back(), u"last");

    for (int i = 0; i < 3000; i++) MessageBoxW(nullptr, i == 2999 ? u"newest" : u"box", u"c", MB_OK);
    const auto boxes = platform::system::MessageBoxes();
    // Of 3000 boxes the oldest 1976 are gone.
    ASSERT_EQ(boxes.size(), 1024u);
    EXPECT_EQ(boxes.back().text, u"newest");
}

}  // namespace
