// Message queues, RAM-file mappings, interlocked exchange, the idle check of
// virtual time, and the bus window values of a device key.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <ddkreg.h>
#include <msgqueue.h>

#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/kobjects.h"
#include "platform/platform.h"
#include "support/leftovers.h"
#include "windows.h"

namespace {

using platform::faults::Point;

// These tests check message queues, RAM-file mappings, interlocked calls, the idle check of the
// virtual clock and the reading of bus windows from the registry. SetUp takes a snapshot of
// leftovers after a Reset, and TearDown compares with it before the next Reset, so a test has to
// close what it opened. Where a call must block, a second thread makes it: the test lets that
// thread settle in its wait, then advances the clock, signals or closes a handle, and joins before
// reading the result.
class Ipc : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        before_ = support::Leftovers::Now();
    }
    void TearDown() override {
        EXPECT_EQ(support::Leftovers::Now(), before_);
        platform::Reset();
    }
    // Opens one end of a queue that holds a single message of at most 16 bytes, so one write fills
    // it. The first call with a name creates the queue and a later one joins it. By default an end
    // may exist without its partner; a test that wants the strict behaviour passes its own flags.
    static HANDLE End(const char16_t* name, bool read, DWORD flags = MSGQUEUE_NOPRECOMMIT | MSGQUEUE_ALLOW_BROKEN) {
        MSGQUEUEOPTIONS o{sizeof(MSGQUEUEOPTIONS), flags, 1, 16, read ? TRUE : FALSE};
        return CreateMsgQueue(name, &o);
    }
    support::Leftovers before_;
};

