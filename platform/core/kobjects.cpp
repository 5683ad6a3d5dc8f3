// Handles, named objects, events, mutexes, semaphores and the waits on them.
#include <algorithm>
#include <thread>
#include <map>
#include <vector>

#include "kobjects_internal.h"
#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/kobjects.h"

namespace platform::internal {
namespace {

std::map<uintptr_t, std::shared_ptr<KObject>>& Handles() {
    static std::map<uintptr_t, std::shared_ptr<KObject>> handles;
    return handles;
}

std::map<std::u16string, std::weak_ptr<KObject>>& Names() {
    static std::map<std::u16string, std::weak_ptr<KObject>> names;
    return names;
}

uintptr_t g_nextHandle = 0x1000;

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KObject> object) {
    uintptr_t value = g_nextHandle;
    g_nextHandle += 4;
    Handles()[value] = std::move(object);
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KObject> LookupHandle(HANDLE h) {
    if (h == GetCurrentThread()) return CurrentThreadObject();
    auto it = Handles().find(reinterpret_cast<uintptr_t>(h));
    return it == Handles().end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<KObject>> DropHandles(bool (*drop)(const KObject& object)) {
    std::vector<std::shared_ptr<KObject>> dropped;
    for (auto it = Handles().begin(); it != Handles().end();) {
        if (drop(*it->second)) {
            dropped.push_back(std::move(it->second));
            it = Handles().erase(it);
        } else {
            ++it;
        }
    }
    return dropped;
}

void AbandonMutexesOf(DWORD threadId) {
    for (auto& [value, object] : Handles()) {
        if (object->kind != KObject::Kind::Mutex) continue;
        auto* m = static_cast<MutexObject*>(object.get());
        if (m->owner == threadId) {
            m->owner = 0;
            m->recursion = 0;
            m->abandoned = true;
        }
    }
    KernelCondition().notify_all();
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
T* As(const std::shared_ptr<KObject>& object, KObject::Kind kind) {
    if (!object || object->kind != kind) return nullptr;
    return static_cast<T*>(object.get());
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
        case KObject::Kind::File:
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
            return false;
        case KObject::Kind::Thread:
        case KObject::Kind::File:
        case KObject::Kind::Storage:
            return false;
    }
    return false;
}

}  // namespace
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
        auto it = Handles().find(reinterpret_cast<uintptr_t>(h));
        if (it == Handles().end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        object = std::move(it->second);
        Handles().erase(it);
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
    const DWORD self = GetCurrentThreadId();
    std::unique_lock<std::mutex> lock(KernelMutex());
    std::vector<std::shared_ptr<KObject>> objects;
    for (DWORD i = 0; i < count; i++) {
        auto object = LookupHandle(handles[i]);
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objects.push_back(std::move(object));
    }
    DWORD which = 0;
    auto ready = [&] {
        if (waitAll) {
            return std::all_of(objects.begin(), objects.end(),
                               [&](const auto& o) { return IsSignaled(o.get(), self); });
        }
        for (DWORD i = 0; i < count; i++) {
            if (IsSignaled(objects[i].get(), self)) {
                which = i;
                return true;
            }
        }
        return false;
    };
    if (!WaitWithTimeout(lock, timeoutMs, ready)) return WAIT_TIMEOUT;
    if (waitAll) {
        bool abandoned = false;
        for (auto& o : objects) abandoned |= Acquire(o.get(), self);
        return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
    }
    return (Acquire(objects[which].get(), self) ? WAIT_ABANDONED : WAIT_OBJECT_0) + which;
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
    std::lock_guard<std::mutex> lock(KernelMutex());
    auto* e = As<EventObject>(LookupHandle(h), KObject::Kind::Event);
    if (e == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    f(*e);
    KernelCondition().notify_all();
    return TRUE;
}

}  // namespace

BOOL SetEvent(HANDLE h) {
    return WithEvent(h, [](EventObject& e) {
        e.signaled = true;
        if (!e.name.empty() && e.sets.size() < platform::kobjects::kEventSetLimit)
            e.sets.emplace_back(platform::clock::NowMicroseconds(), e.data);
    });
}

BOOL ResetEvent(HANDLE h) {
    return WithEvent(h, [](EventObject& e) { e.signaled = false; });
}

// Waiters that are already blocked see the pulse: they are woken while the
// event is set, and the event is reset once each had its chance.
BOOL PulseEvent(HANDLE h) {
    std::unique_lock<std::mutex> lock(KernelMutex());
    auto object = LookupHandle(h);
    auto* e = As<EventObject>(object, KObject::Kind::Event);
    if (e == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    e->signaled = true;
    KernelCondition().notify_all();
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
    e->signaled = false;
    return TRUE;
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
    const DWORD self = GetCurrentThreadId();
    std::lock_guard<std::mutex> lock(KernelMutex());
    auto* m = As<MutexObject>(LookupHandle(h), KObject::Kind::Mutex);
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
        KernelCondition().notify_all();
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
    std::lock_guard<std::mutex> lock(KernelMutex());
    auto* s = As<SemaphoreObject>(LookupHandle(h), KObject::Kind::Semaphore);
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
    KernelCondition().notify_all();
    return TRUE;
}

namespace platform::kobjects {

bool MutexHeldByCaller(const char16_t* name) {
    if (name == nullptr) return false;
    const DWORD self = GetCurrentThreadId();
    std::lock_guard<std::mutex> lock(KernelMutex());
    auto it = Names().find(std::u16string(name));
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
    return Handles().size();
}

}  // namespace platform::kobjects
