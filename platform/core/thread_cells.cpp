// Each thread's own cells, kept in one list that only grows.
#include "thread_cells.h"

namespace platform::internal {
namespace {

// Lends each thread a record from a shared lock-free list. MakeThreadCells claims a free record or
// pushes a new one, and CellsOwner marks it free at thread exit. Records are never deleted, so a
// walk from FirstCells needs no lock.
std::atomic<ThreadCells*> g_first{nullptr};

// Gives the cells back when the thread ends.
struct CellsOwner {
    ThreadCells* cells = nullptr;
    ~CellsOwner() {
        if (cells == nullptr) return;
        t_cells = nullptr;
        cells->inUse.store(false, std::memory_order_release);
    }
};
thread_local CellsOwner t_owner;

}  // namespace

constinit thread_local ThreadCells* t_cells = nullptr;

ThreadCells* MakeThreadCells() {
    ThreadCells* cells = nullptr;
    for (ThreadCells* c = g_first.load(std::memory_order_acquire); c != nullptr && cells == nullptr; c = c->next) {
        bool free = false;
        // The cheap read skips records in use; the exchange decides between threads wanting the
        // same one.
        if (!c->inUse.load(std::memory_order_relaxed) && c->inUse.compare_exchange_strong(free, true)) cells = c;
    }
    if (cells == nullptr) {
        cells = new ThreadCells;
        cells->inUse.store(true, std::memory_order_relaxed);
        ThreadCells* head = g_first.load(std::memory_order_relaxed);
        do {
            // Set before publishing; a failed exchange reloads `head`, so it is set again.
            cells->next = head;
        } while (!g_first.compare_exchange_weak(head, cells, std::memory_order_release, std::memory_order_relaxed));
    }
    t_owner.cells = cells;
    t_cells = cells;
    return cells;
}

ThreadCells* FirstCells() { return g_first.load(std::memory_order_acquire); }

}  // namespace platform::internal
