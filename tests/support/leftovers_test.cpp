// The leftovers snapshot sees each kind of thing a run can leave behind, and
// says which one it is.
#include <gtest/gtest.h>

#include <windows.h>

#include "platform/platform.h"
#include "support/leftovers.h"

namespace {

using support::Leftovers;

class LeftoversTest : public ::testing::Test {
protected:
    void SetUp() override { platform::Reset(); }
    void TearDown() override { platform::Reset(); }
};

// Keeps its thread blocked until the test sets the event, so that the thread is certain to be
// running when the second snapshot is taken.
DWORD WaitForEvent(LPVOID event) {
    WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
    return 0;
}

TEST_F(LeftoversTest, EachKindIsCountedUntilGivenBack) {
    const Leftovers before = Leftovers::Now();

    // Manual reset and not signalled at first: once set it stays set, so the thread gets through
    // even if it begins its wait after SetEvent.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    HLOCAL block = LocalAlloc(LMEM_FIXED, 16);
    ASSERT_NE(block, nullptr);
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\Leftovers", 0, nullptr, 0, 0, nullptr, &key,
                              &disposition),
              ERROR_SUCCESS);
    // INVALID_HANDLE_VALUE asks for a mapping without a file of its own, so it adds one handle and
    // no file handle beside it.
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
    ASSERT_NE(mapping, nullptr);
    void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
    ASSERT_NE(view, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, WaitForEvent, event, 0, nullptr);
    ASSERT_NE(thread, nullptr);

    const Leftovers held = Leftovers::Now();
    EXPECT_EQ(held.handles, before.handles + 3);  // the event, the mapping, the thread
    EXPECT_EQ(held.threads, before.threads + 1);
    EXPECT_EQ(held.allocations, before.allocations + 1);
    EXPECT_EQ(held.views, before.views + 1);
    EXPECT_EQ(held.registryKeys, before.registryKeys + 1);
    // RAM files are equal in both snapshots and therefore missing from the text.
    EXPECT_EQ(support::Difference(before, held),
              "3 handles more, 1 thread more, 1 allocation more, 1 view more, 1 registry key more");
    EXPECT_NE(held, before);

    SetEvent(event);
    // Closing a thread's handle does not end the thread. Without this wait it could still be
    // running, and counted, at the last snapshot. The event has to be set first, or the wait would
    // never return.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    RegCloseKey(key);
    LocalFree(block);
    CloseHandle(event);
    EXPECT_EQ(Leftovers::Now(), before);
    EXPECT_EQ(support::Difference(before, Leftovers::Now()), "");
}

// Both snapshots are filled by hand, so nothing here depends on the platform's counts. The one RAM
// file on each side shows that Difference skips equal counts while Describe lists them.
TEST_F(LeftoversTest, SaysWhatIsFewer) {
    Leftovers before;
    before.handles = 2;
    before.ramFiles = 1;
    Leftovers after;
    after.ramFiles = 1;
    after.allocations = 1;
    EXPECT_EQ(support::Difference(before, after), "2 handles fewer, 1 allocation more");
    EXPECT_EQ(support::Describe(after),
              "0 handles, 0 threads, 1 allocation, 0 views, 1 RAM file, 0 registry keys");
}

}  // namespace
