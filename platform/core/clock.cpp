// The platform clock: real (steady) time, or virtual time that moves only
// when advanced.
#include "platform/clock.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kernel_counters_internal.h"
#include "kernel_lock.h"
#include "platform/kobjects.h"
#include "windows.h"

namespace platform::internal {

// Keeps the platform's time and the waits that depend on it. Time is either the steady clock plus
// an offset or a counter that Advance moves, and a change of either kind wakes the timed waiters
// to look again. WaitWithTimeout links a Waiter into one ring under the kernel mutex and sleeps on
// a futex or a condition variable until its ready() holds or its deadline passes. Wake-ups made
// under a KernelLock are mostly held back until the mutex is free. Settle and NextDeadline read
// the same ring to see who is idle and what falls due next.
void MakeAdaptive(std::mutex& m) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(m.native_handle(), &attributes);
    pthread_mutexattr_destroy(&attributes);
}

std::mutex& KernelMutex() {
    static std::mutex* m = [] {
        auto* mutex = new std::mutex;  // reached from detached threads at exit
        // Done inside the static's initialiser, so no other thread can hold or reach the mutex
        // yet.
        MakeAdaptive(*mutex);
        return mutex;
    }();
    return *m;
}

std::condition_variable& KernelCondition() {
    static std::condition_variable c;
    return c;
}

namespace {

// Parkers of threads that have ended, for the next threads to take.
struct ParkerPool {
    std::mutex mu;
    std::vector<Parker*> free;
};

// Not deleted, since a thread that ends late in the process still hands its parker back here.
ParkerPool& Pool() {
    static ParkerPool* pool = new ParkerPool;
    return *pool;
}

// Parkers go back to the pool and are not freed. A held-back wake-up keeps a bare pointer past the
// kernel lock, so it may arrive after its thread has ended; it then costs the next owner one
// needless look at its condition.
struct OwnParker {
    Parker* parker;
    OwnParker() {
        std::lock_guard<std::mutex> lock(Pool().mu);
        if (Pool().free.empty()) {
            parker = new Parker;
        } else {
            parker = Pool().free.back();
            Pool().free.pop_back();
        }
    }
    ~OwnParker() {
        std::lock_guard<std::mutex> lock(Pool().mu);
        Pool().free.push_back(parker);
    }
};

uint32_t* FutexWord(Parker* p) { return reinterpret_cast<uint32_t*>(&p->word); }

// The word changes before the wake call. If Park has read 7 but is not asleep yet, the word is now
// 8 and the futex wait for 7 returns at once, so the wake-up is not lost.
void Unpark(Parker* p) {
    p->word.fetch_add(1, std::memory_order_release);
    syscall(SYS_futex, FutexWord(p), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Sleeps until a wake-up after `seen` was read, `relative` passes (null: no
// limit) or the sleep ends early; the kernel lock is left meanwhile.
void Park(std::unique_lock<std::mutex>& lock, Parker* p, const timespec* relative) {
    // Read while the kernel lock is still held, so a change made by a thread that gets the lock
    // afterwards shows up as a different word.
    const uint32_t seen = p->word.load(std::memory_order_acquire);
    lock.unlock();
    syscall(SYS_futex, FutexWord(p), FUTEX_WAIT_PRIVATE, seen, relative, nullptr, 0);
    lock.lock();
}

// Wake-ups held back while a KernelLock is held.
struct Pending {
    std::condition_variable* cv;
    Parker* parker;
};
constexpr int kDeferredMost = 16;  // more are sent at once, under the lock
// These three belong to one thread each and need no lock.
thread_local bool t_deferring = false;
thread_local Pending t_deferred[kDeferredMost];
thread_local int t_deferredCount = 0;

void Send(const Pending& p) {
    if (p.parker != nullptr) Unpark(p.parker);
    else p.cv->notify_all();
}

void SendDeferred() {
    for (int i = 0; i < t_deferredCount; i++) Send(t_deferred[i]);
    t_deferredCount = 0;
}

}  // namespace

// Made on a thread's first call and the same for the rest of its life.
Parker* ThreadParker() {
    thread_local OwnParker own;
    return own.parker;
}

KernelLock::KernelLock() : lock_(KernelMutex()) { t_deferring = true; }

// The mutex is released before the wake-ups go out, so a woken thread does not run straight into a
// lock still held here. The holder may have unlocked it already, hence the test.
KernelLock::~KernelLock() {
    t_deferring = false;
    if (lock_.owns_lock()) lock_.unlock();
    SendDeferred();
}

namespace {

// Every thread inside WaitWithTimeout, under the kernel lock.
struct WaiterRing {
    Waiter* head = nullptr;
    void Add(Waiter* w) {
        w->prev = nullptr;
        w->next = head;
        if (head != nullptr) head->prev = w;
        head = w;
    }
    // Takes constant time and needs w to be in the ring; w's own links are left as they were.
    void Remove(Waiter* w) {
        if (w->prev != nullptr) w->prev->next = w->next;
        else head = w->next;
        if (w->next != nullptr) w->next->prev = w->prev;
    }
};

WaiterRing& Waiters() {
    static WaiterRing w;
    return w;
}

// Under the kernel lock: the clock moved or changed its kind; every timed
// wait looks at its deadline again.
void WakeTimedWaiters() {
    KernelCondition().notify_all();
    // Waiters on the shared condition were reached by the call above. Those without a deadline
    // stay asleep, as no clock change can end their wait.
    for (Waiter* w = Waiters().head; w != nullptr; w = w->next)
        if (w->deadline != UINT64_MAX && w->cv != &KernelCondition()) {
            if (w->parker != nullptr) Unpark(w->parker);
            else w->cv->notify_all();
        }
}

// Told whenever a thread starts to wait or ends; Settle listens.
std::condition_variable& IdleCondition() {
    static std::condition_variable c;
    return c;
}

}  // namespace

// Settle compares idle waiters with the number of running threads, so a thread's end can be what
// it was waiting for.
void NotifyThreadEnded() { IdleCondition().notify_all(); }

}  // namespace platform::internal

namespace platform::clock {
namespace {

using Steady = std::chrono::steady_clock;

// Fixed by the first call; real time counts from there.
const Steady::time_point& Epoch() {
    static const Steady::time_point epoch = Steady::now();
    return epoch;
}

std::atomic<bool> g_virtual{false};
std::atomic<uint64_t> g_virtualNow{0};
// Added to the steady clock's reading in real time: what LeaveVirtualTime
// kept of a virtual step.
std::atomic<uint64_t> g_realOffset{0};

uint64_t SteadyMicroseconds() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - Epoch()).count());
}
std::atomic<int> g_timedWaiters{0};

}  // namespace

