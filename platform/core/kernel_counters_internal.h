// The counters behind platform/kernel_counters.h: each thread counts in its
// own cells, a snapshot adds them up.
#pragma once

#include <atomic>
#include <cstdint>

#include "thread_cells.h"

namespace platform::counters {

using Counter = internal::Count;

// Only the calling thread writes its cells: no atomic read-modify-write.
inline void Count(Counter counter, uint64_t n = 1) {
    std::atomic<uint64_t>& c = internal::OwnCells()->counts[static_cast<int>(counter)];
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

}  // namespace platform::counters