TEST_F(Ipc, QueueCarriesWholeMessagesInOrderAndBoundsThem) {
    // The declarators run from left to right, so w creates the queue and r finds it. The last
    // error checked below is therefore the one r left.
    HANDLE w = End(u"Q", false), r = End(u"Q", true);
    ASSERT_NE(w, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    BYTE a[3] = {1, 2, 3};
    ASSERT_TRUE(WriteMsgQueue(w, a, 3, 0, 0));
    // One message at most: the next write has no room.
    BYTE b[16] = {9};
    // 16 bytes is an allowed size, so it is the lack of room that fails this write, and a time-out
    // of 0 reports it at once.
    EXPECT_FALSE(WriteMsgQueue(w, b, 16, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    // 17 bytes is over the limit. The size error wins although the queue is full as well, so
    // waiting for room could not help.
    EXPECT_FALSE(WriteMsgQueue(w, b, 17, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // The read end counts as signalled while a message is queued, so it can be used in a wait.
    EXPECT_EQ(WaitForSingleObject(r, 0), WAIT_OBJECT_0);
    BYTE got[16] = {};
    DWORD n = 0, flags = 7;
    // Too small a buffer leaves the message queued.
    EXPECT_FALSE(ReadMsgQueue(r, got, 2, &n, 0, &flags));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // The same three bytes arrive after the failed read, which shows that it consumed nothing.
    ASSERT_TRUE(ReadMsgQueue(r, got, sizeof got, &n, 0, &flags));
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(std::memcmp(got, a, 3), 0);
    EXPECT_FALSE(ReadMsgQueue(r, got, sizeof got, &n, 0, &flags));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_TRUE(CloseMsgQueue(w));
    EXPECT_TRUE(CloseMsgQueue(r));
}

TEST_F(Ipc, TimeOutsFollowTheVirtualClock) {
    platform::clock::UseVirtualTime();
    HANDLE w = End(u"Q", false), r = End(u"Q", true);
    struct Args {
        HANDLE r;
        DWORD error;
        // Stays 0 until the read has returned, so it also tells whether the thread is still
        // waiting.
        uint64_t at;
    } args{r, 0, 0};
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* a = static_cast<Args*>(p);
            BYTE buf[16];
            DWORD n;
            BOOL ok = ReadMsgQueue(a->r, buf, sizeof buf, &n, 200, nullptr);
            a->error = ok ? 0 : GetLastError();
            a->at = platform::clock::NowMicroseconds();
            return 0;
        },
        &args, 0, nullptr);
    // The thread must be inside its wait before the clock moves, or its 200 ms would be counted
    // from a later start.
    ASSERT_TRUE(platform::clock::Settle());
    // Virtual time begins at 0, so 200 ms gives a deadline of 200,000 microseconds. The two steps
    // below, 199,000 and 1,000, stop just short of it and then reach it.
    EXPECT_EQ(platform::clock::NextDeadline(), 200'000u);
    platform::clock::Advance(199'000);
    ASSERT_TRUE(platform::clock::Settle());
    EXPECT_EQ(args.at, 0u);  // still waiting
    platform::clock::Advance(1'000);
    // Waiting for the thread itself makes its results final before they are read. It also has to
    // end before args, which lives on this stack, goes away.
    ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(args.error, static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_EQ(args.at, 200'000u);
    CloseHandle(t);
    CloseMsgQueue(w);
    CloseMsgQueue(r);
}

TEST_F(Ipc, ClosingTheOtherEndBreaksTheQueue) {
    platform::clock::UseVirtualTime();
    HANDLE w = End(u"Q", false);
    BYTE m[4] = {};
    // Allowed broken: a write before any reader is kept.
    ASSERT_TRUE(WriteMsgQueue(w, m, 4, 0, 0));
    // The message written above still fills the queue, so the next write has to wait for room.
    HANDLE r = End(u"Q", true);
    // A writer blocked for room wakes with the error once the reader goes.
    struct Args {
        HANDLE w;
        DWORD error;
    } args{w, 0};
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* a = static_cast<Args*>(p);
            BYTE x[4] = {};
            // Without a time limit, and with nobody reading, it is the closing of the reader that
            // ends this wait.
            a->error = WriteMsgQueue(a->w, x, 4, INFINITE, 0) ? 0 : GetLastError();
            return 0;
        },
        &args, 0, nullptr);
    // Makes sure the writer is already blocked. If the reader closed first, the write would fail
    // on entry and the wake-up would go untested.
    ASSERT_TRUE(platform::clock::Settle());
    CloseMsgQueue(r);
    ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(args.error, static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
    // The queue stays broken for later writes too, unlike at the start, when no reader had come
    // yet and the write was kept.
    EXPECT_FALSE(WriteMsgQueue(w, m, 4, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
    CloseHandle(t);
    CloseMsgQueue(w);

    // The reader drains what is left, then sees the writer gone.
    HANDLE w2 = End(u"P", false), r2 = End(u"P", true);
    ASSERT_TRUE(WriteMsgQueue(w2, m, 4, 0, 0));
    CloseMsgQueue(w2);
    DWORD n = 0;
    BYTE got[16];
    // The message outlives the writer that sent it. The second read asks to wait without limit but
    // returns at once with the error, since no writer is left to end the wait.
    EXPECT_TRUE(ReadMsgQueue(r2, got, sizeof got, &n, INFINITE, nullptr));
    EXPECT_FALSE(ReadMsgQueue(r2, got, sizeof got, &n, INFINITE, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
    CloseMsgQueue(r2);

    // Without the broken flag a write needs a reader.
    HANDLE w3 = End(u"S", false, MSGQUEUE_NOPRECOMMIT);
    EXPECT_FALSE(WriteMsgQueue(w3, m, 4, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
    CloseMsgQueue(w3);
}

TEST_F(Ipc, QueueFaultsAndBadArguments) {
    // The first field is the size of the structure, and 19 does not match it.
    MSGQUEUEOPTIONS bad{19, 0, 1, 16, TRUE};
    EXPECT_EQ(CreateMsgQueue(u"Q", &bad), nullptr);
    EXPECT_EQ(CreateMsgQueue(u"Q", nullptr), nullptr);
    platform::faults::Arm(Point::MsgQueueCreate);
    // The armed fault uses itself up on this call, so the same call on the next line succeeds.
    EXPECT_EQ(End(u"Q", true), nullptr);
    HANDLE r = End(u"Q", true), w = End(u"Q", false);
    platform::faults::Arm(Point::MsgQueueWrite);
    BYTE m[1] = {};
    // The fault shows up as a time-out although the wait is INFINITE, so the caller's error path
    // runs without blocking.
    EXPECT_FALSE(WriteMsgQueue(w, m, 1, INFINITE, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_FALSE(WriteMsgQueue(r, m, 1, 0, 0));  // not a write end
    DWORD n;
    EXPECT_FALSE(ReadMsgQueue(w, m, 1, &n, 0, nullptr));  // not a read end
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // An event handle is refused here and stays open, hence the CloseHandle after it.
    EXPECT_FALSE(CloseMsgQueue(e));
    CloseHandle(e);
    CloseMsgQueue(r);
    CloseMsgQueue(w);
}

TEST_F(Ipc, ViewsOfOneMappingShareBytesAtTheirOwnAddresses) {
    HANDLE file = CreateFileForMappingW(u"MFN_1_ORV", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                        OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_RANDOM_ACCESS, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0x18000, u"MSN_1_ORV");
    ASSERT_NE(mapping, nullptr);
    // A length of 0 maps the whole object, all 0x18000 bytes.
    auto* a = static_cast<BYTE*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(a, nullptr);
    // Another user opens it by name, with no file of its own.
    HANDLE again = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x18000, u"MSN_1_ORV");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    auto* b = static_cast<BYTE*>(MapViewOfFile(again, FILE_MAP_ALL_ACCESS, 0, 0, 0x18000));
    ASSERT_NE(b, nullptr);
    // The two views lie at different addresses, so users of a mapping can share offsets into it
    // but not pointers.
    EXPECT_NE(a, b);
    // 0x17FFF is the last byte of the 0x18000. One write goes through each view and is read
    // through the other.
    a[0x17FFF] = 0x5A;
    b[12] = 0xA5;
    EXPECT_EQ(b[0x17FFF], 0x5A);
    EXPECT_EQ(a[12], 0xA5);
    EXPECT_EQ(platform::kobjects::LiveViews(), 2u);
    // Past the end, or at an offset not on a page: refused.
    EXPECT_EQ(MapViewOfFile(again, FILE_MAP_WRITE, 0, 0, 0x18001), nullptr);
    EXPECT_EQ(MapViewOfFile(again, FILE_MAP_WRITE, 0, 100, 0), nullptr);
    EXPECT_TRUE(UnmapViewOfFile(b));
    EXPECT_FALSE(UnmapViewOfFile(b));
    EXPECT_TRUE(UnmapViewOfFile(a));
    CloseHandle(again);
    CloseHandle(mapping);
    // The RAM file lives as long as its own handle is open, even with the views and mappings gone.
    EXPECT_EQ(platform::kobjects::LiveRamFiles(), 1u);
    CloseHandle(file);
    EXPECT_EQ(platform::kobjects::LiveRamFiles(), 0u);
    // Gone with its last handle: opening by name alone fails now.
    EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, u"MSN_1_ORV"), nullptr);
}

TEST_F(Ipc, MappingFaultsAndFileDispositions) {
    // No file F exists yet, so OPEN_EXISTING fails. CREATE_NEW then makes it, and a second
    // CREATE_NEW is refused because it is there.
    EXPECT_EQ(CreateFileForMappingW(u"F", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    HANDLE f = CreateFileForMappingW(u"F", GENERIC_READ, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateFileForMappingW(u"F", GENERIC_READ, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
    // An empty file with no size given cannot be mapped.
    EXPECT_EQ(CreateFileMappingW(f, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
    platform::faults::Arm(Point::RamFileCreate);
    EXPECT_EQ(CreateFileForMappingW(u"G", GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
    platform::faults::Arm(Point::MappingCreate);
    EXPECT_EQ(CreateFileMappingW(f, nullptr, PAGE_READWRITE, 0, 4096, nullptr), nullptr);
    // The fault is spent on the call before, so this one goes through. The explicit size of 4096
    // is what makes the empty file mappable.
    HANDLE m = CreateFileMappingW(f, nullptr, PAGE_READONLY, 0, 4096, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0), nullptr);  // read-only mapping
    platform::faults::Arm(Point::MapView);
    EXPECT_EQ(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0), nullptr);
    void* v = MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0);
    ASSERT_NE(v, nullptr);
    UnmapViewOfFile(v);
    CloseHandle(m);
    CloseHandle(f);
}

TEST_F(Ipc, InterlockedExchangeReturnsThePreviousValue) {
    volatile LONG flag = 1;
    EXPECT_EQ(InterlockedExchange(&flag, 0), 1);
    EXPECT_EQ(InterlockedExchange(&flag, 7), 0);
    EXPECT_EQ(flag, 7);
    // The value is 7 and the comparand 5, so nothing is stored. The next call compares with 7 and
    // stores 3; both return the value found, which is 7.
    EXPECT_EQ(InterlockedCompareExchange(&flag, 3, 5), 7);
    EXPECT_EQ(InterlockedCompareExchange(&flag, 3, 7), 7);
    EXPECT_EQ(flag, 3);
}

TEST_F(Ipc, SettleWaitsForABusyThreadAndForAnExpiredTimeOut) {
    platform::clock::UseVirtualTime();
    HANDLE go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    struct Args {
        HANDLE go;
        int rounds;
    } args{go, 0};
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* a = static_cast<Args*>(p);
            while (a->rounds < 3 && WaitForSingleObject(a->go, 50) != WAIT_FAILED) a->rounds++;
            return 0;
        },
        &args, 0, nullptr);
    ASSERT_TRUE(platform::clock::Settle());
    // No time has passed and the event is not set, so the first wait is still going on.
    EXPECT_EQ(args.rounds, 0);
    SetEvent(go);
    // The thread has been released but may not have run yet. Settle has to wait until it has
    // counted the round and entered its next wait, or 0 could be read below.
    ASSERT_TRUE(platform::clock::Settle());
    EXPECT_EQ(args.rounds, 1);
    // The second wait began at time 0 and ends by time-out. The loop counts this as a round too,
    // since it stops on WAIT_FAILED only.
    platform::clock::Advance(50'000);  // the time-out has come: not idle until it ran
    ASSERT_TRUE(platform::clock::Settle());
    EXPECT_EQ(args.rounds, 2);
    platform::clock::Advance(50'000);
    ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(args.rounds, 3);
    ASSERT_TRUE(platform::clock::Settle());  // no thread left
    CloseHandle(t);
    CloseHandle(go);
}

// A thread the platform did not start counts for Settle only while it is
// counted, and then as a platform thread does; never as a running thread.
TEST_F(Ipc, SettleWaitsForAnOutsideThreadOnlyWhileItIsCounted) {
    platform::clock::UseVirtualTime();
    platform::clock::CountedThread counted;
    HANDLE go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<bool> release[2] = {false, false};
    std::thread outside([&] {
        // Bind runs on the outside thread, while SetCounted is called from the test's thread.
        counted.Bind();
        for (auto& r : release) {
            while (!r) std::this_thread::yield();  // busy outside every wait
            WaitForSingleObject(go, 1000);
        }
    });
    EXPECT_TRUE(platform::clock::Settle(10000));  // not counted: not looked at
    counted.SetCounted(true);
    // The thread is spinning on release[0], not waiting on a kernel object, so Settle gives up and
    // returns false.
    EXPECT_FALSE(platform::clock::Settle(100));
    EXPECT_EQ(platform::kobjects::RunningThreads(), before_.threads);
    release[0] = true;
    EXPECT_TRUE(platform::clock::Settle());  // in its wait
    // The wait of 1000 ms began at virtual time 0.
    EXPECT_EQ(platform::clock::NextDeadline(), 1'000'000u);
    platform::clock::Advance(1'000'000);  // its time-out has come, then it is busy again
    EXPECT_FALSE(platform::clock::Settle(100));
    // The thread is still spinning, now on release[1], but once it is no longer counted it does
    // not hold Settle up.
    counted.SetCounted(false);
    EXPECT_TRUE(platform::clock::Settle(10000));
    release[1] = true;
    // Virtual time stands still from here, so the last wait needs the event to end. The event
    // stays set until a wait takes it, so it does not matter if this comes before the thread gets
    // there.
    SetEvent(go);
    outside.join();
    CloseHandle(go);
}

// Adds an open registry key to the fixture. The key is opened after the base class takes its
// snapshot and closed before the base class compares, so it does not count as a leftover.
class WindowInfo : public Ipc {
protected:
    void SetUp() override {
        Ipc::SetUp();
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\Test", 0, nullptr, 0, 0, nullptr, &key_, nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        RegCloseKey(key_);
        Ipc::TearDown();
    }
    void Dword(const char16_t* name, DWORD v) {
        RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    }
    // Writes a list of strings in which "|" stands for the null after each one. "40|40|" becomes
    // 40, null, 40, null, and the added null closes the list: seven characters, 14 bytes. A text
    // without the last "|" would lack that closing null.
    void Multi(const char16_t* name, const std::u16string& text) {
        std::u16string t = text;
        t.push_back(0);
        for (auto& c : t)
            if (c == u'|') c = 0;
        RegSetValueExW(key_, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(t.data()),
                       DWORD(t.size() * sizeof(char16_t)));
    }
    HKEY key_ = nullptr;
};

TEST_F(WindowInfo, OneWindowAsDwordsSeveralAsHexStrings) {
    DDKWINDOWINFO info{};
    info.cbSize = sizeof info;
    // A key without any window values is no error: the call succeeds and reports zero windows.
    EXPECT_EQ(DDKReg_GetWindowInfo(key_, &info), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(info.dwNumMemWindows, 0u);
    Dword(u"InterfaceType", 0);
    Dword(u"MemBase", 0x41000000);
    Dword(u"MemLen", 0x40);
    ASSERT_EQ(DDKReg_GetWindowInfo(key_, &info), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(info.dwInterfaceType, 0u);
    ASSERT_EQ(info.dwNumMemWindows, 1u);
    EXPECT_EQ(info.memWindows[0].dwBase, 0x41000000u);
    EXPECT_EQ(info.memWindows[0].dwLen, 0x40u);
    // This replaces the DWORD of the same name with a list. The strings are read as hexadecimal,
    // with or without the 0x in front.
    Multi(u"MemBase", u"41000000|0x41700000|");
    Multi(u"MemLen", u"40|40|");
    ASSERT_EQ(DDKReg_GetWindowInfo(key_, &info), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(info.dwNumMemWindows, 2u);
    EXPECT_EQ(info.memWindows[1].dwBase, 0x41700000u);
    // Bases and lengths that do not pair up, or a malformed number.
    Multi(u"MemLen", u"40|");
    // Two bases face a single length here. The two cases below keep the pair but spoil its second
    // length: "g" is no hexadecimal digit, and nine digits do not fit in 32 bits.
    EXPECT_EQ(DDKReg_GetWindowInfo(key_, &info), static_cast<DWORD>(ERROR_INVALID_DATA));
    Multi(u"MemLen", u"40|4g|");
    EXPECT_EQ(DDKReg_GetWindowInfo(key_, &info), static_cast<DWORD>(ERROR_INVALID_DATA));
    Multi(u"MemLen", u"40|123456789|");
    EXPECT_EQ(DDKReg_GetWindowInfo(key_, &info), static_cast<DWORD>(ERROR_INVALID_DATA));
    info.cbSize = 4;
    // MemLen is still malformed at this point, so the answer shows that the structure size is
    // checked before the values.
    EXPECT_EQ(DDKReg_GetWindowInfo(key_, &info), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
