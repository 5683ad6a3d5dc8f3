// The platform clock: real (steady) time, or virtual time that moves only
// when advanced.
#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <list>
#include <thread>
#include <vector>

#include "kernel_lock.h"
#include "platform/kobjects.h"
#include "windows.h"

namespace platform::internal {

std::mutex& KernelMutex() {
    static std::mutex m;
    return m;
}

std::condition_variable& KernelCondition() {
    static std::condition_variable c;
    return c;
}

namespace {

// A thread inside WaitWithTimeout, under the kernel lock.
struct Waiter {
    const std::function<bool()>* ready;
    uint64_t deadline;  // UINT64_MAX: none
    bool platformThread;
};

std::list<Waiter>& Waiters() {
    static std::list<Waiter> w;
    return w;
}

// Told whenever a thread starts to wait or ends; Settle listens.
std::condition_variable& IdleCondition() {
    static std::condition_variable c;
    return c;
}

}  // namespace

void NotifyThreadEnded() { IdleCondition().notify_all(); }

}  // namespace platform::internal

namespace platform::clock {
namespace {

using Steady = std::chrono::steady_clock;

const Steady::time_point& Epoch() {
    static const Steady::time_point epoch = Steady::now();
    return epoch;
}

std::atomic<bool> g_virtual{false};
std::atomic<uint64_t> g_virtualNow{0};
// Added to the steady clock's reading in real time: what LeaveVirtualTime
// kept of a virtual step.
std::atomic<uint64_t> g_realOffset{0};

uint64_t SteadyMicroseconds() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - Epoch()).count());
}
std::atomic<int> g_timedWaiters{0};

}  // namespace

void UseRealTime() {
    std::lock_guard<std::mutex> lock(internal::KernelMutex());
    g_virtual = false;
    g_realOffset = 0;
    internal::KernelCondition().notify_all();
}

void UseVirtualTime() {
    std::lock_guard<std::mutex> lock(internal::KernelMutex());
    g_virtualNow = 0;
    g_virtual = true;
    internal::KernelCondition().notify_all();
}

void EnterVirtualTime() {
    std::lock_guard<std::mutex> lock(internal::KernelMutex());
    if (g_virtual) return;
    g_virtualNow = SteadyMicroseconds() + g_realOffset;
    g_virtual = true;
    internal::KernelCondition().notify_all();
}

void LeaveVirtualTime() {
    std::lock_guard<std::mutex> lock(internal::KernelMutex());
    if (!g_virtual) return;
    const uint64_t steady = SteadyMicroseconds();
    if (g_virtualNow > steady + g_realOffset) g_realOffset = g_virtualNow - steady;
    g_virtual = false;
    internal::KernelCondition().notify_all();
}

bool IsVirtual() { return g_virtual; }

uint64_t NowMicroseconds() {
    if (g_virtual) return g_virtualNow;
    return SteadyMicroseconds() + g_realOffset;
}

namespace {

std::mutex g_listenersMu;
std::vector<void (*)()>& Listeners() {
    static std::vector<void (*)()> listeners;
    return listeners;
}

}  // namespace

void Advance(uint64_t microseconds) {
    if (!g_virtual) return;
    {
        std::lock_guard<std::mutex> lock(internal::KernelMutex());
        g_virtualNow += microseconds;
        internal::KernelCondition().notify_all();
    }
    std::vector<void (*)()> listeners;
    {
        std::lock_guard<std::mutex> lock(g_listenersMu);
        listeners = Listeners();
    }
    for (auto* listener : listeners) listener();
}

void AddAdvanceListener(void (*listener)()) {
    std::lock_guard<std::mutex> lock(g_listenersMu);
    for (auto* l : Listeners())
        if (l == listener) return;
    Listeners().push_back(listener);
}

int TimedWaiters() { return g_timedWaiters; }

namespace {

// Under the kernel lock: every thread the platform started is in a wait that
// nothing but an outside action (a set event, a clock advance) can end.
bool AllIdle(uint64_t now) {
    size_t idle = 0;
    for (const internal::Waiter& w : internal::Waiters()) {
        if (!w.platformThread) continue;
        if (w.deadline <= now || (*w.ready)()) return false;
        idle++;
    }
    return idle == kobjects::RunningThreads();
}

}  // namespace

bool Settle(uint32_t realTimeoutMs) {
    std::unique_lock<std::mutex> lock(internal::KernelMutex());
    auto until = Steady::now() + std::chrono::milliseconds(realTimeoutMs);
    while (!AllIdle(NowMicroseconds())) {
        // Threads leaving a wait tell nobody: look again now and then.
        if (internal::IdleCondition().wait_until(lock, std::min(until, Steady::now() + std::chrono::milliseconds(2))) ==
                std::cv_status::timeout &&
            Steady::now() >= until)
            return AllIdle(NowMicroseconds());
    }
    return true;
}

uint64_t NextDeadline() {
    std::lock_guard<std::mutex> lock(internal::KernelMutex());
    uint64_t next = UINT64_MAX;
    for (const internal::Waiter& w : internal::Waiters()) next = std::min(next, w.deadline);
    return next;
}

bool WaitForTimedWaiters(int count, uint32_t realTimeoutMs) {
    auto until = Steady::now() + std::chrono::milliseconds(realTimeoutMs);
    while (g_timedWaiters < count) {
        if (Steady::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace platform::clock

namespace platform::internal {

bool WaitWithTimeout(std::unique_lock<std::mutex>& lock, uint32_t timeoutMs,
                     const std::function<bool()>& ready) {
    auto& cond = KernelCondition();
    const bool timed = timeoutMs != INFINITE;
    const uint64_t deadline = timed ? clock::NowMicroseconds() + uint64_t{timeoutMs} * 1000 : UINT64_MAX;
    if (ready()) return true;
    auto self = Waiters().insert(Waiters().end(), Waiter{&ready, deadline, IsPlatformThread()});
    IdleCondition().notify_all();
    struct Leave {
        std::list<Waiter>::iterator it;
        ~Leave() { Waiters().erase(it); }
    } leave{self};
    if (!timed) {
        cond.wait(lock, ready);
        return true;
    }
    while (!ready()) {
        const uint64_t now = clock::NowMicroseconds();
        if (now >= deadline) return false;
        clock::g_timedWaiters++;
        if (clock::IsVirtual()) {
            cond.wait(lock);
        } else {
            cond.wait_for(lock, std::chrono::microseconds(deadline - now));
        }
        clock::g_timedWaiters--;
    }
    return true;
}

}  // namespace platform::internal

void Sleep(DWORD ms) {
    if (ms == 0) {
        std::this_thread::yield();
        return;
    }
    std::unique_lock<std::mutex> lock(platform::internal::KernelMutex());
    platform::internal::WaitWithTimeout(lock, ms, [] { return false; });
}

DWORD GetTickCount() { return static_cast<DWORD>(platform::clock::NowMicroseconds() / 1000); }
