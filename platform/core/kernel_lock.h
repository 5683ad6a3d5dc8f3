// The one lock of the platform kernel: every kernel object's state and the
// virtual clock change under it, so a wait on several objects sees one
// consistent picture. A thread blocked on kernel objects sleeps on its own
// parker and is linked into each object's list of waiters, so that a
// release wakes only threads waiting on that object; other waits (message
// queues, serial ports, a suspended thread's start) sleep on the kernel
// condition, which their owners notify.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <type_traits>

namespace platform::clock {
class CountedThread;
}

namespace platform::internal {

std::mutex& KernelMutex();
// Makes `m` spin a little before it sleeps, for a lock held a few hundred
// nanoseconds at a time: a sleep and its wake-up cost far more. Called
// before the mutex is first used.
void MakeAdaptive(std::mutex& m);
std::condition_variable& KernelCondition();

// A lock held for a few microseconds is waited out on the processor before a
// thread sleeps: a sleep and its wake-up would cost more than the hold.
constexpr int kSpinsBeforeSleep = 200;
inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}
// The calling thread's own place to sleep in waits on kernel objects: a word
// it sleeps on (a futex) and its wakers bump. Unlike a condition it takes the
// kernel lock back uncontended, so its next release costs no system call. It
// outlives the thread (a later thread may take it over): a wake-up sent after
// the kernel lock is left may reach it after its thread has gone.
struct Parker {
    std::atomic<uint32_t> word{0};
};
// Made at the thread's first wait (or start), so that no later wait allocates.
Parker* ThreadParker();

// The kernel lock for a call that may wake waiters: the wake-ups are sent
// once the lock is left, so that a woken thread does not run straight into
// the lock still held by its waker.
class KernelLock {
public:
    KernelLock();
    ~KernelLock();
    KernelLock(const KernelLock&) = delete;
    KernelLock& operator=(const KernelLock&) = delete;
    std::unique_lock<std::mutex>& Lock() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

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
    Waiter(ReadyRef r, Parker* p) : ready(r), parker(p) {}
    ReadyRef ready;
    std::condition_variable* cv = nullptr;  // the condition it sleeps on, or
    Parker* parker = nullptr;               // its thread's own parker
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
// again; one that leaves with objects still available wakes the next. Under
// a KernelLock the wake-ups go out once it is left.
void WakeWaiters(WaitList& list, uint64_t available);
// Under the kernel lock: wakes the thread of `w` (under a KernelLock, once it
// is left).
void Wake(Waiter* w);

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
