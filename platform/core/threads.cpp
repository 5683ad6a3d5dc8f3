// Threads with recorded priorities, thread ids, the per-thread last error and
// critical sections.
#include <atomic>
#include <thread>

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
        {
            std::unique_lock<std::mutex> lock(KernelMutex());
            KernelCondition().wait(lock, [&] { return object->suspendCount == 0; });
        }
        DWORD code = start(param);
        std::lock_guard<std::mutex> lock(KernelMutex());
        object->exitCode = code;
        object->finished = true;
        AbandonMutexesOf(object->id);
        g_running--;
        KernelCondition().notify_all();
        NotifyThreadEnded();
    }).detach();
    return h;
}

namespace {

ThreadObject* ThreadOf(HANDLE h) {
    auto object = LookupHandle(h);
    if (!object || object->kind != KObject::Kind::Thread) return nullptr;
    return static_cast<ThreadObject*>(object.get());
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

// Critical sections are kernel waits, so that a thread blocked on one counts
// as busy for Settle (clock.h) while its owner sleeps.
namespace {

struct CriticalSection {
    DWORD owner = 0;
    uint32_t depth = 0;
    uint32_t waiters = 0;
};

CriticalSection* Cs(LPCRITICAL_SECTION cs) { return static_cast<CriticalSection*>(cs->impl); }

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION cs) { cs->impl = new CriticalSection; }

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    delete Cs(cs);
    cs->impl = nullptr;
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
    const DWORD self = GetCurrentThreadId();
    CriticalSection* c = Cs(cs);
    std::unique_lock<std::mutex> lock(KernelMutex());
    if (c->owner != 0 && c->owner != self) {
        c->waiters++;
        WaitWithTimeout(lock, INFINITE, [&] { return c->owner == 0; });
        c->waiters--;
    }
    c->owner = self;
    c->depth++;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    CriticalSection* c = Cs(cs);
    std::lock_guard<std::mutex> lock(KernelMutex());
    if (c->owner != GetCurrentThreadId() || c->depth == 0) return;
    if (--c->depth == 0) {
        c->owner = 0;
        if (c->waiters != 0) KernelCondition().notify_all();
    }
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    const DWORD self = GetCurrentThreadId();
    CriticalSection* c = Cs(cs);
    std::lock_guard<std::mutex> lock(KernelMutex());
    if (c->owner != 0 && c->owner != self) return FALSE;
    c->owner = self;
    c->depth++;
    return TRUE;
}
