// Handles, named objects, events, mutexes, semaphores and the waits on them.
#include <deque>
#include <map>
#include <string_view>
#include <vector>

#include "kernel_counters_internal.h"
#include "kobjects_internal.h"
#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/kernel_counters.h"
#include "platform/kobjects.h"

namespace platform::internal {
namespace {

// Handle values: 0x1000 + 4 * (slot + kSlots * generation), all below 4 GB.
// A freed slot waits behind kReuseDepth others before it is used again, so
// that a handle value comes back only after about a million closes.
constexpr uint32_t kSlots = 1u << 18;
constexpr uint32_t kGenerations = 4095;
constexpr size_t kReuseDepth = 256;
constexpr uintptr_t kFirstHandle = 0x1000;

struct Slot {
    std::shared_ptr<KObject> object;
    uint32_t generation = 0;
};

struct HandleTable {
    std::vector<Slot> slots;
    std::deque<uint32_t> free;  // oldest first
    size_t live = 0;
};

HandleTable& Table() {
    static HandleTable table;
    return table;
}

// Found by a view of the name: a look-up copies nothing.
using NameTable = std::map<std::u16string, std::weak_ptr<KObject>, std::less<>>;
NameTable& Names() {
    static NameTable names;
    return names;
}

// The slot a handle names, or null when the handle is not open.
Slot* SlotOf(HANDLE h) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(h);
    if (value < kFirstHandle || (value - kFirstHandle) % 4 != 0) return nullptr;
    const uintptr_t n = (value - kFirstHandle) / 4;
    const uintptr_t index = n % kSlots, generation = n / kSlots;
    HandleTable& t = Table();
    if (index >= t.slots.size()) return nullptr;
    Slot& slot = t.slots[index];
    if (!slot.object || slot.generation != generation) return nullptr;
    return &slot;
}

std::shared_ptr<KObject> FreeSlot(Slot* slot) {
    HandleTable& t = Table();
    std::shared_ptr<KObject> object = std::move(slot->object);
    slot->object.reset();
    slot->generation = (slot->generation + 1) % kGenerations;
    t.free.push_back(static_cast<uint32_t>(slot - t.slots.data()));
    t.live--;
    return object;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KObject> object) {
    HandleTable& t = Table();
    uint32_t index;
    if (t.free.size() > kReuseDepth || (t.slots.size() == kSlots && !t.free.empty())) {
        index = t.free.front();
        t.free.pop_front();
    } else if (t.slots.size() < kSlots) {
        index = static_cast<uint32_t>(t.slots.size());
        t.slots.emplace_back();
    } else {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Slot& slot = t.slots[index];
    slot.object = std::move(object);
    t.live++;
    return reinterpret_cast<HANDLE>(kFirstHandle + 4 * (uintptr_t{index} + uintptr_t{kSlots} * slot.generation));
}

std::shared_ptr<KObject> LookupHandle(HANDLE h) {
    if (h == GetCurrentThread()) return CurrentThreadObject();
    Slot* slot = SlotOf(h);
    return slot == nullptr ? nullptr : slot->object;
}

KObject* FindHandle(HANDLE h) {
    if (h == GetCurrentThread()) return CurrentThreadObject().get();
    Slot* slot = SlotOf(h);
    return slot == nullptr ? nullptr : slot->object.get();
}

void RegisterName(const std::shared_ptr<KObject>& object) { Names()[object->name] = object; }

std::shared_ptr<KObject> LookupName(const std::u16string& name) {
    auto it = Names().find(name);
    return it == Names().end() ? nullptr : it->second.lock();
}

std::vector<std::shared_ptr<KObject>> DropHandles(bool (*drop)(const KObject& object)) {
    std::vector<std::shared_ptr<KObject>> dropped;
    for (Slot& slot : Table().slots)
        if (slot.object && drop(*slot.object)) dropped.push_back(FreeSlot(&slot));
    return dropped;
}

void AbandonMutexesOf(DWORD threadId) {
    for (Slot& slot : Table().slots) {
        KObject* object = slot.object.get();
        if (object == nullptr || object->kind != KObject::Kind::Mutex) continue;
        auto* m = static_cast<MutexObject*>(object);
        if (m->owner == threadId) {
            m->owner = 0;
            m->recursion = 0;
            m->abandoned = true;
            ObjectSignaled(m);
        }
    }
}

namespace {

// Finds a live named object, or makes one with `make`. Sets the last error
// to ERROR_ALREADY_EXISTS when it opened an existing one.
template <typename T, typename Make>
HANDLE CreateNamed(KObject::Kind kind, LPCWSTR name, Make make) {
    std::lock_guard<std::mutex> lock(KernelMutex());
    if (name != nullptr && name[0] != 0) {
        std::u16string key(name);
        auto it = Names().find(key);
        if (it != Names().end()) {
            if (auto existing = it->second.lock()) {
                if (existing->kind != kind) {
                    SetLastError(ERROR_INVALID_HANDLE);
                    return nullptr;
                }
                SetLastError(ERROR_ALREADY_EXISTS);
                return InsertHandle(existing);
            }
        }
        auto object = std::make_shared<T>();
        make(*object);
        object->name = key;
        Names()[key] = object;
        SetLastError(ERROR_SUCCESS);
        return InsertHandle(object);
    }
    auto object = std::make_shared<T>();
    make(*object);
    SetLastError(ERROR_SUCCESS);
    return InsertHandle(object);
}

template <typename T>
T* As(KObject* object, KObject::Kind kind) {
    if (object == nullptr || object->kind != kind) return nullptr;
    return static_cast<T*>(object);
}

template <typename T>
T* As(const std::shared_ptr<KObject>& object, KObject::Kind kind) {
    return As<T>(object.get(), kind);
}

// Under the kernel lock: how many waits the object can satisfy now
// (UINT64_MAX: any number).
uint64_t Available(const KObject* o) {
    switch (o->kind) {
        case KObject::Kind::Event: {
            auto* e = static_cast<const EventObject*>(o);
            return !e->signaled ? 0 : e->manualReset ? UINT64_MAX : 1;
        }
        case KObject::Kind::Mutex:
            return static_cast<const MutexObject*>(o)->owner == 0 ? 1 : 0;
        case KObject::Kind::Semaphore:
            return static_cast<uint64_t>(static_cast<const SemaphoreObject*>(o)->count);
        case KObject::Kind::Thread:
            return static_cast<const ThreadObject*>(o)->finished ? UINT64_MAX : 0;
        case KObject::Kind::MsgQueue:
        case KObject::Kind::File:
        case KObject::Kind::RamFile:
        case KObject::Kind::Mapping:
        case KObject::Kind::Storage:
            return o->Signaled() ? UINT64_MAX : 0;
    }
    return 0;
}

// Whether a wait on the object sleeps on the waiter's own condition: the
// kernel's objects say when they change; the others (message queues) notify
// the kernel condition.
bool TellsItsWaiters(KObject::Kind kind) {
    return kind == KObject::Kind::Event || kind == KObject::Kind::Mutex || kind == KObject::Kind::Semaphore ||
           kind == KObject::Kind::Thread;
}

// Under the kernel lock.
bool IsSignaled(KObject* o, DWORD self) {
    switch (o->kind) {
        case KObject::Kind::Event:
            return static_cast<EventObject*>(o)->signaled;
        case KObject::Kind::Mutex: {
            auto* m = static_cast<MutexObject*>(o);
            return m->owner == 0 || m->owner == self;
        }
        case KObject::Kind::Semaphore:
            return static_cast<SemaphoreObject*>(o)->count > 0;
        case KObject::Kind::Thread:
            return static_cast<ThreadObject*>(o)->finished;
        case KObject::Kind::MsgQueue:
            return o->Signaled();
        case KObject::Kind::File:
        case KObject::Kind::RamFile:
        case KObject::Kind::Mapping:
        case KObject::Kind::Storage:
            return false;
    }
    return false;
}

// Takes a signaled object; returns true when it was an abandoned mutex.
bool Acquire(KObject* o, DWORD self) {
    switch (o->kind) {
        case KObject::Kind::Event: {
            auto* e = static_cast<EventObject*>(o);
            if (!e->manualReset) e->signaled = false;
            return false;
        }
        case KObject::Kind::Mutex: {
            auto* m = static_cast<MutexObject*>(o);
            m->owner = self;
            m->recursion++;
            bool abandoned = m->abandoned;
            m->abandoned = false;
            return abandoned;
        }
        case KObject::Kind::Semaphore:
            static_cast<SemaphoreObject*>(o)->count--;
            platform::counters::Count(platform::counters::g_semaphoreTakes);
            return false;
        case KObject::Kind::Thread:
        case KObject::Kind::File:
        case KObject::Kind::MsgQueue:
        case KObject::Kind::RamFile:
        case KObject::Kind::Mapping:
        case KObject::Kind::Storage:
            return false;
    }
    return false;
}

// One call of WaitForMultipleObjects, on the caller's stack.
struct ObjectWait {
    KObject* const* objects;
    DWORD count;
    bool waitAll;
    DWORD self;
    DWORD which = 0;       // wait-any: the lowest signaled index
    bool taken = false;    // a pulse took the objects for the waiter
    DWORD result = WAIT_TIMEOUT;

    // Under the kernel lock; no side effect but `which`.
    bool Ready() {
        if (taken) return true;
        if (waitAll) {
            for (DWORD i = 0; i < count; i++)
                if (!IsSignaled(objects[i], self)) return false;
            return true;
        }
        for (DWORD i = 0; i < count; i++) {
            if (IsSignaled(objects[i], self)) {
                which = i;
                return true;
            }
        }
        return false;
    }

    // Under the kernel lock, once Ready(): takes what the wait asked for.
    DWORD Take() {
        if (taken) return result;
        if (waitAll) {
            bool abandoned = false;
            for (DWORD i = 0; i < count; i++) abandoned |= Acquire(objects[i], self);
            return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
        }
        return (Acquire(objects[which], self) ? WAIT_ABANDONED : WAIT_OBJECT_0) + which;
    }
};

// A waiter in an object's list, with the wait it belongs to.
struct ObjectWaiter : Waiter {
    ObjectWaiter(ReadyRef r, std::condition_variable* c, ObjectWait* w) : Waiter(r, c), wait(w) {}
    ObjectWaiter(ReadyRef r, Parker* p, ObjectWait* w) : Waiter(r, p), wait(w) {}
    ObjectWait* wait;
};

// The slow path of a wait: holds every object (a handle may be closed while
// the thread sleeps), links the thread into each object's list and sleeps.
DWORD Block(std::unique_lock<std::mutex>& lock, const HANDLE* handles, ObjectWait& wait, DWORD timeoutMs) {
    std::shared_ptr<KObject> held[MAXIMUM_WAIT_OBJECTS];
    WaitLink links[MAXIMUM_WAIT_OBJECTS];
    bool own = true;
    for (DWORD i = 0; i < wait.count; i++) {
        held[i] = LookupHandle(handles[i]);
        own = own && TellsItsWaiters(held[i]->kind);
    }
    auto ready = [&wait] { return wait.Ready(); };
    ObjectWaiter waiter =
        own ? ObjectWaiter(ready, ThreadParker(), &wait) : ObjectWaiter(ready, &KernelCondition(), &wait);
    for (DWORD i = 0; i < wait.count; i++) {
        links[i].waiter = &waiter;
        held[i]->waiters.Add(&links[i]);
    }
    const bool done = WaitWithTimeout(lock, timeoutMs, waiter);
    for (DWORD i = 0; i < wait.count; i++) held[i]->waiters.Remove(&links[i]);
    const DWORD result = done ? wait.Take() : WAIT_TIMEOUT;
    // Whatever this waiter was woken for and left behind goes to the next.
    for (DWORD i = 0; i < wait.count; i++) ObjectSignaled(held[i].get());
    return result;
}

}  // namespace

void ObjectSignaled(KObject* object) {
    if (object->waiters.empty()) return;
    const uint64_t available = Available(object);
    if (available > 0) WakeWaiters(object->waiters, available);
}

}  // namespace platform::internal

using namespace platform::internal;

BOOL CloseHandle(HANDLE h) {
    if (platform::faults::ShouldFail(platform::faults::Point::CloseHandle)) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    std::shared_ptr<KObject> object;
    {
        std::lock_guard<std::mutex> lock(KernelMutex());
        if (h == GetCurrentThread()) return TRUE;
        Slot* slot = SlotOf(h);
        if (slot == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        object = FreeSlot(slot);
        if (!object->name.empty() && object.use_count() == 1) Names().erase(object->name);
    }
    return object->Closed();
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (platform::faults::ShouldFail(platform::faults::Point::Wait)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    platform::counters::Count(platform::counters::g_waits);
    const DWORD self = GetCurrentThreadId();
    ThreadParker();
    KernelLock kernel;
    std::unique_lock<std::mutex>& lock = kernel.Lock();
    KObject* objects[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < count; i++) {
        objects[i] = FindHandle(handles[i]);
        if (objects[i] == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    ObjectWait wait{objects, count, waitAll != FALSE, self};
    if (wait.Ready()) return wait.Take();
    if (timeoutMs == 0) return WAIT_TIMEOUT;
    return Block(lock, handles, wait, timeoutMs);
}

DWORD WaitForSingleObject(HANDLE h, DWORD timeoutMs) {
    return WaitForMultipleObjects(1, &h, FALSE, timeoutMs);
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (platform::faults::ShouldFail(platform::faults::Point::EventCreate)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return CreateNamed<EventObject>(KObject::Kind::Event, name, [&](EventObject& e) {
        e.manualReset = manualReset != FALSE;
        e.signaled = initialState != FALSE;
    });
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) {
    std::lock_guard<std::mutex> lock(KernelMutex());
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto it = Names().find(std::u16string(name));
    std::shared_ptr<KObject> object = it == Names().end() ? nullptr : it->second.lock();
    if (!object || object->kind != KObject::Kind::Event) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return InsertHandle(object);
}

namespace {

template <typename F>
BOOL WithEvent(HANDLE h, F f) {
    KernelLock lock;
    auto* e = As<EventObject>(FindHandle(h), KObject::Kind::Event);
    if (e == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    f(*e);
    return TRUE;
}

}  // namespace

BOOL SetEvent(HANDLE h) {
    platform::counters::Count(platform::counters::g_sets);
    return WithEvent(h, [](EventObject& e) {
        e.signaled = true;
        if (!e.name.empty() && e.sets.size() < platform::kobjects::kEventSetLimit)
            e.sets.emplace_back(platform::clock::NowMicroseconds(), e.data);
        ObjectSignaled(&e);
    });
}

BOOL ResetEvent(HANDLE h) {
    platform::counters::Count(platform::counters::g_sets);
    return WithEvent(h, [](EventObject& e) { e.signaled = false; });
}

// The waiters that are blocked when the pulse comes take the event at once
// (one of them for an auto-reset event); then it is reset.
BOOL PulseEvent(HANDLE h) {
    platform::counters::Count(platform::counters::g_sets);
    return WithEvent(h, [](EventObject& e) {
        e.signaled = true;
        for (WaitLink* link = e.waiters.head; link != nullptr && e.signaled; link = link->next) {
            auto* waiter = static_cast<ObjectWaiter*>(link->waiter);
            ObjectWait* wait = waiter->wait;
            if (wait->taken || !wait->Ready()) continue;
            wait->result = wait->Take();
            wait->taken = true;
            if (!waiter->woken) platform::counters::Count(platform::counters::g_wakeups);
            waiter->woken = true;
            Wake(waiter);
        }
        e.signaled = false;
    });
}

BOOL SetEventData(HANDLE h, DWORD data) {
    return WithEvent(h, [&](EventObject& e) { e.data = data; });
}

DWORD GetEventData(HANDLE h) {
    DWORD data = 0;
    if (!WithEvent(h, [&](EventObject& e) { data = e.data; })) return 0;
    SetLastError(ERROR_SUCCESS);
    return data;
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
    if (platform::faults::ShouldFail(platform::faults::Point::MutexCreate)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    const DWORD self = GetCurrentThreadId();
    HANDLE h = CreateNamed<MutexObject>(KObject::Kind::Mutex, name, [&](MutexObject& m) {
        if (initialOwner) {
            m.owner = self;
            m.recursion = 1;
        }
    });
    return h;
}

BOOL ReleaseMutex(HANDLE h) {
    if (platform::faults::ShouldFail(platform::faults::Point::ReleaseMutex)) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    platform::counters::Count(platform::counters::g_releases);
    const DWORD self = GetCurrentThreadId();
    KernelLock lock;
    auto* m = As<MutexObject>(FindHandle(h), KObject::Kind::Mutex);
    if (m == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (m->owner != self || m->recursion == 0) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    if (--m->recursion == 0) {
        m->owner = 0;
        ObjectSignaled(m);
    }
    return TRUE;
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCWSTR name) {
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (platform::faults::ShouldFail(platform::faults::Point::SemaphoreCreate)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return CreateNamed<SemaphoreObject>(KObject::Kind::Semaphore, name, [&](SemaphoreObject& s) {
        s.count = initialCount;
        s.maximum = maximumCount;
    });
}

BOOL ReleaseSemaphore(HANDLE h, LONG releaseCount, LPLONG previousCount) {
    platform::counters::Count(platform::counters::g_releases);
    KernelLock lock;
    auto* s = As<SemaphoreObject>(FindHandle(h), KObject::Kind::Semaphore);
    if (s == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (releaseCount <= 0 || releaseCount > s->maximum - s->count) {
        SetLastError(releaseCount <= 0 ? ERROR_INVALID_PARAMETER : ERROR_TOO_MANY_POSTS);
        return FALSE;
    }
    if (previousCount != nullptr) *previousCount = s->count;
    s->count += releaseCount;
    ObjectSignaled(s);
    return TRUE;
}

namespace platform::kobjects {

bool MutexHeldByCaller(const char16_t* name) {
    if (name == nullptr) return false;
    const DWORD self = GetCurrentThreadId();
    std::lock_guard<std::mutex> lock(KernelMutex());
    auto it = Names().find(std::u16string_view(name));
    if (it == Names().end()) return false;
    auto object = it->second.lock();
    auto* m = As<MutexObject>(object, KObject::Kind::Mutex);
    return m != nullptr && m->owner == self;
}

std::vector<EventSet> EventSets(const char16_t* name) {
    std::vector<EventSet> out;
    if (name == nullptr) return out;
    std::lock_guard<std::mutex> lock(KernelMutex());
    auto it = Names().find(std::u16string(name));
    if (it == Names().end()) return out;
    auto object = it->second.lock();
    auto* e = As<EventObject>(object, KObject::Kind::Event);
    if (e == nullptr) return out;
    for (auto& [t, d] : e->sets) out.push_back({t, d});
    return out;
}

size_t OpenHandles() {
    std::lock_guard<std::mutex> lock(KernelMutex());
    return Table().live;
}

}  // namespace platform::kobjects

namespace platform::counters {

std::atomic<uint64_t> g_waits{0}, g_releases{0}, g_sets{0}, g_semaphoreTakes{0}, g_criticalSections{0},
    g_ioControls{0}, g_blocks{0}, g_wakeups{0}, g_idleWakeups{0};

KernelCounts Snapshot() {
    auto get = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
    KernelCounts k;
    k.waits = get(g_waits);
    k.releases = get(g_releases);
    k.sets = get(g_sets);
    k.semaphoreTakes = get(g_semaphoreTakes);
    k.criticalSections = get(g_criticalSections);
    k.ioControls = get(g_ioControls);
    k.blocks = get(g_blocks);
    k.wakeups = get(g_wakeups);
    k.idleWakeups = get(g_idleWakeups);
    return k;
}

}  // namespace platform::counters
