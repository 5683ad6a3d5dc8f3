// Kernel objects behind HANDLE values. All state is guarded by the kernel
// lock (kernel_lock.h); each object keeps the list of threads waiting on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include <memory>
#include <string>

#include "kernel_lock.h"
#include "windows.h"

namespace platform::internal {

struct KObject {
    enum class Kind { Event, Mutex, Semaphore, Thread, File, Storage, MsgQueue, RamFile, Mapping };
    explicit KObject(Kind k) : kind(k) {}
    virtual ~KObject() = default;
    // CloseHandle calls it once the handle is gone, outside the kernel lock
    // (a device file's close reaches driver code that uses kernel objects);
    // its result is CloseHandle's.
    virtual BOOL Closed() { return TRUE; }
    // Under the kernel lock: whether a wait on the handle is satisfied
    // (objects other than the kernel's own synchronisation objects).
    virtual bool Signaled() const { return false; }
    const Kind kind;
    std::u16string name;
    WaitList waiters;
};

struct EventObject : KObject {
    EventObject() : KObject(Kind::Event) {}
    bool manualReset = false;
    bool signaled = false;
    DWORD data = 0;
    std::vector<std::pair<uint64_t, DWORD>> sets;  // named events: (clock, data) at each SetEvent
};

// A mutex's or semaphore's state is one word, so that a take or release
// that finds nobody waiting is one atomic operation without the kernel lock.
// While kKernelHeld is set the word changes only under the kernel lock: a
// call under it has claimed the object, or threads wait on it.
constexpr uint64_t kKernelHeld = 1ull << 63;

struct MutexObject : KObject {
    MutexObject() : KObject(Kind::Mutex) {}
    // Bits 0-31 the owner's thread id (0 = free), 32-61 the recursion.
    static constexpr uint64_t kAbandoned = 1ull << 62;
    static constexpr uint64_t kOneRecursion = 1ull << 32;
    static constexpr uint64_t kRecursionMask = ((1ull << 30) - 1) << 32;
    static DWORD Owner(uint64_t word) { return static_cast<DWORD>(word); }
    static uint32_t Recursion(uint64_t word) { return static_cast<uint32_t>((word & kRecursionMask) >> 32); }
    DWORD owner() const { return Owner(word.load()); }
    std::atomic<uint64_t> word{0};
};

struct SemaphoreObject : KObject {
    SemaphoreObject() : KObject(Kind::Semaphore) {}
    // Bits 0-31 the count.
    static LONG Count(uint64_t word) { return static_cast<LONG>(static_cast<uint32_t>(word)); }
    LONG count() const { return Count(word.load()); }
    std::atomic<uint64_t> word{0};
    LONG maximum = 0;
};

struct ThreadObject : KObject {
    ThreadObject() : KObject(Kind::Thread) {}
    DWORD id = 0;
    bool finished = false;
    DWORD exitCode = STILL_ACTIVE;
    int priority = 251;  // CE scale 0-255; 248 + THREAD_PRIORITY_NORMAL
    DWORD suspendCount = 0;
};

// Under the kernel lock. A handle is a slot of a direct table and the
// slot's generation: a closed handle stays refused when its slot is reused.
HANDLE InsertHandle(std::shared_ptr<KObject> object);
std::shared_ptr<KObject> LookupHandle(HANDLE h);
// The same without a copy of the reference: valid while the lock is held
// and the handle open.
KObject* FindHandle(HANDLE h);

// Under the kernel lock: `object` changed in a way that may satisfy a wait
// (set, released, finished, a message arrived); its ready waiters are woken.
void ObjectSignaled(KObject* object);
// Under the kernel lock: takes every handle whose object `drop` picks out of
// the table without closing it (a power cycle forgets them).
std::vector<std::shared_ptr<KObject>> DropHandles(bool (*drop)(const KObject& object));

// Under the kernel lock: the named-object table (one namespace for every
// kind, as on the device).
void RegisterName(const std::shared_ptr<KObject>& object);
std::shared_ptr<KObject> LookupName(const std::u16string& name);

// The calling thread's own object (made on first use for threads the
// platform did not start).
std::shared_ptr<ThreadObject> CurrentThreadObject();

// Under the kernel lock: a finished thread's mutexes become abandoned.
void AbandonMutexesOf(DWORD threadId);

}  // namespace platform::internal
