// The one clock of the platform. Real time by default; a test may switch to
// virtual time, which moves only when the test advances it (or, for the OS
// timer, when the counter is read; see hw/ostimer_model.h). Waits with a
// time-out, Sleep and GetTickCount all follow it.
#pragma once

#include <cstdint>

namespace platform::clock {

void UseRealTime();
void UseVirtualTime();
bool IsVirtual();
// For a program that runs one step on virtual time amid real time: virtual
// time from the clock's current reading on, then real time again from the
// virtual time reached (or later), so that the clock never moves back.
void EnterVirtualTime();
void LeaveVirtualTime();

// Microseconds since the platform started (real) or since UseVirtualTime.
uint64_t NowMicroseconds();

// Virtual time only: move the clock forward, waking every wait that expires.
void Advance(uint64_t microseconds);
// Called (no lock held) after every Advance: services that keep their own
// deadlines outside the platform's waits (window timers) look again.
void AddAdvanceListener(void (*listener)());

// Wall-clock time (UTC) as a file time: 100 ns units since 1601. Real time
// follows the host's clock; virtual time is the start set here (the default
// is 2026-01-01 00:00) plus the virtual time advanced since.
void SetVirtualUtcStart(uint64_t fileTime);
uint64_t UtcFileTime();

// Number of threads blocked in a wait or Sleep with a finite time-out.
int TimedWaiters();

// Blocks (real time) until at least `count` threads sit in a timed wait, or
// until `realTimeoutMs` passes; returns whether they did. Lets a test advance
// virtual time only once the thread it steers is waiting.
bool WaitForTimedWaiters(int count, uint32_t realTimeoutMs = 5000);

// Blocks (real time) until every thread started with CreateThread, and every
// CountedThread (below) while counted, sits in a wait that only an outside
// action can end: its objects unsignalled and its time-out, if any, still
// ahead on the platform clock. Returns whether that happened within
// `realTimeoutMs`. With virtual time, a test that settles
// before each advance sees the same run every time. The limit only guards
// against a thread stuck outside the platform's waits: a thread that is busy
// counts as not idle for as long as it runs, which on a loaded machine can be
// many seconds of real time.
bool Settle(uint32_t realTimeoutMs = 60000);

// The earliest time-out of any wait (microseconds on the platform clock),
// UINT64_MAX when none waits with one.
uint64_t NextDeadline();

// A thread the platform did not start that runs the system's code now and
// then (the USB host driver's event and completion threads). While it is
// counted, Settle waits for it as for a thread from CreateThread: until it
// sits in a platform wait that only an outside action can end. It is never
// one of kobjects::RunningThreads, so the leftovers count never sees it.
class CountedThread {
public:
    CountedThread() = default;
    ~CountedThread() { SetCounted(false); }
    CountedThread(const CountedThread&) = delete;
    CountedThread& operator=(const CountedThread&) = delete;

    // On the thread itself, before its first wait: its waits are this record's.
    void Bind();
    // From any thread, one at a time (under its owner's lock): whether Settle
    // waits for the thread now, i.e. it has work under way or queued.
    void SetCounted(bool counted);
    bool Counted() const { return counted_; }

private:
    bool counted_ = false;  // changes under the kernel lock
};

}  // namespace platform::clock
