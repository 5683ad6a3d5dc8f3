// Kernel objects: names, ownership, waits.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/kobjects.h"
#include "platform/platform.h"
#include "windows.h"

namespace {

// These tests check events, mutexes, semaphores, threads, critical sections and the fault switches
// through the Win32 calls. The fixture resets the platform on both sides of each test, so names,
// faults and clock settings do not carry over. Questions of ownership are asked from a second
// thread, which is joined before the test goes on. Tests that depend on time switch to the virtual
// clock, wait until the expected number of threads is blocked in timed waits, and then signal or
// advance.
class KernelObjects : public ::testing::Test {
protected:
    void SetUp() override { platform::Reset(); }
    void TearDown() override { platform::Reset(); }
};

TEST_F(KernelObjects, NamedObjectIsFoundByNameFromAnotherThread) {
    HANDLE a = CreateEventW(nullptr, TRUE, FALSE, u"Test-Event");
    ASSERT_NE(a, nullptr);
    // A new object leaves success as the last error. That is how a creator tells it from an
    // existing one, which also returns a valid handle.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    std::thread([] {
        HANDLE b = CreateEventW(nullptr, TRUE, FALSE, u"Test-Event");
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        // The data goes in before the event is set, so that whoever wakes on the event finds it
        // there.
        SetEventData(b, 0x1234);
        SetEvent(b);
        // The event and its name survive this close because a is still open.
        CloseHandle(b);
    }).join();
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    EXPECT_EQ(GetEventData(a), 0x1234u);
    HANDLE c = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Test-Event");
    EXPECT_NE(c, nullptr);
    CloseHandle(c);
    CloseHandle(a);
    // The last handle closed: the name is gone.
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Test-Event"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(KernelObjects, NameOfAnotherKindIsRefused) {
    HANDLE m = CreateMutexW(nullptr, FALSE, u"Shared-Name");
    ASSERT_NE(m, nullptr);
    // Events and mutexes share one set of names. A name held by the other kind gives no handle at
    // all, instead of one to the wrong object.
    EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, u"Shared-Name"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(m);
}

TEST_F(KernelObjects, MutexIsRecursiveAndOwnedByOneThread) {
    HANDLE m = CreateMutexW(nullptr, FALSE, u"GPIO--MUTEX");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    // The owner does not block on its own mutex; the wait adds one to its count. Two waits
    // therefore need the two releases below, and a third release fails.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(platform::kobjects::MutexHeldByCaller(u"GPIO--MUTEX"));
    std::thread([m] {
        EXPECT_FALSE(platform::kobjects::MutexHeldByCaller(u"GPIO--MUTEX"));
        EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
        // The thread holds nothing, since its wait timed out, so its release is refused and the
        // owner's count is untouched.
        EXPECT_FALSE(ReleaseMutex(m));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    }).join();
    EXPECT_TRUE(ReleaseMutex(m));
    // Still held once more.
    std::thread([m] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT); }).join();
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    std::thread([m] {
        EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(ReleaseMutex(m));
    }).join();
    CloseHandle(m);
}

// Returns while it still owns the mutex, which is how the mutex comes to be abandoned.
DWORD TakeAndQuit(LPVOID p) {
    WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
    return 7;
}

TEST_F(KernelObjects, MutexOfAFinishedThreadIsAbandoned) {
    HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
    HANDLE t = CreateThread(nullptr, 0, TakeAndQuit, m, 0, nullptr);
    ASSERT_NE(t, nullptr);
    // The mutex counts as abandoned once its owner has ended, so the test waits for the thread
    // before it tries the mutex.
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 7u);
    // WAIT_ABANDONED reports the lost owner but still hands the mutex over, which is why the
    // release below succeeds.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(t);
    CloseHandle(m);
}

// One instance serves all the threads of a test, so the counter is atomic and the instance must
// outlive them.
struct Waiter {
    HANDLE event;
    std::atomic<int>* woken;
};

