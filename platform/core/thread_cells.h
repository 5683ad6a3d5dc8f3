// Each thread's own cells: the kernel's call counts it made, and the handle
// slot it uses without the kernel lock. A thread writes only its own cells,
// so counting and pinning touch no memory another thread writes; the rare
// readers (a snapshot of the counts, a handle being closed) go through all.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform::internal {

enum class Count : int {
    Waits,
    Releases,
    Sets,
    SemaphoreTakes,
    CriticalSections,
    IoControls,
    Blocks,
    Wakeups,
    IdleWakeups,
    N
};

struct alignas(64) ThreadCells {
    std::atomic<uint64_t> counts[static_cast<int>(Count::N)] = {};
    std::atomic<const void*> pinned{nullptr};  // see kobjects.cpp's Pin
    std::atomic<bool> inUse{false};
    ThreadCells* next = nullptr;  // every cells made, never freed
};

// Made at the thread's start or first use; taken over by a later thread once
// this one ends (the counts stay: they are totals).
ThreadCells* MakeThreadCells();
extern thread_local constinit ThreadCells* t_cells;
inline ThreadCells* OwnCells() { return t_cells != nullptr ? t_cells : MakeThreadCells(); }
// Every cells ever made, newest first; safe to walk at any time.
ThreadCells* FirstCells();

}  // namespace platform::internal
