// Process-wide counts of the platform kernel's calls, for benchmarks: take a
// snapshot before and after a workload and look at the difference. Counted
// with relaxed atomics; never reset.
#pragma once

#include <cstdint>

namespace platform::counters {

struct KernelCounts {
    uint64_t waits = 0;           // WaitForSingleObject / WaitForMultipleObjects calls
    uint64_t releases = 0;        // ReleaseSemaphore and ReleaseMutex calls
    uint64_t sets = 0;            // SetEvent, ResetEvent and PulseEvent calls
    uint64_t semaphoreTakes = 0;  // semaphore units taken by waits (reader and writer locks)
    uint64_t criticalSections = 0;  // EnterCriticalSection / TryEnterCriticalSection calls
    uint64_t ioControls = 0;      // KernelIoControl calls
    uint64_t blocks = 0;          // waits that had to sleep
    uint64_t wakeups = 0;         // sleeping waiters told that their objects are ready
    uint64_t idleWakeups = 0;     // of those, the ones that found the object taken again
};

KernelCounts Snapshot();

}  // namespace platform::counters