// Drops the offset too, so the time may step back. Deadlines already set are not adjusted.
void UseRealTime() {
    std::lock_guard<std::mutex> lock(internal::KernelMutex());
    g_virtual = false;
    g_realOffset = 0;
    internal::WakeTimedWaiters();
}

// Starts again at 0, unlike EnterVirtualTime, which goes on from the current time.
void UseVirtualTime() {
    std::lock_guard<std::mutex> lock(internal::KernelMutex());
    g_virtualNow = 0;
    g_virtual = true;
    internal::WakeTimedWaiters();
}

void EnterVirtualTime() {
    std::lock_guard<std::mutex> lock(internal::KernelMutex());
    if (g_virtual) return;
    g_virtualNow = SteadyMicroseconds() + g_realOffset;
    g_virtual = true;
    internal::WakeTimedWaiters();
}

void LeaveVirtualTime() {
    std::lock_guard<std::mutex> lock(internal::KernelMutex());
    if (!g_virtual) return;
    const uint64_t steady = SteadyMicroseconds();
    // Keeps time from running backwards. Entered at 5 s and advanced by 10 s, virtual time is 15
    // s; if the steady clock then reads 6 s, the offset becomes 9 s and real time goes on from 15
    // s. If real time is already ahead, the old offset stays.
    if (g_virtualNow > steady + g_realOffset) g_realOffset = g_virtualNow - steady;
    g_virtual = false;
    internal::WakeTimedWaiters();
}

bool IsVirtual() { return g_virtual; }

// Takes no lock, because WaitWithTimeout and Settle call it while holding the kernel mutex, which
// cannot be locked twice by one thread.
uint64_t NowMicroseconds() {
    if (g_virtual) return g_virtualNow;
    return SteadyMicroseconds() + g_realOffset;
}

namespace {

std::mutex g_listenersMu;
std::vector<void (*)()>& Listeners() {
    static std::vector<void (*)()> listeners;
    return listeners;
}

}  // namespace

