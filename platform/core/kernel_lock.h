// The one lock of the platform kernel: every kernel object's state and the
// virtual clock change under it, so a wait on several objects sees one
// consistent picture. A thread blocked on kernel objects sleeps on its own
// condition and is linked into each object's list of waiters, so that a
// release wakes only threads waiting on that object; other waits (message
// queues, serial ports, a suspended thread's start) sleep on the kernel
// condition, which their owners notify.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <type_traits>

namespace platform::clock {
class CountedThread;
}

namespace platform::internal {

std::mutex& KernelMutex();
std::condition_variable& KernelCondition();
// The calling thread's own condition for waits on kernel objects.
std::condition_variable& ThreadCondition();

// A predicate seen by reference: no copy, no allocation. The callable must
// outlive the call it is passed to.
class ReadyRef {
public:
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, ReadyRef>>>
    ReadyRef(const F& f)  // NOLINT: converts like a std::function
        : context_(&f), call_([](const void* c) { return static_cast<bool>((*static_cast<const F*>(c))()); }) {}
    bool operator()() const { return call_(context_); }

private:
    const void* context_;
    bool (*call_)(const void*);
};

// A thread inside WaitWithTimeout; lives on its stack, under the kernel lock.
struct Waiter {
    Waiter(ReadyRef r, std::condition_variable* c) : ready(r), cv(c) {}
    ReadyRef ready;
    std::condition_variable* cv;  // the condition it sleeps on
    uint64_t deadline = UINT64_MAX;  // none
    bool platformThread = false;
    const clock::CountedThread* counted = nullptr;  // a thread Settle counts while it has work
    bool woken = false;  // told to look again and not yet back asleep
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
};

// One waiter's place in one object's list (a wait on n objects has n).
struct WaitLink {
    Waiter* waiter = nullptr;
    WaitLink* prev = nullptr;
    WaitLink* next = nullptr;
};

// An object's waiters, oldest first. Under the kernel lock.
struct WaitList {
    WaitLink* head = nullptr;
    WaitLink* tail = nullptr;
    bool empty() const { return head == nullptr; }
    void Add(WaitLink* link);
    void Remove(WaitLink* link);
};

// Under the kernel lock: wakes waiters on `list` whose wait is now satisfied,
// oldest first, until `available` are on their way (those woken before and
// not yet back count too). A woken waiter that finds its object taken sleeps
// again; one that leaves with objects still available wakes the next.
void WakeWaiters(WaitList& list, uint64_t available);

// Waits under `lock` until `ready()` holds or `timeoutMs` passes on the
// platform clock (INFINITE: no time-out). Returns ready().
// Every wait registers itself, so that a test can tell when all platform
// threads sit idle (clock.h Settle). This form sleeps on the kernel condition.
bool WaitWithTimeout(std::unique_lock<std::mutex>& lock, uint32_t timeoutMs, ReadyRef ready);
// The same for a waiter made by the caller (linked into object lists first).
bool WaitWithTimeout(std::unique_lock<std::mutex>& lock, uint32_t timeoutMs, Waiter& waiter);

// Whether the calling thread was started by CreateThread (threads.cpp).
bool IsPlatformThread();
// A platform thread has ended: Settle looks again (clock.cpp).
void NotifyThreadEnded();

}  // namespace platform::internal
