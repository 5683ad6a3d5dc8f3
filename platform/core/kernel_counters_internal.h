// The counters behind platform/kernel_counters.h.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform::counters {

extern std::atomic<uint64_t> g_waits, g_releases, g_sets, g_semaphoreTakes, g_criticalSections, g_ioControls,
    g_blocks, g_wakeups, g_idleWakeups;

inline void Count(std::atomic<uint64_t>& counter, uint64_t n = 1) { counter.fetch_add(n, std::memory_order_relaxed); }

}  // namespace platform::counters