void Advance(uint64_t microseconds) {
    if (!g_virtual) return;
    {
        std::lock_guard<std::mutex> lock(internal::KernelMutex());
        g_virtualNow += microseconds;
        internal::WakeTimedWaiters();
    }
    std::vector<void (*)()> listeners;
    {
        std::lock_guard<std::mutex> lock(g_listenersMu);
        // Copied so that the listeners run with neither mutex held and may themselves wait, wake
        // or add listeners.
        listeners = Listeners();
    }
    for (auto* listener : listeners) listener();
}

// A listener added twice is still called once per advance.
void AddAdvanceListener(void (*listener)()) {
    std::lock_guard<std::mutex> lock(g_listenersMu);
    for (auto* l : Listeners())
        if (l == listener) return;
    Listeners().push_back(listener);
}

int TimedWaiters() { return g_timedWaiters; }

namespace {

// Counted threads the platform did not start; under the kernel lock.
size_t g_counted = 0;
thread_local const CountedThread* t_counted = nullptr;

// Under the kernel lock: every thread the platform started, and every
// counted one, is in a wait that nothing but an outside action (a set
// event, a clock advance) can end.
bool AllIdle(uint64_t now) {
    size_t idle = 0;
    for (const internal::Waiter* w = internal::Waiters().head; w != nullptr; w = w->next) {
        // Other threads are not part of the total below, so their waits must not be counted
        // either.
        if (!w->platformThread && (w->counted == nullptr || !w->counted->Counted())) continue;
        // Such a waiter is still in the ring but is about to run, so the platform is not at rest.
        if (w->deadline <= now || w->ready()) return false;
        idle++;
    }
    // With 3 running threads and 1 counted one, 4 idle waiters are needed.
    return idle == kobjects::RunningThreads() + g_counted;
}

}  // namespace

// AllIdle calls Counted() through this pointer, so the object must outlive the thread's waits.
void CountedThread::Bind() { t_counted = this; }

void CountedThread::SetCounted(bool counted) {
    if (counted == counted_) return;
    std::lock_guard<std::mutex> lock(internal::KernelMutex());
    counted_ = counted;
    if (counted) {
        g_counted++;
    } else {
        // A smaller total may now equal the idle waiters, so Settle is told to look again.
        g_counted--;
        internal::IdleCondition().notify_all();
    }
}

bool Settle(uint32_t realTimeoutMs) {
    std::unique_lock<std::mutex> lock(internal::KernelMutex());
    // The limit is in steady time even when the clock is virtual; when it runs out, one last look
    // decides the result.
    auto until = Steady::now() + std::chrono::milliseconds(realTimeoutMs);
    while (!AllIdle(NowMicroseconds())) {
        // Threads leaving a wait tell nobody: look again now and then.
        if (internal::IdleCondition().wait_until(lock, std::min(until, Steady::now() + std::chrono::milliseconds(2))) ==
                std::cv_status::timeout &&
            Steady::now() >= until)
            return AllIdle(NowMicroseconds());
    }
    return true;
}

// Waits without a limit carry UINT64_MAX, so that is also the result when nothing is timed.
uint64_t NextDeadline() {
    std::lock_guard<std::mutex> lock(internal::KernelMutex());
    uint64_t next = UINT64_MAX;
    for (const internal::Waiter* w = internal::Waiters().head; w != nullptr; w = w->next)
        next = std::min(next, w->deadline);
    return next;
}

