// Handles, named objects, events, mutexes, semaphores and the waits on them.
#include <deque>
#include <map>
#include <string_view>
#include <thread>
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
// Slots come in chunks that never move or go away, so that a call may find
// its object without the kernel lock.
constexpr uint32_t kChunkSlots = 1024;
constexpr uint32_t kChunks = kSlots / kChunkSlots;

struct Slot {
    std::shared_ptr<KObject> object;  // under the kernel lock
    uint32_t generation = 0;          // under the kernel lock
    uint32_t index = 0;
    // For calls outside the kernel lock: generation + 1 while open (0 when
    // free), and the object.
    std::atomic<uint32_t> open{0};
    std::atomic<KObject*> raw{nullptr};
};

struct HandleTable {
    std::atomic<Slot*> chunks[kChunks] = {};
    uint32_t size = 0;          // slots handed out so far
    std::deque<uint32_t> free;  // oldest first
    size_t live = 0;
    Slot& At(uint32_t index) {
        return chunks[index / kChunkSlots].load(std::memory_order_relaxed)[index % kChunkSlots];
    }
};

HandleTable& Table() {
    static HandleTable* table = new HandleTable;  // used by detached threads at exit
    return *table;
}

// Found by a view of the name: a look-up copies nothing.
using NameTable = std::map<std::u16string, std::weak_ptr<KObject>, std::less<>>;
NameTable& Names() {
    static NameTable names;
    return names;
}
// Goes up whenever a name comes or goes (under the kernel lock), so that a
// thread may keep what a name stood for while it stays.
std::atomic<uint64_t> g_namesVersion{1};
void NamesChanged() { g_namesVersion.fetch_add(1, std::memory_order_release); }

// The slot index and generation a handle value names; false when it names none.
bool Decode(HANDLE h, uint32_t* index, uint32_t* generation) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(h);
    if (value < kFirstHandle || (value - kFirstHandle) % 4 != 0) return false;
    const uintptr_t n = (value - kFirstHandle) / 4;
    if (n / kSlots >= kGenerations) return false;
    *index = static_cast<uint32_t>(n % kSlots);
    *generation = static_cast<uint32_t>(n / kSlots);
    return true;
}

// Under the kernel lock: the slot a handle names, or null when the handle is not open.
Slot* SlotOf(HANDLE h) {
    uint32_t index = 0, generation = 0;
    if (!Decode(h, &index, &generation)) return nullptr;
    HandleTable& t = Table();
    if (index >= t.size) return nullptr;
    Slot& slot = t.At(index);
    if (!slot.object || slot.generation != generation) return nullptr;
    return &slot;
}

// Under the kernel lock. Waits for the calls still using the object without
// the lock; they never wait for it, so this wait is short.
std::shared_ptr<KObject> FreeSlot(Slot* slot) {
    HandleTable& t = Table();
    slot->open.store(0);
    for (const ThreadCells* c = FirstCells(); c != nullptr; c = c->next)
        while (c->pinned.load() == slot) std::this_thread::yield();
    slot->raw.store(nullptr, std::memory_order_relaxed);
    std::shared_ptr<KObject> object = std::move(slot->object);
    slot->object.reset();
    slot->generation = (slot->generation + 1) % kGenerations;
    t.free.push_back(slot->index);
    t.live--;
    return object;
}

// The object of an open handle, for a call made without the kernel lock:
// while the pin stands the handle's slot keeps its object. A thread pins one
// slot at a time, in its own cells, and never waits for the kernel lock
// while it holds the pin.
class Pin {
public:
    explicit Pin(HANDLE h) {
        uint32_t index = 0, generation = 0;
        if (!Decode(h, &index, &generation)) return;
        Slot* chunk = Table().chunks[index / kChunkSlots].load(std::memory_order_acquire);
        if (chunk == nullptr) return;
        Slot* slot = &chunk[index % kChunkSlots];
        cells_ = OwnCells();
        cells_->pinned.store(slot);
        if (slot->open.load() != generation + 1) {
            cells_->pinned.store(nullptr, std::memory_order_release);
            return;
        }
        object_ = slot->raw.load(std::memory_order_relaxed);
    }
    ~Pin() {
        if (object_ != nullptr) cells_->pinned.store(nullptr, std::memory_order_release);
    }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    template <typename T>
    T* As(KObject::Kind kind) const {
        return object_ != nullptr && object_->kind == kind ? static_cast<T*>(object_) : nullptr;
    }

private:
    ThreadCells* cells_ = nullptr;
    KObject* object_ = nullptr;
};

std::atomic<uint64_t>* WordOf(KObject* o) {
    if (o->kind == KObject::Kind::Mutex) return &static_cast<MutexObject*>(o)->word;
    if (o->kind == KObject::Kind::Semaphore) return &static_cast<SemaphoreObject*>(o)->word;
    return nullptr;
}