// Counts a wake-up only if the event came. A wait that runs into its 2000 ms leaves the counter
// alone.
DWORD WaitOnce(LPVOID p) {
    auto* w = static_cast<Waiter*>(p);
    if (WaitForSingleObject(w->event, 2000) == WAIT_OBJECT_0) (*w->woken)++;
    return 0;
}

TEST_F(KernelObjects, AutoResetEventReleasesOneWaiter) {
    platform::clock::UseVirtualTime();
    std::atomic<int> woken{0};
    Waiter w{CreateEventW(nullptr, FALSE, FALSE, nullptr), &woken};
    HANDLE threads[3];
    for (auto& t : threads) t = CreateThread(nullptr, 0, WaitOnce, &w, 0, nullptr);
    // All three have to be blocked before the event is set. Only then does the drop to two waiters
    // show that exactly one was let go.
    ASSERT_TRUE(platform::clock::WaitForTimedWaiters(3));
    SetEvent(w.event);
    // The one released waiter leaves; the other two stay blocked.
    ASSERT_TRUE(platform::clock::WaitForTimedWaiters(2));
    while (woken == 0) std::this_thread::yield();
    // The released waiter took the signal with it, so nothing is left for this wait.
    EXPECT_EQ(WaitForSingleObject(w.event, 0), WAIT_TIMEOUT);
    // This is the waiters' full 2000 ms, so the other two time out and finish without counting.
    platform::clock::Advance(2'000'000);
    EXPECT_EQ(WaitForMultipleObjects(3, threads, TRUE, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(woken, 1);
    for (auto& t : threads) CloseHandle(t);
    CloseHandle(w.event);
}

TEST_F(KernelObjects, ManualResetEventReleasesEveryWaiterAndStaysSet) {
    std::atomic<int> woken{0};
    Waiter w{CreateEventW(nullptr, TRUE, FALSE, nullptr), &woken};
    HANDLE threads[3];
    for (auto& t : threads) t = CreateThread(nullptr, 0, WaitOnce, &w, 0, nullptr);
    // There is no need to wait until the threads are blocked: the event stays set, so a thread
    // that arrives late passes straight through.
    SetEvent(w.event);
    EXPECT_EQ(WaitForMultipleObjects(3, threads, TRUE, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(woken, 3);
    EXPECT_EQ(WaitForSingleObject(w.event, 0), WAIT_OBJECT_0);
    for (auto& t : threads) CloseHandle(t);
    CloseHandle(w.event);
}

TEST_F(KernelObjects, WaitForMultipleAnyAllAndTimeOut) {
    platform::clock::UseVirtualTime();
    // The first two are manual-reset and the third auto-reset, so e[2] is the one that shows
    // whether a wait took its signal.
    HANDLE e[3] = {CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr),
                   CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_TIMEOUT);
    SetEvent(e[2]);
    SetEvent(e[1]);
    // Both e[1] and e[2] are set, and the answer is index 1. The wait takes only the object it
    // reports, so e[2] keeps its signal.
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 1);  // lowest index first
    // "All" takes nothing until every object is signalled.
    EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(e[2], 0), WAIT_OBJECT_0);  // the auto-reset one was left set
    SetEvent(e[2]);
    SetEvent(e[0]);
    EXPECT_EQ(WaitForMultipleObjects(3, e, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e[2], 0), WAIT_TIMEOUT);  // taken by the wait for all

    // A timed wait ends when virtual time passes its deadline, not before.
    ResetEvent(e[0]);
    ResetEvent(e[1]);
    // A marker that differs from the expected result, so it shows whether the wait has returned.
    std::atomic<DWORD> result{0xDEAD};
    std::thread waiter([&] { result = WaitForMultipleObjects(2, e, TRUE, 500); });
    // The waiter must have fixed its deadline before time moves. From there, 499 ms leaves it
    // waiting and one more millisecond ends the 500.
    ASSERT_TRUE(platform::clock::WaitForTimedWaiters(1));
    platform::clock::Advance(499'000);
    ASSERT_TRUE(platform::clock::WaitForTimedWaiters(1));
    EXPECT_EQ(result, 0xDEADu);
    platform::clock::Advance(1'000);
    waiter.join();
    EXPECT_EQ(result, WAIT_TIMEOUT);
    // A wait on no objects is an error, not a wait that is satisfied at once.
    EXPECT_EQ(WaitForMultipleObjects(0, e, FALSE, 0), WAIT_FAILED);
    for (auto h : e) CloseHandle(h);
}

TEST_F(KernelObjects, SemaphoreCountsAndRefusesOverRelease) {
    // Starts at 1 with a maximum of 2, so one wait succeeds and the next finds nothing.
    HANDLE s = CreateSemaphoreW(nullptr, 1, 2, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    LONG previous = -1;
    // The count goes from 0 to 2 in one call, and previous receives the 0. One more would make 3,
    // over the maximum, and is refused.
    EXPECT_TRUE(ReleaseSemaphore(s, 2, &previous));
    EXPECT_EQ(previous, 0);
    EXPECT_FALSE(ReleaseSemaphore(s, 1, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
    // A starting count above the maximum is refused at creation.
    EXPECT_EQ(CreateSemaphoreW(nullptr, 3, 2, nullptr), nullptr);
    CloseHandle(s);
}

TEST_F(KernelObjects, SleepAndTickCountFollowVirtualTime) {
    platform::clock::UseVirtualTime();
    EXPECT_EQ(GetTickCount(), 0u);
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
        Sleep(2000);
        done = true;
    });
    // Without this the clock could move before Sleep has begun, and the sleeper would count its
    // 2000 ms from a later time.
    ASSERT_TRUE(platform::clock::WaitForTimedWaiters(1));
    platform::clock::Advance(1'999'000);
    EXPECT_FALSE(done);
    platform::clock::Advance(1'000);
    sleeper.join();
    EXPECT_TRUE(done);
    // The two steps add up to 2,000,000 microseconds, which is 2000 ticks of a millisecond.
    EXPECT_EQ(GetTickCount(), 2000u);
}

// The number travels in the pointer itself, so no object has to outlive the call that starts the
// thread.
DWORD ReturnParam(LPVOID p) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)); }

TEST_F(KernelObjects, ThreadPrioritiesAreRecorded) {
    // Starting it suspended keeps the thread from finishing, so the exit code and the priorities
    // can be checked while it is still active.
    HANDLE t = CreateThread(nullptr, 0, ReturnParam, reinterpret_cast<LPVOID>(uintptr_t{3}), CREATE_SUSPENDED,
                            nullptr);
    ASSERT_NE(t, nullptr);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_NORMAL);
    EXPECT_TRUE(SetThreadPriority(t, 5));
    EXPECT_EQ(GetThreadPriority(t), 5);
    // The eight levels of SetThreadPriority, 0 to 7, are the lowest of Windows CE's 256, from 248
    // to 255. Level 5 is therefore 248 + 5 = 253.
    EXPECT_EQ(CeGetThreadPriority(t), 253);
    EXPECT_TRUE(CeSetThreadPriority(t, 10));
    EXPECT_EQ(CeGetThreadPriority(t), 10);
    // 8 lies outside the levels 0 to 7.
    EXPECT_FALSE(SetThreadPriority(t, 8));
    // The return value is the suspend count from before the call, so 1 means that the thread now
    // runs.
    EXPECT_EQ(ResumeThread(t), 1u);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 3u);
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
    CloseHandle(t);
}

