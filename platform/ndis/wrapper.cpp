// The wrapper: miniport drivers loaded by "ImagePath", their registration,
// adapters registered and deregistered by name, the check-for-hang thread and
// the OID requests by adapter name.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "../core/kernel_lock.h"
#include "ndis_internal.h"
#include "platform/modules.h"

namespace platform::ndis {
namespace {

// Loads miniport libraries and carries their adapters through Initialize, live service and Halt.
// RegisterAdapter runs DriverEntry, which calls back into NdisMInitializeWrapper and
// NdisMRegisterMiniport to fill the Driver record, and then Initialize, which calls back into
// NdisMSetAttributesEx. The maps, lists and problem lines share one lock, and it is released
// before a miniport handler runs, because those callbacks take it again. The condition variable
// announces finished requests, departing callers and hang checks. DeregisterAdapter goes the other
// way: it hides the adapter, waits for callers to leave, stops the thread and halts.
struct Core {
    Core() { platform::internal::MakeAdaptive(lock); }
    std::mutex lock;
    std::condition_variable changed;
    // The record's address doubles as the wrapper handle given to the driver, so it is held by
    // pointer and stays put while the map grows.
    std::map<HMODULE, std::unique_ptr<Driver>> drivers;
    std::map<NDIS_HANDLE, std::shared_ptr<Adapter>> adapters;  // being initialised, live or halting
};

Core& C() {
    static Core* c = new Core;  // a check-for-hang thread may still use it at exit
    return *c;
}

// Counts outlive the unloading of a library; Reset is what clears them.
std::map<std::u16string, uint32_t> g_entries;              // DriverEntry calls by library (folded name)
std::vector<std::shared_ptr<Adapter>> g_order;               // live, in order of registration
// Holds on to an adapter after its Halt or a failed Initialize, so its attributes, statuses and
// hang count can still be read by name.
std::map<std::u16string, std::shared_ptr<Adapter>> g_last;   // the latest adapter of each name
std::vector<std::string> g_problems;
std::vector<NDIS_MEDIUM> g_media = {NdisMedium802_3};
// Shared by all adapters: a request that waits for its completion holds up requests to the others
// too. It is taken before Core's lock, not while that lock is held.
std::mutex g_requestLock;  // one OID request at a time, as a protocol would issue them

// Set around Initialize and Halt on the calling thread, so that code reached from inside those
// handlers can ask which adapter is being worked on.
thread_local Adapter* t_current = nullptr;

// Folds only a to z, 'a' (0x61) becoming 'A' (0x41); other letters must match exactly.
char16_t Folded(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

std::u16string Fold(const std::u16string& s) {
    std::u16string f = s;
    for (auto& c : f) c = Folded(c);
    return f;
}

// Compared as Fold would, without building either string.
bool SameName(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (Folded(a[i]) != Folded(b[i])) return false;
    return true;
}

// The caller holds the lock, as for LastByName below, since both walk shared tables.
std::shared_ptr<Adapter> LiveByName(const std::u16string& instance) {
    for (auto& a : g_order)
        if (a->live && SameName(a->instance, instance)) return a;
    return nullptr;
}

std::shared_ptr<Adapter> LastByName(const std::u16string& instance) {
    auto it = g_last.find(Fold(instance));
    return it == g_last.end() ? nullptr : it->second;
}

// Reads "ImagePath" of "Comm\<miniport>".
bool ImagePath(const std::u16string& miniport, std::u16string* image) {
    HKEY key;
    const std::u16string path = u"Comm\\" + miniport;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, 0, &key) != ERROR_SUCCESS) return false;
    WCHAR buffer[MAX_PATH] = {};
    // Size is in bytes and leaves one character free for the terminator: with MAX_PATH 260 at most
    // 518 bytes are read, which fill indexes 0 to 258.
    DWORD size = sizeof buffer - sizeof(WCHAR), type = 0;
    const LONG r = RegQueryValueExW(key, u"ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || type != REG_SZ) return false;
    // A registry string may be stored without its terminator, so one is set after the bytes
    // received: 22 bytes put it at index 11. A value too long for the buffer has already failed
    // the check on r.
    buffer[std::min<DWORD>(size / sizeof(WCHAR), MAX_PATH - 1)] = 0;
    *image = buffer;
    return !image->empty();
}

// The module's last reference from the wrapper is going: its record goes too
// once nobody holds the library any more.
void ReleaseModule(HMODULE module, const std::u16string& name) {
    // The name may be a reference into the Driver record itself, so it has to be read before the
    // erase destroys that record. Callers must not touch the driver after this returns.
    FreeLibrary(module);
    if (modules::LoadCount(name) == 0) {
        std::lock_guard<std::mutex> lock(C().lock);
        C().drivers.erase(module);
    }
}

// Runs one handler under the adapter's own mutex. Core's lock must not be held here, because the
// handler may call back into functions that take it.
template <typename F>
auto Call(Adapter* a, F f) {
    // A serialized miniport gets one handler at a time.
    const bool serialized = (a->attributes.flags & NDIS_ATTRIBUTE_DESERIALIZE) == 0;
    // Created unlocked, so a deserialized miniport skips the mutex; when it is locked, it is
    // released only after the handler has returned.
    std::unique_lock<std::mutex> serial(a->serial, std::defer_lock);
    if (serialized) serial.lock();
    return f();
}

// Works on a raw pointer: DeregisterAdapter keeps a reference and waits for this thread to end
// before it halts the adapter.
DWORD HangThread(LPVOID param) {
    auto* a = static_cast<Adapter*>(param);
    // An interval of 0 asks for the default: 0 gives 2 seconds and a period of 2000 ms, while 5
    // gives 5000 ms.
    const UINT seconds = a->attributes.hangSeconds == 0 ? 2 : a->attributes.hangSeconds;
    const DWORD period = seconds * 1000;
    for (;;) {
        // The wait on the stop event is also the timer: a timeout means that a check is due, a
        // signal that the adapter is going away.
        const DWORD w = WaitForSingleObject(a->hangStop, period);
        if (w == WAIT_OBJECT_0) return 0;
        if (w != WAIT_TIMEOUT) {
            // A failed wait returns at once, so without this sleep the loop would spin.
            Sleep(period);
            continue;
        }
        const Driver* d = a->driver;
        // The handler is optional at registration; without it the thread just keeps waiting for
        // its stop event.
        if (d->chars.CheckForHangHandler == nullptr) continue;
        const BOOLEAN hung = Call(a, [&] { return d->chars.CheckForHangHandler(a->attributes.context); });
        {
            std::lock_guard<std::mutex> lock(C().lock);
            // Counted after the handler has returned and before any reset, then announced, so a
            // waiter on the condition variable sees the check as done.
            a->hangChecks++;
        }
        C().changed.notify_all();
        if (hung && d->chars.ResetHandler != nullptr) {
            BOOLEAN addressing = FALSE;
            // A second Call of its own: the serial mutex is free between the check and the reset,
            // so another handler may run in between.
            Call(a, [&] { return d->chars.ResetHandler(&addressing, a->attributes.context); });
        }
    }
}

// Judges an adapter whose Halt has returned (or whose Initialize failed).
void Judge(const std::shared_ptr<Adapter>& a) {
    // Gathered before the lock is taken; the sends still pending are read under it.
    std::vector<std::string> lines = OwnedLeftovers(a.get());
    std::lock_guard<std::mutex> lock(C().lock);
    for (auto& [packet, s] : a->pending)
        lines.push_back(Utf8(a->instance) + ": send " + std::to_string(s.id) + " never completed");
    for (auto& l : lines) g_problems.push_back(l);
}

}  // namespace

std::mutex& Lock() { return C().lock; }
std::condition_variable& Changed() { return C().changed; }
Adapter*& CurrentAdapter() { return t_current; }

// The caller holds the lock. The returned reference keeps the adapter alive even if it is erased
// from the map afterwards.
std::shared_ptr<Adapter> AdapterOf(NDIS_HANDLE handle) {
    auto it = C().adapters.find(handle);
    return it == C().adapters.end() ? nullptr : it->second;
}

// The caller holds the lock. With no live adapter of the name, this yields the latest one, which
// may be halted or still in its Initialize.
std::shared_ptr<Adapter> LatestLocked(const std::u16string& instance) {
    auto a = LiveByName(instance);
    return a != nullptr ? a : LastByName(instance);
}

// For callers that already hold the lock. AddProblem takes it itself, and calling that with the
// lock held would deadlock, as the mutex is not recursive.
void AddProblemLocked(const std::string& line) { g_problems.push_back(line); }
void AddProblem(const std::string& line) {
    std::lock_guard<std::mutex> lock(C().lock);
    g_problems.push_back(line);
}

std::string Utf8(const std::u16string& s) { return ToUtf8(s); }

void SetMediaOffered(const std::vector<NDIS_MEDIUM>& media) {
    std::lock_guard<std::mutex> lock(C().lock);
    // Affects later registrations only, since each one copies the list before its Initialize.
    g_media = media;
}

// Each registered adapter owns one LoadLibrary reference to its miniport; every failure after the
// load gives it back, and DeregisterAdapter does so for a live one. The adapter can be found by
// handle from just before Initialize, but by name as a live one only at the very end.
NDIS_STATUS RegisterAdapter(const std::u16string& miniport, const std::u16string& instance) {
    {
        std::lock_guard<std::mutex> lock(C().lock);
        if (instance.empty() || LiveByName(instance) != nullptr) return NDIS_STATUS_FAILURE;
    }
    std::u16string image;
    if (!ImagePath(miniport, &image)) return NDIS_STATUS_ADAPTER_NOT_FOUND;
    HMODULE module = LoadLibraryW(image.c_str());
    if (module == nullptr) return NDIS_STATUS_ADAPTER_NOT_FOUND;
    // A count of 1 means that this call brought the library in, so its DriverEntry has not run for
    // this load.
    const bool fresh = modules::LoadCount(image) == 1;

    Driver* driver = nullptr;
    bool enter = false;
    {
        std::lock_guard<std::mutex> lock(C().lock);
        // A module handle can be used again after an unload. A record left under it would make the
        // code below skip DriverEntry.
        if (fresh) C().drivers.erase(module);
        // Indexing creates an empty slot for an unknown module, and that emptiness is what asks
        // for DriverEntry. The record must be in the map before the entry point runs, because
        // NdisMInitializeWrapper looks for its address there.
        auto& slot = C().drivers[module];
        if (slot == nullptr) {
            slot = std::make_unique<Driver>();
            slot->module = module;
            slot->moduleName = image;
            enter = true;
        }
        driver = slot.get();
    }
    if (enter) {
        auto entry = reinterpret_cast<PNDIS_DRIVER_ENTRY>(GetProcAddressW(module, u"DriverEntry"));
        NDIS_STATUS s = NDIS_STATUS_FAILURE;
        if (entry != nullptr) {
            {
                std::lock_guard<std::mutex> lock(C().lock);
                // Counted before the call, so an entry that fails is counted as well.
                g_entries[Fold(image)]++;
            }
            // The driver's own key, "Comm\<miniport>".
            std::u16string registryPath = u"Comm\\" + miniport;
            s = entry(driver, registryPath.data());
        }
        bool registered;
        {
            std::lock_guard<std::mutex> lock(C().lock);
            // Set by NdisMRegisterMiniport during the entry. An entry that returns success without
            // having registered is treated as a failure.
            registered = driver->registered;
            // Destroys the record, leaving the local driver pointer unusable, so the branch below
            // has to return.
            if (s != NDIS_STATUS_SUCCESS || !registered) C().drivers.erase(module);
        }
        if (s != NDIS_STATUS_SUCCESS || !registered) {
            FreeLibrary(module);
            return s != NDIS_STATUS_SUCCESS ? s : NDIS_STATUS_FAILURE;
        }
    }

    auto a = std::make_shared<Adapter>();
    a->instance = instance;
    a->miniport = miniport;
    a->driver = driver;
    a->attributes.ndisVersion = driver->major;
    std::vector<NDIS_MEDIUM> media;
    {
        std::lock_guard<std::mutex> lock(C().lock);
        // Must come before Initialize: the adapter's address is the handle the miniport receives,
        // and NdisMSetAttributesEx looks it up here.
        C().adapters[a.get()] = a;
        g_last[Fold(instance)] = a;
        // A private copy, so the array passed to Initialize stays valid if SetMediaOffered runs
        // meanwhile.
        media = g_media;
    }
    NDIS_STATUS openError = NDIS_STATUS_SUCCESS;
    UINT selected = 0;
    t_current = a.get();
    const NDIS_STATUS s = driver->chars.InitializeHandler(&openError, &selected, media.data(),
                                                          static_cast<UINT>(media.size()), a.get(), a.get());
    t_current = nullptr;
    // The selection is an index into the offered media. With one medium offered, a selection of 1
    // is noted as a problem, yet registration goes on and the index is brought back to 0 further
    // down.
    if (s == NDIS_STATUS_SUCCESS && selected >= media.size()) {
        AddProblem(Utf8(instance) + ": Initialize selected medium " + std::to_string(selected) + " of " +
                   std::to_string(media.size()));
    }
    if (s != NDIS_STATUS_SUCCESS) {
        {
            // Halt is not called after a failed Initialize; the adapter only loses its handle and
            // is judged for what it left behind.
            std::lock_guard<std::mutex> lock(C().lock);
            a->halted = true;
            C().adapters.erase(a.get());
        }
        Judge(a);
        // Comes last, since it may unload the miniport and destroy its record.
        ReleaseModule(module, image);
        return s;
    }
    a->attributes.medium = media.empty() ? NdisMedium802_3 : media[std::min<size_t>(selected, media.size() - 1)];
    // A manual-reset event, not signalled at first: once set it stays set, so a stop request is
    // not lost while the thread is busy in a handler.
    a->hangStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Started only after a successful Initialize, when the context and the interval that the
    // thread reads have been set.
    a->hangThread = a->hangStop == nullptr ? nullptr : CreateThread(nullptr, 0, HangThread, a.get(), 0, nullptr);
    if (a->hangThread == nullptr) {
        // Without its watch the adapter is not registered: halted at once.
        if (a->hangStop != nullptr) CloseHandle(a->hangStop);
        a->hangStop = nullptr;
        t_current = a.get();
        // Initialize has succeeded, so its resources must be given back through Halt before the
        // library is released.
        driver->chars.HaltHandler(a->attributes.context);
        t_current = nullptr;
        {
            std::lock_guard<std::mutex> lock(C().lock);
            a->halted = true;
            C().adapters.erase(a.get());
        }
        Judge(a);
        ReleaseModule(module, image);
        return NDIS_STATUS_RESOURCES;
    }
    {
        std::lock_guard<std::mutex> lock(C().lock);
        // Noted as a problem only; the adapter still goes live with its default attributes.
        if (!a->attributesSet) g_problems.push_back(Utf8(instance) + ": Initialize set no attributes");
        // The flag and the list entry change under one lock, so lookups by name see both or
        // neither.
        a->live = true;
        g_order.push_back(a);
    }
    C().changed.notify_all();
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS DeregisterAdapter(const std::u16string& instance) {
    std::shared_ptr<Adapter> a;
    {
        std::unique_lock<std::mutex> lock(C().lock);
        a = LiveByName(instance);
        if (a == nullptr) return NDIS_STATUS_ADAPTER_NOT_FOUND;
        // From here on EnterLocked finds nothing under this name, so the number of callers inside
        // can only fall, and the wait below has an end once they leave.
        a->live = false;
        std::erase(g_order, a);
        // The wait gives up the lock while it sleeps, which lets Leave take it to count down.
        C().changed.wait(lock, [&] { return a->activeCalls == 0; });
    }
    if (a->hangThread != nullptr) {
        SetEvent(a->hangStop);
        // Must be done without the lock, because the thread takes it to count a check. Afterwards
        // no hang check can run alongside Halt.
        WaitForSingleObject(a->hangThread, INFINITE);
        CloseHandle(a->hangThread);
        a->hangThread = nullptr;
    }
    if (a->hangStop != nullptr) CloseHandle(a->hangStop);
    a->hangStop = nullptr;
    ReturnHeld(instance);
    t_current = a.get();
    // Called directly and not through Call: callers that entered have left and the hang thread has
    // ended, so there is nothing of theirs to serialise against.
    a->driver->chars.HaltHandler(a->attributes.context);
    t_current = nullptr;
    {
        std::lock_guard<std::mutex> lock(C().lock);
        a->halted = true;
        // Erased only after Halt, so calls the miniport makes while halting can still find the
        // adapter by its handle.
        C().adapters.erase(a.get());
    }
    Judge(a);
    C().changed.notify_all();
    // The adapter may live on in g_last, but its driver pointer must not be followed after this,
    // since the record may be gone.
    ReleaseModule(a->driver->module, a->driver->moduleName);
    return NDIS_STATUS_SUCCESS;
}

bool Registered(const std::u16string& instance) {
    std::lock_guard<std::mutex> lock(C().lock);
    return LiveByName(instance) != nullptr;
}

std::vector<std::u16string> Adapters() {
    std::lock_guard<std::mutex> lock(C().lock);
    std::vector<std::u16string> names;
    for (auto& a : g_order) names.push_back(a->instance);
    return names;
}

uint32_t DriverEntries(const std::u16string& module) {
    std::lock_guard<std::mutex> lock(C().lock);
    // The key is the text of "ImagePath" as it was loaded, so a query has to use the same text,
    // upper or lower case aside.
    auto it = g_entries.find(Fold(module));
    return it == g_entries.end() ? 0 : it->second;
}

Attributes AttributesOf(const std::u16string& instance) {
    std::lock_guard<std::mutex> lock(C().lock);
    // Looks up the latest adapter and not just a live one, so the answer, a copy, is available
    // after Halt too.
    auto a = LastByName(instance);
    return a == nullptr ? Attributes{} : a->attributes;
}

uint32_t HangChecks(const std::u16string& instance) {
    std::lock_guard<std::mutex> lock(C().lock);
    auto a = LastByName(instance);
    return a == nullptr ? 0 : a->hangChecks;
}

std::vector<StatusIndication> Statuses(const std::u16string& instance) {
    std::lock_guard<std::mutex> lock(C().lock);
    auto a = LastByName(instance);
    return a == nullptr ? std::vector<StatusIndication>{} : a->statuses;
}

std::vector<std::string> Problems() {
    std::lock_guard<std::mutex> lock(C().lock);
    return g_problems;
}

void ClearProblems() {
    std::lock_guard<std::mutex> lock(C().lock);
    g_problems.clear();
}

// ---- Requests by adapter name ----------------------------------------------

namespace {

// Enters a live adapter for a protocol-side call; null when there is none.
std::shared_ptr<Adapter> EnterLocked(const std::u16string& instance) {
    auto a = LiveByName(instance);
    // Lookup and count happen under one hold of the lock, so DeregisterAdapter cannot slip in
    // between and halt an adapter that was just found.
    if (a != nullptr) a->activeCalls++;
    return a;
}

std::shared_ptr<Adapter> Enter(const std::u16string& instance) {
    std::lock_guard<std::mutex> lock(C().lock);
    return EnterLocked(instance);
}

void Leave(const std::shared_ptr<Adapter>& a) {
    {
        std::lock_guard<std::mutex> lock(C().lock);
        a->activeCalls--;
    }
    // Wakes a DeregisterAdapter that waits for the count to reach 0.
    C().changed.notify_all();
}

// Enters the adapter, runs the handler and, if it pends, waits up to realTimeoutMs for the
// completion call. The adapter stays entered throughout, which holds off its Halt.
template <typename F>
NDIS_STATUS Request(const std::u16string& instance, uint32_t realTimeoutMs, F handler) {
    // Entered before queueing for the request lock, so the adapter cannot be halted while this
    // request waits its turn.
    std::shared_ptr<Adapter> a = Enter(instance);
    if (a == nullptr) return NDIS_STATUS_ADAPTER_NOT_FOUND;
    std::lock_guard<std::mutex> one(g_requestLock);
    {
        std::lock_guard<std::mutex> lock(C().lock);
        a->requestPending = true;
        // Cleared before the handler runs, since a completion may arrive before the handler has
        // even returned its pending status.
        a->requestDone = false;
    }
    NDIS_STATUS s = Call(a.get(), [&] { return handler(a.get()); });
    {
        std::unique_lock<std::mutex> lock(C().lock);
        if (s == NDIS_STATUS_PENDING) {
            // The serial mutex is free by now, so other handlers can run and complete the request.
            // If the completion has already come, the condition holds at once and there is no
            // wait.
            if (C().changed.wait_for(lock, std::chrono::milliseconds(realTimeoutMs), [&] { return a->requestDone; })) {
                s = a->requestStatus;
            } else {
                g_problems.push_back(Utf8(instance) + ": a pended request was never completed");
                s = NDIS_STATUS_FAILURE;
            }
        } else if (a->requestDone) {
            // The status the handler returned stands; the extra completion is only noted.
            g_problems.push_back(Utf8(instance) + ": a request was completed although the handler did not pend it");
        }
        // Closes the request, so a completion that finds none open lands in the problem list.
        a->requestPending = false;
    }
    Leave(a);
    return s;
}

}  // namespace

NDIS_STATUS Query(const std::u16string& instance, NDIS_OID oid, void* buffer, ULONG length, ULONG* bytesWritten,
                  ULONG* bytesNeeded, uint32_t realTimeoutMs) {
    ULONG written = 0, needed = 0;
    const NDIS_STATUS s = Request(instance, realTimeoutMs, [&](Adapter* a) {
        return a->driver->chars.QueryInformationHandler(a->attributes.context, oid, buffer, length, &written,
                                                        &needed);
    });
    // Copied whatever the status, so a caller whose buffer was too short still learns the size
    // needed. Both stay 0 when no live adapter was found.
    if (bytesWritten != nullptr) *bytesWritten = written;
    if (bytesNeeded != nullptr) *bytesNeeded = needed;
    return s;
}

NDIS_STATUS Set(const std::u16string& instance, NDIS_OID oid, const void* buffer, ULONG length, ULONG* bytesRead,
                ULONG* bytesNeeded, uint32_t realTimeoutMs) {
    ULONG read = 0, needed = 0;
    const NDIS_STATUS s = Request(instance, realTimeoutMs, [&](Adapter* a) {
        // The handler's signature takes a writable pointer, hence the cast.
        return a->driver->chars.SetInformationHandler(a->attributes.context, oid, const_cast<void*>(buffer),
                                                      length, &read, &needed);
    });
    if (bytesRead != nullptr) *bytesRead = read;
    if (bytesNeeded != nullptr) *bytesNeeded = needed;
    return s;
}

// The caller holds the lock. Each adapter obtained here must be given to LeaveForProtocol, or
// DeregisterAdapter waits forever.
std::shared_ptr<Adapter> EnterForProtocolLocked(const std::u16string& instance) { return EnterLocked(instance); }
// Takes the lock itself, so it is called without it.
void LeaveForProtocol(const std::shared_ptr<Adapter>& a) { Leave(a); }

void Reset() {
    for (;;) {
        std::u16string name;
        {
            std::lock_guard<std::mutex> lock(C().lock);
            if (g_order.empty()) break;
            // The name is copied out and the lock released before DeregisterAdapter, which takes
            // the lock itself. Adapters go in reverse order of registration.
            name = g_order.back()->instance;
        }
        DeregisterAdapter(name);
    }
    {
        std::lock_guard<std::mutex> lock(C().lock);
        C().adapters.clear();
        g_last.clear();
        C().drivers.clear();
        g_entries.clear();
        g_problems.clear();
        g_media = {NdisMedium802_3};
    }
    ResetBindings();
    ResetProtocol();
    ResetConfiguration();
    ResetObjects();
    ResetHardware();
}

}  // namespace platform::ndis

using namespace platform::ndis;

// ---- The miniport's calls ---------------------------------------------------

VOID NdisMInitializeWrapper(PNDIS_HANDLE wrapperHandle, PVOID systemSpecific1, PVOID, PVOID) {
    std::lock_guard<std::mutex> lock(Lock());
    *wrapperHandle = nullptr;
    // The pointer is only compared with known records and not followed, so an unknown one ends as
    // a problem line and a null handle.
    for (auto& [module, d] : C().drivers)
        if (d.get() == systemSpecific1) *wrapperHandle = d.get();
    if (*wrapperHandle == nullptr) AddProblemLocked("NdisMInitializeWrapper with an unknown driver object");
}

// Nothing to undo: RegisterAdapter and ReleaseModule remove the driver record.
VOID NdisTerminateWrapper(NDIS_HANDLE, PVOID) {}

NDIS_STATUS NdisMRegisterMiniport(NDIS_HANDLE wrapperHandle, PNDIS_MINIPORT_CHARACTERISTICS characteristics,
                                  UINT characteristicsLength) {
    std::lock_guard<std::mutex> lock(Lock());
    Driver* d = nullptr;
    for (auto& [module, driver] : C().drivers)
        if (driver.get() == wrapperHandle) d = driver.get();
    if (d == nullptr || characteristics == nullptr) return NDIS_STATUS_FAILURE;
    const UCHAR major = characteristics->MajorNdisVersion;
    // Version and length must agree exactly: major 5 with the 5.0 table or major 4 with the 4.0
    // table. This also bounds the copy below.
    if (!(major == 5 && characteristicsLength == sizeof(NDIS50_MINIPORT_CHARACTERISTICS)) &&
        !(major == 4 && characteristicsLength == sizeof(NDIS40_MINIPORT_CHARACTERISTICS)))
        return NDIS_STATUS_BAD_VERSION;
    // Zeroed at the full 5.0 size, so the handlers that a shorter 4.0 table lacks stay null.
    NDIS50_MINIPORT_CHARACTERISTICS c{};
    std::memcpy(&c, characteristics, characteristicsLength);
    // CheckForHangHandler is not demanded, as HangThread tests for it; either of the two send
    // handlers is enough.
    if (c.InitializeHandler == nullptr || c.HaltHandler == nullptr || c.QueryInformationHandler == nullptr ||
        c.SetInformationHandler == nullptr || c.ResetHandler == nullptr ||
        (c.SendHandler == nullptr && c.SendPacketsHandler == nullptr))
        return NDIS_STATUS_BAD_CHARACTERISTICS;
    d->chars = c;
    d->major = major;
    // Set only after all checks have passed; RegisterAdapter reads it once DriverEntry has
    // returned.
    d->registered = true;
    return NDIS_STATUS_SUCCESS;
}

VOID NdisMSetAttributesEx(NDIS_HANDLE miniportAdapterHandle, NDIS_HANDLE miniportAdapterContext,
                          UINT checkForHangTimeInSeconds, ULONG attributeFlags, NDIS_INTERFACE_TYPE adapterType) {
    std::lock_guard<std::mutex> lock(Lock());
    auto a = AdapterOf(miniportAdapterHandle);
    // An adapter is in the map, not live and not halted during its Initialize, and this is the
    // time when attributes may be set.
    if (a == nullptr || a->live || a->halted) {
        AddProblemLocked("NdisMSetAttributesEx outside an adapter's Initialize");
        return;
    }
    a->attributes.context = miniportAdapterContext;
    a->attributes.hangSeconds = checkForHangTimeInSeconds;
    a->attributes.flags = attributeFlags;
    a->attributes.type = adapterType;
    a->attributesSet = true;
}

VOID NdisMSetAttributes(NDIS_HANDLE miniportAdapterHandle, NDIS_HANDLE miniportAdapterContext, BOOLEAN busMaster,
                        NDIS_INTERFACE_TYPE adapterType) {
    // Passes an interval of 0, which HangThread turns into 2 seconds, and no deserialize flag, so
    // handlers run one at a time.
    NdisMSetAttributesEx(miniportAdapterHandle, miniportAdapterContext, 0, busMaster ? NDIS_ATTRIBUTE_BUS_MASTER : 0,
                         adapterType);
}

VOID NdisMQueryInformationComplete(NDIS_HANDLE miniportAdapterHandle, NDIS_STATUS status) {
    // With one request at a time, a query and a set share the same completion state.
    NdisMSetInformationComplete(miniportAdapterHandle, status);
}

VOID NdisMSetInformationComplete(NDIS_HANDLE miniportAdapterHandle, NDIS_STATUS status) {
    {
        std::lock_guard<std::mutex> lock(Lock());
        auto a = AdapterOf(miniportAdapterHandle);
        // Turns away an unknown handle, a completion with no request open and a second completion
        // of the same request.
        if (a == nullptr || !a->requestPending || a->requestDone) {
            AddProblemLocked("a request completion with no request pending");
            return;
        }
        a->requestDone = true;
        a->requestStatus = status;
    }
    Changed().notify_all();
}

VOID NdisRegisterAdapter(PNDIS_STATUS status, LPCWSTR miniportName, LPCWSTR instanceName) {
    // With nowhere to put the result, nothing is registered.
    if (status == nullptr) return;
    // Checked first, because a string cannot be built from a null pointer.
    if (miniportName == nullptr || instanceName == nullptr) {
        *status = NDIS_STATUS_FAILURE;
        return;
    }
    *status = RegisterAdapter(miniportName, instanceName);
}

VOID NdisDeregisterAdapter(PNDIS_STATUS status, LPCWSTR instanceName) {
    if (status == nullptr) return;
    *status = instanceName == nullptr ? NDIS_STATUS_FAILURE : DeregisterAdapter(instanceName);
}
