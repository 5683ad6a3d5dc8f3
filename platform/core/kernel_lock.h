// The one lock and condition of the platform kernel: every kernel object's
// state and the virtual clock change under it, so a wait on several objects
// sees one consistent picture and a clock advance wakes every timed wait.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace platform::internal {

std::mutex& KernelMutex();
std::condition_variable& KernelCondition();

// Waits under `lock` until `ready()` holds or `timeoutMs` passes on the
// platform clock (INFINITE: no time-out). Returns ready().
// Every wait registers itself, so that a test can tell when all platform
// threads sit idle (clock.h Settle).
bool WaitWithTimeout(std::unique_lock<std::mutex>& lock, uint32_t timeoutMs,
                     const std::function<bool()>& ready);

// Whether the calling thread was started by CreateThread (threads.cpp).
bool IsPlatformThread();
// A platform thread has ended: Settle looks again (clock.cpp).
void NotifyThreadEnded();

}  // namespace platform::internal