TEST_F(KernelObjects, LastErrorIsPerThread) {
    SetLastError(42);
    std::thread([] {
        // The new thread begins with no error, not with the 42 of the thread that started it.
        EXPECT_EQ(GetLastError(), 0u);
        SetLastError(7);
    }).join();
    EXPECT_EQ(GetLastError(), 42u);
}

TEST_F(KernelObjects, FaultSwitchesFailTheChosenCalls) {
    using platform::faults::Point;
    // The numbers say how many calls to let pass and how many to fail after that. With 1 and 1 the
    // first mutex is created, the second fails and the third is created again.
    platform::faults::Arm(Point::MutexCreate, 1, 1);
    HANDLE first = CreateMutexW(nullptr, FALSE, nullptr);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, nullptr), nullptr);
    HANDLE third = CreateMutexW(nullptr, FALSE, nullptr);
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(platform::faults::Hits(Point::MutexCreate), 1u);
    // With -1 the calls keep failing until Disarm.
    platform::faults::Arm(Point::Wait, 0, -1);
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_FAILED);
    platform::faults::Disarm(Point::Wait);
    // The failed waits took nothing, so this is the first time the mutex is owned and one release
    // is enough.
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
    ReleaseMutex(first);
    platform::faults::Arm(Point::Alloc);
    EXPECT_EQ(LocalAlloc(LPTR, 16), nullptr);
    void* p = LocalAlloc(LPTR, 16);
    EXPECT_NE(p, nullptr);
    LocalFree(p);
    CloseHandle(first);
    CloseHandle(third);
}