// Under the kernel lock: from here on the object's word changes only under
// the lock, so that a wait sees one picture of all its objects.
void Claim(KObject* o) {
    if (std::atomic<uint64_t>* word = WordOf(o)) word->fetch_or(kKernelHeld);
}

// Under the kernel lock, after Claim: calls may change the word without the
// lock again, unless threads wait on the object.
void Unclaim(KObject* o) {
    if (!o->waiters.empty()) return;
    if (std::atomic<uint64_t>* word = WordOf(o)) word->fetch_and(~kKernelHeld);
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KObject> object) {
    HandleTable& t = Table();
    uint32_t index;
    if (t.free.size() > kReuseDepth || (t.size == kSlots && !t.free.empty())) {
        index = t.free.front();
        t.free.pop_front();
    } else if (t.size < kSlots) {
        index = t.size;
        std::atomic<Slot*>& chunk = t.chunks[index / kChunkSlots];
        if (chunk.load(std::memory_order_relaxed) == nullptr)
            chunk.store(new Slot[kChunkSlots], std::memory_order_release);
        t.size++;
    } else {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Slot& slot = t.At(index);
    slot.index = index;
    slot.raw.store(object.get(), std::memory_order_relaxed);
    slot.object = std::move(object);
    slot.open.store(slot.generation + 1, std::memory_order_release);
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

void RegisterName(const std::shared_ptr<KObject>& object) {
    Names()[object->name] = object;
    NamesChanged();
}

std::shared_ptr<KObject> LookupName(const std::u16string& name) {
    auto it = Names().find(name);
    return it == Names().end() ? nullptr : it->second.lock();
}

std::vector<std::shared_ptr<KObject>> DropHandles(bool (*drop)(const KObject& object)) {
    std::vector<std::shared_ptr<KObject>> dropped;
    HandleTable& t = Table();
    for (uint32_t i = 0; i < t.size; i++) {
        Slot& slot = t.At(i);
        if (slot.object && drop(*slot.object)) dropped.push_back(FreeSlot(&slot));
    }
    return dropped;
}

void AbandonMutexesOf(DWORD threadId) {
    HandleTable& t = Table();
    for (uint32_t i = 0; i < t.size; i++) {
        KObject* object = t.At(i).object.get();
        if (object == nullptr || object->kind != KObject::Kind::Mutex) continue;
        auto* m = static_cast<MutexObject*>(object);
        // Only its owner changes an owned mutex without the kernel lock, and
        // the owner has ended.
        if (m->owner() == threadId) {
            Claim(m);
            m->word.store(kKernelHeld | MutexObject::kAbandoned);
            ObjectSignaled(m);
            Unclaim(m);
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
        NamesChanged();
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
            return static_cast<const MutexObject*>(o)->owner() == 0 ? 1 : 0;
        case KObject::Kind::Semaphore:
            return static_cast<uint64_t>(static_cast<const SemaphoreObject*>(o)->count());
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
            const DWORD owner = static_cast<MutexObject*>(o)->owner();
            return owner == 0 || owner == self;
        }
        case KObject::Kind::Semaphore:
            return static_cast<SemaphoreObject*>(o)->count() > 0;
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

// Takes a signaled object, claimed; returns true when it was an abandoned mutex.
bool Acquire(KObject* o, DWORD self) {
    switch (o->kind) {
        case KObject::Kind::Event: {
            auto* e = static_cast<EventObject*>(o);
            if (!e->manualReset) e->signaled = false;
            return false;
        }
        case KObject::Kind::Mutex: {
            auto* m = static_cast<MutexObject*>(o);
            const uint64_t word = m->word.load();
            const uint64_t recursion = (word & MutexObject::kRecursionMask) + MutexObject::kOneRecursion;
            m->word.store(kKernelHeld | recursion | self);
            return (word & MutexObject::kAbandoned) != 0;
        }
        case KObject::Kind::Semaphore:
            static_cast<SemaphoreObject*>(o)->word.fetch_sub(1);
            platform::counters::Count(platform::counters::Counter::SemaphoreTakes);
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
    for (DWORD i = 0; i < wait.count; i++) Unclaim(held[i].get());
    return result;
}

// A wait on one mutex or semaphore that can be satisfied at once and that
// nobody else waits on: no kernel lock. `busy` tells whether it failed only
// because another thread holds the object (it may be free soon).
bool TakeAtOnce(HANDLE h, DWORD self, DWORD* result, bool* busy) {
    *busy = false;
    Pin pin(h);
    if (auto* s = pin.As<SemaphoreObject>(KObject::Kind::Semaphore)) {
        uint64_t word = s->word.load(std::memory_order_relaxed);
        while ((word & kKernelHeld) == 0) {
            if (SemaphoreObject::Count(word) == 0) {
                *busy = true;
                return false;
            }
            if (s->word.compare_exchange_weak(word, word - 1, std::memory_order_acquire, std::memory_order_relaxed)) {
                platform::counters::Count(platform::counters::Counter::SemaphoreTakes);
                *result = WAIT_OBJECT_0;
                return true;
            }
        }
        return false;
    }
    if (auto* m = pin.As<MutexObject>(KObject::Kind::Mutex)) {
        uint64_t word = m->word.load(std::memory_order_relaxed);
        for (;;) {
            if ((word & (kKernelHeld | MutexObject::kAbandoned)) != 0) return false;
            uint64_t next;
            if (MutexObject::Owner(word) == 0) {
                next = MutexObject::kOneRecursion | self;
            } else if (MutexObject::Owner(word) == self &&
                       (word & MutexObject::kRecursionMask) != MutexObject::kRecursionMask) {
                next = word + MutexObject::kOneRecursion;
            } else {
                *busy = MutexObject::Owner(word) != self;
                return false;
            }
            if (m->word.compare_exchange_weak(word, next, std::memory_order_acquire, std::memory_order_relaxed)) {
                *result = WAIT_OBJECT_0;
                return true;
            }
        }
    }
    return false;
}

// The same, waiting a little on the processor while another thread holds
// the object; the slot is pinned only for each try.
bool TakeSoon(HANDLE h, DWORD self, DWORD timeoutMs, DWORD* result) {
    bool busy = false;
    if (TakeAtOnce(h, self, result, &busy)) return true;
    if (timeoutMs == 0) return false;
    for (int i = 0; busy && i < kSpinsBeforeSleep; i++) {
        SpinPause();
        if (TakeAtOnce(h, self, result, &busy)) return true;
    }
    return false;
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
        if (!object->name.empty() && object.use_count() == 1) {
            Names().erase(object->name);
            NamesChanged();
        }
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
    platform::counters::Count(platform::counters::Counter::Waits);
    const DWORD self = GetCurrentThreadId();
    ThreadParker();
    DWORD result = WAIT_FAILED;
    if (count == 1 && TakeSoon(handles[0], self, timeoutMs, &result)) return result;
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
    for (DWORD i = 0; i < count; i++) Claim(objects[i]);
    ObjectWait wait{objects, count, waitAll != FALSE, self};
    if (wait.Ready()) {
        result = wait.Take();
    } else if (timeoutMs == 0) {
        result = WAIT_TIMEOUT;
    } else {
        return Block(lock, handles, wait, timeoutMs);
    }
    for (DWORD i = 0; i < count; i++) Unclaim(objects[i]);
    return result;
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
    platform::counters::Count(platform::counters::Counter::Sets);
    return WithEvent(h, [](EventObject& e) {
        e.signaled = true;
        if (!e.name.empty() && e.sets.size() < platform::kobjects::kEventSetLimit)
            e.sets.emplace_back(platform::clock::NowMicroseconds(), e.data);
        ObjectSignaled(&e);
    });
}

BOOL ResetEvent(HANDLE h) {
    platform::counters::Count(platform::counters::Counter::Sets);
    return WithEvent(h, [](EventObject& e) { e.signaled = false; });
}

// The waiters that are blocked when the pulse comes take the event at once
// (one of them for an auto-reset event); then it is reset.
BOOL PulseEvent(HANDLE h) {
    platform::counters::Count(platform::counters::Counter::Sets);
    return WithEvent(h, [](EventObject& e) {
        e.signaled = true;
        for (WaitLink* link = e.waiters.head; link != nullptr && e.signaled; link = link->next) {
            auto* waiter = static_cast<ObjectWaiter*>(link->waiter);
            ObjectWait* wait = waiter->wait;
            if (wait->taken || !wait->Ready()) continue;
            wait->result = wait->Take();
            wait->taken = true;
            if (!waiter->woken) platform::counters::Count(platform::counters::Counter::Wakeups);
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
        if (initialOwner) m.word.store(MutexObject::kOneRecursion | self);
    });
    return h;
}

BOOL ReleaseMutex(HANDLE h) {
    if (platform::faults::ShouldFail(platform::faults::Point::ReleaseMutex)) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    platform::counters::Count(platform::counters::Counter::Releases);
    const DWORD self = GetCurrentThreadId();
    {
        // Nobody waits: the owner lets go without the kernel lock, and
        // touches nothing after (the next owner may close it at once).
        Pin pin(h);
        if (auto* m = pin.As<MutexObject>(KObject::Kind::Mutex)) {
            uint64_t word = m->word.load(std::memory_order_relaxed);
            while ((word & kKernelHeld) == 0 && MutexObject::Owner(word) == self &&
                   MutexObject::Recursion(word) != 0) {
                const uint64_t next = MutexObject::Recursion(word) > 1 ? word - MutexObject::kOneRecursion : 0;
                if (m->word.compare_exchange_weak(word, next, std::memory_order_release, std::memory_order_relaxed))
                    return TRUE;
            }
        }
    }
    KernelLock lock;
    auto* m = As<MutexObject>(FindHandle(h), KObject::Kind::Mutex);
    if (m == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Claim(m);
    const uint64_t word = m->word.load();
    if (MutexObject::Owner(word) != self || MutexObject::Recursion(word) == 0) {
        Unclaim(m);
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    if (MutexObject::Recursion(word) > 1) {
        m->word.store(word - MutexObject::kOneRecursion);
    } else {
        m->word.store(kKernelHeld);
        ObjectSignaled(m);
    }
    Unclaim(m);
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
        s.word.store(static_cast<uint64_t>(initialCount));
        s.maximum = maximumCount;
    });
}

BOOL ReleaseSemaphore(HANDLE h, LONG releaseCount, LPLONG previousCount) {
    platform::counters::Count(platform::counters::Counter::Releases);
    {
        // Nobody waits: the count goes up without the kernel lock, and
        // nothing is touched after (a taker may close it at once).
        Pin pin(h);
        if (auto* s = pin.As<SemaphoreObject>(KObject::Kind::Semaphore)) {
            const LONG maximum = s->maximum;
            uint64_t word = s->word.load(std::memory_order_relaxed);
            while ((word & kKernelHeld) == 0 && releaseCount > 0 &&
                   releaseCount <= maximum - SemaphoreObject::Count(word)) {
                if (s->word.compare_exchange_weak(word, word + static_cast<uint64_t>(releaseCount),
                                                  std::memory_order_release, std::memory_order_relaxed)) {
                    if (previousCount != nullptr) *previousCount = SemaphoreObject::Count(word);
                    return TRUE;
                }
            }
        }
    }
    KernelLock lock;
    auto* s = As<SemaphoreObject>(FindHandle(h), KObject::Kind::Semaphore);
    if (s == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Claim(s);
    const LONG count = s->count();
    if (releaseCount <= 0 || releaseCount > s->maximum - count) {
        Unclaim(s);
        SetLastError(releaseCount <= 0 ? ERROR_INVALID_PARAMETER : ERROR_TOO_MANY_POSTS);
        return FALSE;
    }
    if (previousCount != nullptr) *previousCount = count;
    s->word.fetch_add(static_cast<uint64_t>(releaseCount));
    ObjectSignaled(s);
    Unclaim(s);
    return TRUE;
}

namespace platform::kobjects {

bool MutexHeldByCaller(const char16_t* name) {
    if (name == nullptr) return false;
    const DWORD self = GetCurrentThreadId();
    // The object this thread asked about last, while no name came or went:
    // asked again, it is found without the kernel lock.
    struct Last {
        std::u16string name;
        uint64_t version = 0;
        std::weak_ptr<KObject> object;
    };
    thread_local Last last;
    std::shared_ptr<KObject> object;
    if (last.version == g_namesVersion.load(std::memory_order_acquire) && last.name == std::u16string_view(name)) {
        object = last.object.lock();
    } else {
        std::lock_guard<std::mutex> lock(KernelMutex());
        auto it = Names().find(std::u16string_view(name));
        if (it != Names().end()) object = it->second.lock();
        last.name = name;
        last.version = g_namesVersion.load(std::memory_order_relaxed);
        last.object = object;
    }
    auto* m = As<MutexObject>(object, KObject::Kind::Mutex);
    return m != nullptr && m->owner() == self;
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

KernelCounts Snapshot() {
    uint64_t sum[static_cast<int>(Counter::N)] = {};
    for (const internal::ThreadCells* c = internal::FirstCells(); c != nullptr; c = c->next)
        for (int i = 0; i < static_cast<int>(Counter::N); i++) sum[i] += c->counts[i].load(std::memory_order_relaxed);
    auto get = [&sum](Counter c) { return sum[static_cast<int>(c)]; };
    KernelCounts k;
    k.waits = get(Counter::Waits);
    k.releases = get(Counter::Releases);
    k.sets = get(Counter::Sets);
    k.semaphoreTakes = get(Counter::SemaphoreTakes);
    k.criticalSections = get(Counter::CriticalSections);
    k.ioControls = get(Counter::IoControls);
    k.blocks = get(Counter::Blocks);
    k.wakeups = get(Counter::Wakeups);
    k.idleWakeups = get(Counter::IdleWakeups);
    return k;
}

}  // namespace platform::counters
