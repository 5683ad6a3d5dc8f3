// Waits on kernel objects: a release wakes only what it can satisfy, a wait
// on several objects is woken by any of them, a stale handle stays refused
// when its slot is used again, and a wait allocates nothing. A program of
// its own: it counts the heap allocations its threads make.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/kernel_counters.h"
#include "platform/kobjects.h"
#include "platform/platform.h"
#include "windows.h"

namespace {
thread_local bool t_countAllocations = false;
std::atomic<int> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    if (t_countAllocations) g_allocations++;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (t_countAllocations) g_allocations++;
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using platform::counters::KernelCounts;
using platform::counters::Snapshot;

class Waits : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        platform::clock::UseVirtualTime();
    }
    void TearDown() override { platform::Reset(); }
};

// Spins (real time, bounded) until `done` holds.
template <typename F>
bool Eventually(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

struct OneWait {
    HANDLE object;
    std::atomic<int>* taken;
};

DWORD WaitLong(LPVOID p) {
    auto* w = static_cast<OneWait*>(p);
    if (WaitForSingleObject(w->object, 60'000) == WAIT_OBJECT_0) (*w->taken)++;
    return 0;
}

// Told by state: the waiters the platform woke, and those that woke to find
// nothing, counted by the platform itself.
TEST_F(Waits, OneSetOfAnAutoResetEventWakesOneOfTwoWaiters) {
    struct Case {
        const char* what;
        bool semaphore;
    };
    for (const Case& c : {Case{"auto-reset event", false}, Case{"semaphore released by one", true}}) {
        SCOPED_TRACE(c.what);
        std::atomic<int> taken{0};
        OneWait w{c.semaphore ? CreateSemaphoreW(nullptr, 0, 10, nullptr) : CreateEventW(nullptr, FALSE, FALSE, nullptr),
                  &taken};
        HANDLE threads[2];
        for (auto& t : threads) t = CreateThread(nullptr, 0, WaitLong, &w, 0, nullptr);
        ASSERT_TRUE(platform::clock::WaitForTimedWaiters(2));
        const KernelCounts before = Snapshot();
        ASSERT_TRUE(c.semaphore ? ReleaseSemaphore(w.object, 1, nullptr) : SetEvent(w.object));
        ASSERT_TRUE(Eventually([&] { return taken == 1; }));
        ASSERT_TRUE(platform::clock::WaitForTimedWaiters(1));
        const KernelCounts after = Snapshot();
        EXPECT_EQ(after.wakeups - before.wakeups, 1u);
        EXPECT_EQ(after.idleWakeups - before.idleWakeups, 0u);
        EXPECT_EQ(platform::clock::TimedWaiters(), 1);
        EXPECT_EQ(WaitForSingleObject(w.object, 0), WAIT_TIMEOUT) << "taken by the one woken";
        // The second set goes to the other waiter.
        ASSERT_TRUE(c.semaphore ? ReleaseSemaphore(w.object, 1, nullptr) : SetEvent(w.object));
        EXPECT_EQ(WaitForMultipleObjects(2, threads, TRUE, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(taken, 2);
        for (auto t : threads) CloseHandle(t);
        CloseHandle(w.object);
    }
}

struct ManyWait {
    HANDLE* objects;
    DWORD count;
    BOOL all;
    std::atomic<DWORD> result{0xDEAD};
};

DWORD WaitMany(LPVOID p) {
    auto* w = static_cast<ManyWait*>(p);
    w->result = WaitForMultipleObjects(w->count, w->objects, w->all, 60'000);
    return 0;
}

// The thread sleeps on four objects of four kinds; only the last one's
// release can end its wait.
TEST_F(Waits, WaitOnSeveralObjectsIsWokenByTheLast) {
    for (BOOL all : {FALSE, TRUE}) {
        SCOPED_TRACE(all ? "wait for all" : "wait for any");
        HANDLE mutex = CreateMutexW(nullptr, TRUE, nullptr);  // held by this thread
        HANDLE objects[4] = {CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr),
                             mutex, CreateSemaphoreW(nullptr, 0, 1, nullptr)};
        ManyWait w{objects, 4, all};
        HANDLE t = CreateThread(nullptr, 0, WaitMany, &w, 0, nullptr);
        ASSERT_TRUE(platform::clock::WaitForTimedWaiters(1));
        if (all) {
            SetEvent(objects[0]);
            SetEvent(objects[1]);
            ReleaseMutex(mutex);
        }
        EXPECT_TRUE(platform::clock::Settle());
        EXPECT_EQ(w.result, 0xDEADu) << "not before the last";
        ASSERT_TRUE(ReleaseSemaphore(objects[3], 1, nullptr));
        EXPECT_TRUE(Eventually([&] { return w.result != 0xDEADu; }));
        EXPECT_EQ(w.result, all ? WAIT_OBJECT_0 : WAIT_OBJECT_0 + 3);
        platform::clock::Advance(60'000'000);  // ends the wait if it was lost
        EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(objects[3], 0), WAIT_TIMEOUT) << "the semaphore was taken";
        EXPECT_EQ(WaitForSingleObject(objects[0], 0), WAIT_TIMEOUT);  // never set, or taken with the rest
        CloseHandle(t);
        if (!all) ReleaseMutex(mutex);
        for (HANDLE h : objects) CloseHandle(h);
    }
}

// A handle whose slot holds another object now is still refused.
TEST_F(Waits, StaleHandleIsRefusedAfterItsSlotIsReused) {
    std::vector<HANDLE> before(300), after(2000);
    for (HANDLE& h : before) h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE stale = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(stale, nullptr);
    ASSERT_TRUE(CloseHandle(stale));
    for (HANDLE h : before) CloseHandle(h);  // freed after it: its slot is used first
    for (HANDLE& h : after) {
        h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(h, nullptr);
        EXPECT_NE(h, stale);
    }
    EXPECT_FALSE(SetEvent(stale));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WaitForSingleObject(stale, 0), WAIT_FAILED);
    EXPECT_FALSE(CloseHandle(stale));
    for (HANDLE h : after) EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT) << "none was set through the stale one";
    for (HANDLE h : after) CloseHandle(h);
}

struct CountedWait {
    HANDLE object;
    int allocations = -1;
    DWORD result = 0;
};

DWORD WaitCounted(LPVOID p) {
    auto* w = static_cast<CountedWait*>(p);
    const int start = g_allocations;
    t_countAllocations = true;
    w->result = WaitForSingleObject(w->object, INFINITE);
    t_countAllocations = false;
    w->allocations = g_allocations - start;
    return 0;
}

// Waits that succeed at once, time out, block and are woken, on one object
// and on the most objects a wait takes: no heap allocation on the way.
TEST_F(Waits, WaitsAllocateNothing) {
    platform::clock::UseRealTime();
    HANDLE events[MAXIMUM_WAIT_OBJECTS];
    for (HANDLE& e : events) e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    HANDLE semaphore = CreateSemaphoreW(nullptr, 1, 1, nullptr);
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    ASSERT_EQ(WaitForSingleObject(events[0], 0), WAIT_OBJECT_0);  // the thread's first wait made what it needs
    const int start = g_allocations;
    t_countAllocations = true;
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, events, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseSemaphore(semaphore, 1, nullptr));
    ResetEvent(events[MAXIMUM_WAIT_OBJECTS - 1]);
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, events, TRUE, 5), WAIT_TIMEOUT);  // sleeps 5 ms
    EnterCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    t_countAllocations = false;
    EXPECT_EQ(g_allocations - start, 0);

    CountedWait w{semaphore};
    ASSERT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
    HANDLE t = CreateThread(nullptr, 0, WaitCounted, &w, 0, nullptr);
    ASSERT_TRUE(platform::clock::Settle());  // the thread sleeps in its wait
    EXPECT_TRUE(ReleaseSemaphore(semaphore, 1, nullptr));
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(w.result, WAIT_OBJECT_0);
    EXPECT_EQ(w.allocations, 0) << "a wait that blocked";
    CloseHandle(t);
    DeleteCriticalSection(&cs);
    CloseHandle(semaphore);
    for (HANDLE e : events) CloseHandle(e);
}

}  // namespace