// A refusal met on another thread than the one that armed the switch is
// told apart: a background thread met it, not the call under test.
TEST_F(KernelObjects, FaultSwitchesTellTheThreadThatMetThem) {
    using platform::faults::Point;
    // One allocation passes and two fail. The first thread uses up the pass, the second thread
    // meets the first refusal and this thread the other, which makes two hits, one of them
    // elsewhere.
    platform::faults::Arm(Point::Alloc, 1, 2);
    std::thread([] {
        void* p = LocalAlloc(LPTR, 8);
        EXPECT_NE(p, nullptr);
        LocalFree(p);
    }).join();
    std::thread([] { EXPECT_EQ(LocalAlloc(LPTR, 8), nullptr); }).join();
    EXPECT_EQ(LocalAlloc(LPTR, 8), nullptr);
    EXPECT_EQ(platform::faults::Hits(Point::Alloc), 2u);
    EXPECT_EQ(platform::faults::HitsOnOtherThreads(Point::Alloc), 1u);
    platform::faults::Arm(Point::Alloc);
    EXPECT_EQ(platform::faults::HitsOnOtherThreads(Point::Alloc), 0u) << "cleared when armed again";
    platform::faults::Disarm(Point::Alloc);
}

TEST_F(KernelObjects, ClosedHandleIsInvalid) {
    // The count is compared with its own start, so handles that were already open do not matter.
    size_t before = platform::kobjects::OpenHandles();
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(platform::kobjects::OpenHandles(), before + 1);
    EXPECT_TRUE(CloseHandle(e));
    EXPECT_FALSE(CloseHandle(e));
    EXPECT_FALSE(SetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED);
    EXPECT_EQ(platform::kobjects::OpenHandles(), before);
}

// A thread that takes a section the moment another leaves it may delete it
// at once: the leave must be done with the section by then.
TEST_F(KernelObjects, ASectionCanBeDeletedByTheThreadThatTakesItNext) {
    // The overlap depends on how the threads are scheduled, so one round proves little; many
    // rounds give it the chance to happen.
    for (int round = 0; round < 5000; round++) {
        CRITICAL_SECTION cs;
        InitializeCriticalSection(&cs);
        std::atomic<bool> held{false};
        std::thread owner([&] {
            EnterCriticalSection(&cs);
            held = true;
            // The yields give the main thread time to arrive at the section while it is held, so
            // that the leave meets a waiter.
            for (int i = 0; i < 50; i++) std::this_thread::yield();
            LeaveCriticalSection(&cs);
        });
        while (!held) std::this_thread::yield();
        EnterCriticalSection(&cs);
        LeaveCriticalSection(&cs);
        // This comes before the join, so the owner may still be on its way out of
        // LeaveCriticalSection when the section is deleted.
        DeleteCriticalSection(&cs);
        owner.join();
    }
}

TEST_F(KernelObjects, CriticalSectionIsRecursive) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    // This has to be asked from another thread, since the owner would simply enter again. The two
    // entries above need the two leaves below before the section is free.
    std::thread([&] { EXPECT_FALSE(TryEnterCriticalSection(&cs)); }).join();
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    std::thread([&] {
        EXPECT_TRUE(TryEnterCriticalSection(&cs));
        LeaveCriticalSection(&cs);
    }).join();
    DeleteCriticalSection(&cs);
}

}  // namespace
