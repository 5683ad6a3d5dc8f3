// Threads with recorded priorities, thread ids, the per-thread last error and
// critical sections.
#include <atomic>
#include <thread>

#include "kernel_counters_internal.h"
#include "kobjects_internal.h"
#include "platform/faults.h"

namespace platform::internal {
namespace {

std::atomic<DWORD> g_nextThreadId{0x100};
std::atomic<size_t> g_running{0};
thread_local DWORD t_threadId = 0;
thread_local DWORD t_lastError = 0;
thread_local std::shared_ptr<ThreadObject> t_self;
thread_local bool t_platformThread = false;

const int kCeNormal = 248 + THREAD_PRIORITY_NORMAL;

}  // namespace

std::shared_ptr<ThreadObject> CurrentThreadObject() {
    if (!t_self) {
        t_self = std::make_shared<ThreadObject>();
        t_self->id = GetCurrentThreadId();
        t_self->priority = kCeNormal;
    }
    return t_self;
}

bool IsPlatformThread() { return t_platformThread; }

}  // namespace platform::internal

namespace platform::kobjects {
size_t RunningThreads() { return platform::internal::g_running; }
}  // namespace platform::kobjects

using namespace platform::internal;

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

DWORD GetCurrentThreadId() {
    if (t_threadId == 0) t_threadId = g_nextThreadId++;
    return t_threadId;
}

HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, DWORD, LPTHREAD_START_ROUTINE start, LPVOID param,
                    DWORD flags, LPDWORD threadId) {
    if (start == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (platform::faults::ShouldFail(platform::faults::Point::ThreadCreate)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto object = std::make_shared<ThreadObject>();
    object->id = g_nextThreadId++;
    object->priority = kCeNormal;
    object->suspendCount = (flags & CREATE_SUSPENDED) ? 1 : 0;
    HANDLE h;
    {
        std::lock_guard<std::mutex> lock(KernelMutex());
        h = InsertHandle(object);
    }
    if (threadId != nullptr) *threadId = object->id;
    g_running++;
    std::thread([object, start, param] {
        t_threadId = object->id;
        t_self = object;
        t_platformThread = true;
        ThreadParker();
        OwnCells();
        {
            std::unique_lock<std::mutex> lock(KernelMutex());
            KernelCondition().wait(lock, [&] { return object->suspendCount == 0; });
        }
        DWORD code = start(param);
        KernelLock lock;
        object->exitCode = code;
        object->finished = true;
        AbandonMutexesOf(object->id);
        ObjectSignaled(object.get());
        g_running--;
        NotifyThreadEnded();
    }).detach();
    return h;
}

namespace {

ThreadObject* ThreadOf(HANDLE h) {
    KObject* object = FindHandle(h);
    if (object == nullptr || object->kind != KObject::Kind::Thread) return nullptr;
    return static_cast<ThreadObject*>(object);
}

}  // namespace

DWORD ResumeThread(HANDLE h) {
    std::lock_guard<std::mutex> lock(KernelMutex());
    ThreadObject* t = ThreadOf(h);
    if (t == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0xFFFFFFFFu;
    }
    DWORD previous = t->suspendCount;
    if (t->suspendCount > 0 && --t->suspendCount == 0) KernelCondition().notify_all();
    return previous;
}

BOOL GetExitCodeThread(HANDLE h, LPDWORD exitCode) {
    std::lock_guard<std::mutex> lock(KernelMutex());
    ThreadObject* t = ThreadOf(h);
    if (t == nullptr || exitCode == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *exitCode = t->finished ? t->exitCode : STILL_ACTIVE;
    return TRUE;
}

BOOL CeSetThreadPriority(HANDLE h, int priority) {
    std::lock_guard<std::mutex> lock(KernelMutex());
    ThreadObject* t = ThreadOf(h);
    if (t == nullptr || priority < 0 || priority > 255) {
        SetLastError(t == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    t->priority = priority;
    return TRUE;
}

int CeGetThreadPriority(HANDLE h) {
    std::lock_guard<std::mutex> lock(KernelMutex());
    ThreadObject* t = ThreadOf(h);
    if (t == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    return t->priority;
}

// The eight application priorities are the top of the 256 kernel levels.
BOOL SetThreadPriority(HANDLE h, int priority) {
    if (priority < THREAD_PRIORITY_TIME_CRITICAL || priority > THREAD_PRIORITY_IDLE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return CeSetThreadPriority(h, 248 + priority);
}

int GetThreadPriority(HANDLE h) {
    int ce = CeGetThreadPriority(h);
    if (ce == THREAD_PRIORITY_ERROR_RETURN) return ce;
    return ce >= 248 ? ce - 248 : THREAD_PRIORITY_TIME_CRITICAL;
}

// A critical section is taken and left with one atomic operation when no
// other thread holds it; a thread that must wait does so as a kernel wait,
// so that it counts as blocked for Settle (clock.h) while the owner sleeps.
namespace {

// The owner and the count of waiting threads share one word, so that an
// owner leaves and learns whether anyone waits in one step: a leave that
// finds no one waiting touches the section no more, as a thread that takes
// it next may delete it at once.
struct CriticalSection {
    std::atomic<uint64_t> state{0};  // low 32 bits the owner, high 32 the waiting threads (counted under the kernel lock)
    uint32_t depth = 0;              // the owner's alone
    WaitList waiters;                // under the kernel lock
};

constexpr uint64_t kOneWaiter = uint64_t(1) << 32;
constexpr uint64_t kOwnerBits = 0xFFFFFFFFu;

CriticalSection* Cs(LPCRITICAL_SECTION cs) { return static_cast<CriticalSection*>(cs->impl); }

DWORD Owner(const CriticalSection* c, std::memory_order order = std::memory_order_seq_cst) {
    return DWORD(c->state.load(order) & kOwnerBits);
}

bool TryTake(CriticalSection* c, DWORD self) {
    uint64_t s = c->state.load();
    while ((s & kOwnerBits) == 0)
        if (c->state.compare_exchange_weak(s, s | self)) return true;
    return false;
}

bool SpinTake(CriticalSection* c, DWORD self) {
    for (int i = 0; i < kSpinsBeforeSleep; i++) {
        SpinPause();
        if (Owner(c, std::memory_order_relaxed) == 0 && TryTake(c, self)) return true;
    }
    return false;
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION cs) { cs->impl = new CriticalSection; }

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    delete Cs(cs);
    cs->impl = nullptr;
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
    platform::counters::Count(platform::counters::Counter::CriticalSections);
    const DWORD self = GetCurrentThreadId();
    CriticalSection* c = Cs(cs);
    if (Owner(c, std::memory_order_relaxed) == self) {
        c->depth++;
        return;
    }
    if (!TryTake(c, self) && !SpinTake(c, self)) {
        std::unique_lock<std::mutex> lock(KernelMutex());
        // Counted before the owner is looked at: a leaving owner that sees no
        // one waiting is seen to have left.
        c->state.fetch_add(kOneWaiter);
        auto ready = [c] { return Owner(c) == 0; };
        Waiter waiter(ready, ThreadParker());
        WaitLink link;
        link.waiter = &waiter;
        c->waiters.Add(&link);
        while (!TryTake(c, self)) WaitWithTimeout(lock, INFINITE, waiter);
        c->waiters.Remove(&link);
        c->state.fetch_sub(kOneWaiter);
    }
    c->depth = 1;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    CriticalSection* c = Cs(cs);
    if (Owner(c, std::memory_order_relaxed) != GetCurrentThreadId() || c->depth == 0) return;
    if (--c->depth != 0) return;
    uint64_t s = c->state.load();
    while ((s >> 32) == 0)
        if (c->state.compare_exchange_weak(s, s & ~kOwnerBits)) return;
    // Someone waits: it cannot take the section before this thread lets go
    // of the kernel lock, so the section stands until the wake is done.
    KernelLock lock;
    c->state.fetch_and(~kOwnerBits);
    WakeWaiters(c->waiters, 1);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    platform::counters::Count(platform::counters::Counter::CriticalSections);
    const DWORD self = GetCurrentThreadId();
    CriticalSection* c = Cs(cs);
    if (Owner(c, std::memory_order_relaxed) == self) {
        c->depth++;
        return TRUE;
    }
    if (!TryTake(c, self)) return FALSE;
    c->depth = 1;
    return TRUE;
}
