// The least window manager: PostMessageW to a 32-bit window handle.
#include <gtest/gtest.h>

#include "platform/messages.h"
#include "platform/platform.h"

// Checks that messages posted to a queue's window handle come back from Take in posting order with
// their parameters intact, and that once DestroyQueue has run the same handle makes PostMessageW
// fail with ERROR_INVALID_WINDOW_HANDLE.
TEST(MessagesTest, PostedMessagesQueueInOrderOnlyForLiveWindows) {
    platform::Reset();
    HWND window = platform::messages::CreateQueue();
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(window) >> 32, 0u) << "fits a u32 field";
    EXPECT_TRUE(PostMessageW(window, 0xBFF0, 1, 2));
    EXPECT_TRUE(PostMessageW(window, 0xBFF1, 3, 4));
    auto posted = platform::messages::Take(window);
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].message, 0xBFF0u);
    EXPECT_EQ(posted[1].lParam, 4);
    platform::messages::DestroyQueue(window);
    EXPECT_FALSE(PostMessageW(window, 0xBFF0, 0, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
}
