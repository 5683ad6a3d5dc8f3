// The platform clock: real (steady) time, or virtual time that moves only
// when advanced.
#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "kernel_lock.h"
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
std::atomic<int> g_timedWaiters{0};

}  // namespace

void UseRealTime() {
    std::lock_guard<std::mutex> lock(internal::KernelMutex());
    g_virtual = false;
    internal::KernelCondition().notify_all();
}

void UseVirtualTime() {
    std::lock_guard<std::mutex> lock(internal::KernelMutex());
    g_virtualNow = 0;
    g_virtual = true;
    internal::KernelCondition().notify_all();
}

bool IsVirtual() { return g_virtual; }

uint64_t NowMicroseconds() {
    if (g_virtual) return g_virtualNow;
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - Epoch()).count());
}

void Advance(uint64_t microseconds) {
    if (!g_virtual) return;
    std::lock_guard<std::mutex> lock(internal::KernelMutex());
    g_virtualNow += microseconds;
    internal::KernelCondition().notify_all();
}

int TimedWaiters() { return g_timedWaiters; }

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
    if (timeoutMs == INFINITE) {
        cond.wait(lock, ready);
        return true;
    }
    const uint64_t deadline = clock::NowMicroseconds() + uint64_t{timeoutMs} * 1000;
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
