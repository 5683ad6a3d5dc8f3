// System version, message boxes and the end of a program run in-process.
#include <windows.h>

#include <thread>

#include "platform/platform.h"
#include "platform/system.h"

#include <gtest/gtest.h>

namespace {

// Steers the reported version, the message box answers and the end of a program through
// platform::system, then checks what the Win32 calls return. The held-box test needs a second
// thread, because MessageBoxW does not return until the box is released.
class SystemTest : public ::testing::Test {
protected:
    void SetUp() override { platform::Reset(); }
    void TearDown() override { platform::Reset(); }
};

TEST_F(SystemTest, VersionIsSteeredAndCanBeUnreadable) {
    OSVERSIONINFOW v;
    v.dwOSVersionInfoSize = sizeof v;
    ASSERT_TRUE(GetVersionExW(&v));
    EXPECT_EQ(v.dwMajorVersion, 5u);
    platform::system::SetVersion(6, 2);
    ASSERT_TRUE(GetVersionExW(&v));
    EXPECT_EQ(v.dwMinorVersion, 2u);
    platform::system::SetVersionUnreadable(true);
    EXPECT_FALSE(GetVersionExW(&v));
    // The size field no longer matches the structure, so the call fails even with the version
    // readable again.
    v.dwOSVersionInfoSize = 4;
    platform::system::SetVersionUnreadable(false);
    EXPECT_FALSE(GetVersionExW(&v));
}

TEST_F(SystemTest, MessageBoxesAreRecordedAndAnswered) {
    platform::system::SetMessageBoxAnswer(IDNO);
    EXPECT_EQ(MessageBoxW(nullptr, u"Update?", u"Romburn", MB_YESNO), IDNO);
    auto boxes = platform::system::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"Update?");
    EXPECT_EQ(boxes[0].caption, u"Romburn");
    EXPECT_EQ(boxes[0].type, UINT(MB_YESNO));
}

TEST_F(SystemTest, HeldBoxStaysOpenUntilReleased) {
    platform::system::HoldMessageBoxes(true);
    int answer = 0;
    std::thread t([&] { answer = MessageBoxW(nullptr, u"held", u"x", MB_OK); });
    // Waiting until the box is open ensures the checks below see it held, not a thread yet to
    // start.
    ASSERT_TRUE(platform::system::WaitForOpenMessageBoxes(1));
    EXPECT_EQ(platform::system::OpenMessageBoxes(), 1);
    EXPECT_EQ(answer, 0);
    platform::system::ReleaseMessageBoxes();
    // Joining first makes it certain that the other thread has written answer before it is read.
    t.join();
    EXPECT_EQ(answer, IDOK);
    EXPECT_EQ(platform::system::OpenMessageBoxes(), 0);
}

TEST_F(SystemTest, ExitProcessEndsOnlyTheRun) {
    int after = 0;
    EXPECT_EQ(platform::system::RunProgram([&] {
        // Control does not come back from this call, so after stays 0. RunProgram returns the code
        // as a signed int, turning the cast value back into -3.
        ExitProcess(static_cast<UINT>(-3));
        after = 1;
        return 0;
    }), -3);
    EXPECT_EQ(after, 0);
    EXPECT_EQ(platform::system::RunProgram([] { return 42; }), 42);
    // Only the run ended by ExitProcess is counted, not the one that returned 42.
    EXPECT_EQ(platform::system::ProgramEnds(), 1);
}

}  // namespace
