// Window timers on the platform clock: a due timer gives its WM_TIMER when
// the window's thread finds no other message, as the system makes it.
#include <algorithm>
#include <map>
#include <mutex>

#include "platform/clock.h"
#include "platform/ui.h"
#include "window_table.h"

namespace platform::messages::internal {
namespace {

// The shortest period the system keeps.
constexpr UINT kLeastPeriodMs = 10;

// Times are in microseconds on the platform clock. SetTimer keeps periodUs at 10,000 or more, and
// the catch-up loop in TakeDueTimer needs that: with a period of 0 it would not end.
struct Timer {
    std::thread::id owner;
    uint64_t periodUs = 0;
    uint64_t due = 0;
    TIMERPROC proc = nullptr;
};

struct Timers {
    std::mutex mu;
    std::map<std::pair<uintptr_t, UINT_PTR>, Timer> timers;  // by window and id
};

// Made at first use and not deleted, so a thread still running at process exit finds the mutex and
// the map intact.
Timers& T() {
    static Timers* t = new Timers;
    return *t;
}

void Listen() {
    static std::once_flag once;
    std::call_once(once, [] { clock::AddAdvanceListener(&WakeMessageLoops); });
}

}  // namespace

// With several timers due, the first in map order (window, then id) is taken, not the one longest
// overdue. One call gives one message.
bool TakeDueTimer(std::thread::id owner, MSG* message) {
    const uint64_t now = clock::NowMicroseconds();
    std::lock_guard lock(T().mu);
    for (auto& [key, timer] : T().timers) {
        // For a period of 10,000 that was due at 10,000, a call at 35,000 moves due to 40,000 and
        // gives one message.
        if (timer.owner != owner || timer.due > now) continue;
        // Ticks missed while the thread was busy come as one.
        while (timer.due <= now) timer.due += timer.periodUs;
        *message = MSG{reinterpret_cast<HWND>(key.first), WM_TIMER, key.second,
                       reinterpret_cast<LPARAM>(timer.proc), DWORD(now / 1000), {0, 0}};
        return true;
    }
    return false;
}

// With no timers NextTimerDue gives UINT64_MAX, so this is false. It takes the lock itself and so
// must not be called with the lock held.
bool TimerDue(std::thread::id owner) { return NextTimerDue(owner) <= clock::NowMicroseconds(); }

uint64_t NextTimerDue(std::thread::id owner) {
    std::lock_guard lock(T().mu);
    uint64_t next = UINT64_MAX;
    for (const auto& [key, timer] : T().timers)
        if (timer.owner == owner) next = std::min(next, timer.due);
    return next;
}

void DropTimers(HWND window) {
    std::lock_guard lock(T().mu);
    std::erase_if(T().timers, [&](const auto& t) { return t.first.first == reinterpret_cast<uintptr_t>(window); });
}

void ResetTimers() {
    std::lock_guard lock(T().mu);
    T().timers.clear();
}

}  // namespace platform::messages::internal

namespace pmi = platform::messages::internal;

// Setting a window and id that already exist replaces the entry, so its period starts again from
// now.
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapseMs, TIMERPROC proc) {
    const auto owner = pmi::OwnerOf(window);
    if (!owner) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    pmi::Listen();
    // Widened before the multiplication, since 32 bits would overflow above 4,294,967 ms. An
    // elapse of 1 becomes 10 ms, stored as 10,000.
    const uint64_t period = uint64_t(std::max(elapseMs, pmi::kLeastPeriodMs)) * 1000;
    {
        // Held for the map alone and released before the wake: GetMessageW asks for timers under
        // its own lock, so this one stays the inner lock.
        std::lock_guard lock(pmi::T().mu);
        pmi::T().timers[{reinterpret_cast<uintptr_t>(window), id}] =
            pmi::Timer{*owner, period, platform::clock::NowMicroseconds() + period, proc};
    }
    pmi::WakeMessageLoops();  // a loop waiting for a later tick
    return id == 0 ? 1 : id;
}

BOOL KillTimer(HWND window, UINT_PTR id) {
    std::lock_guard lock(pmi::T().mu);
    return pmi::T().timers.erase({reinterpret_cast<uintptr_t>(window), id}) != 0;
}

namespace platform::ui {

// The periods are those kept, not those asked for: a timer set with 1 ms is listed with 10.
std::vector<std::pair<UINT_PTR, UINT>> Timers(HWND window) {
    std::lock_guard lock(pmi::T().mu);
    std::vector<std::pair<UINT_PTR, UINT>> out;
    for (const auto& [key, timer] : pmi::T().timers)
        if (key.first == reinterpret_cast<uintptr_t>(window)) out.push_back({key.second, UINT(timer.periodUs / 1000)});
    return out;
}

}  // namespace platform::ui