// Polls, because no notification goes with the counter.
bool WaitForTimedWaiters(int count, uint32_t realTimeoutMs) {
    auto until = Steady::now() + std::chrono::milliseconds(realTimeoutMs);
    while (g_timedWaiters < count) {
        if (Steady::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace platform::clock

namespace platform::internal {

// Joins at the tail, so WakeWaiters, which starts at the head, serves the longest waiting first.
void WaitList::Add(WaitLink* link) {
    link->next = nullptr;
    link->prev = tail;
    if (tail != nullptr) tail->next = link;
    else head = link;
    tail = link;
}

// The link must be in this list: one with both neighbours null is taken for the sole entry, and
// head and tail are cleared.
void WaitList::Remove(WaitLink* link) {
    if (link->prev != nullptr) link->prev->next = link->next;
    else head = link->next;
    if (link->next != nullptr) link->next->prev = link->prev;
    else tail = link->prev;
    link->prev = link->next = nullptr;
}

// A waiter already woken but not yet run still uses up one unit. With 2 available and A woken, B
// and C ready, A and B take the two and C sleeps on. Waiters that are not ready cost nothing.
void WakeWaiters(WaitList& list, uint64_t available) {
    for (WaitLink* link = list.head; link != nullptr && available > 0; link = link->next) {
        Waiter* w = link->waiter;
        if (!w->woken) {
            if (!w->ready()) continue;
            w->woken = true;
            counters::Count(counters::Counter::Wakeups);
            Wake(w);
        }
        available--;
    }
}

// Copies the pointers rather than keeping w, which may be gone by the time they are used. When the
// buffer is full the wake-up goes out at once.
void Wake(Waiter* w) {
    if (t_deferring && t_deferredCount < kDeferredMost) t_deferred[t_deferredCount++] = {w->cv, w->parker};
    else Send({w->cv, w->parker});
}

bool WaitWithTimeout(std::unique_lock<std::mutex>& lock, uint32_t timeoutMs, ReadyRef ready) {
    Waiter waiter(ready, &KernelCondition());
    return WaitWithTimeout(lock, timeoutMs, waiter);
}

bool WaitWithTimeout(std::unique_lock<std::mutex>& lock, uint32_t timeoutMs, Waiter& waiter) {
    const bool timed = timeoutMs != INFINITE;
    // Widened before multiplying: 5,000,000 ms is 5,000,000,000 microseconds, too much for 32
    // bits.
    waiter.deadline = timed ? clock::NowMicroseconds() + uint64_t{timeoutMs} * 1000 : UINT64_MAX;
    // A condition that already holds succeeds without entering the ring, even with a timeout of 0.
    if (waiter.ready()) return true;
    waiter.platformThread = IsPlatformThread();
    waiter.counted = clock::t_counted;
    Waiters().Add(&waiter);
    counters::Count(counters::Counter::Blocks);
    IdleCondition().notify_all();
    // Unlinks the waiter on both ways out of the loop; the caller's lock is held again by then.
    struct Leave {
        Waiter* w;
        ~Leave() { Waiters().Remove(w); }
    } leave{&waiter};
    // What this thread was to wake goes out before it sleeps itself.
    SendDeferred();
    // For a parker the time is split: 2,500,000 microseconds become 2 s and 500,000,000 ns.
    auto sleep = [&](uint64_t microseconds) {  // UINT64_MAX: no limit
        if (waiter.parker != nullptr) {
            timespec relative{static_cast<time_t>(microseconds / 1000000),
                              static_cast<long>(microseconds % 1000000) * 1000};
            Park(lock, waiter.parker, microseconds == UINT64_MAX ? nullptr : &relative);
        } else if (microseconds == UINT64_MAX) {
            waiter.cv->wait(lock);
        } else {
            waiter.cv->wait_for(lock, std::chrono::microseconds(microseconds));
        }
    };
    while (!waiter.ready()) {
        if (waiter.woken) counters::Count(counters::Counter::IdleWakeups);  // taken before it ran
        // Cleared so that WakeWaiters can choose this waiter again if another thread took what it
        // was woken for.
        waiter.woken = false;
        if (!timed) {
            sleep(UINT64_MAX);
            continue;
        }
        const uint64_t now = clock::NowMicroseconds();
        // Comes after the ready() test, so a condition met right at the deadline still counts as
        // success.
        if (now >= waiter.deadline) return false;
        clock::g_timedWaiters++;
        // Virtual time does not pass by itself, so the sleep has no limit and relies on
        // WakeTimedWaiters.
        sleep(clock::IsVirtual() ? UINT64_MAX : waiter.deadline - now);
        clock::g_timedWaiters--;
    }
    return true;
}

}  // namespace platform::internal

// Waits on a condition that is never met, so only the deadline ends it; in virtual time that takes
// an advance or a change of clock. INFINITE does not return.
void Sleep(DWORD ms) {
    if (ms == 0) {
        std::this_thread::yield();
        return;
    }
    std::unique_lock<std::mutex> lock(platform::internal::KernelMutex());
    auto never = [] { return false; };
    platform::internal::Waiter waiter(never, platform::internal::ThreadParker());
    platform::internal::WaitWithTimeout(lock, ms, waiter);
}

// The cast wraps to 0 after 2^32 ms, about 49.7 days.
DWORD GetTickCount() { return static_cast<DWORD>(platform::clock::NowMicroseconds() / 1000); }
