// The wrapper's hardware services: I/O port ranges over the board's I/O
// space, the interrupt thread with its synchronisation, shutdown handlers,
// the error log, the processor count and stalls.
#include <cstdarg>
#include <map>
#include <mutex>

#include <sysintr.h>

#include "ndis_internal.h"
#include "platform/modules.h"
#include "platform/ndis_hardware.h"
#include "platform/pccard.h"

// Gives miniports their port mappings, interrupt delivery, shutdown handlers and error log, and
// keeps records of them for tests. Registering an interrupt obtains a SYSINTR, ties it to an event
// and starts a thread, which runs the driver's disable and handle functions at each signal and
// then acknowledges it. Deregistering stops that thread before freeing its record. The tables sit
// in one Hardware object under its own mutex, tagged with the adapter's address, so
// HardwareLeftovers can tell what an adapter did not give back in Halt.
struct NdisInterruptRecord {
    platform::ndis::Adapter* adapter = nullptr;
    size_t index = 0;  // in the registrations
    NDIS_HANDLE context = nullptr;
    W_DISABLE_INTERRUPT_HANDLER disable = nullptr;
    W_HANDLE_INTERRUPT_HANDLER handle = nullptr;
    DWORD sysIntr = 0;
    HANDLE event = nullptr, stop = nullptr, thread = nullptr;
    std::recursive_mutex sync;  // the handlers and the synchronised functions
};

namespace platform::ndis {
namespace {

// The range in bus port numbers; the map's key is the address the driver was given for it.
struct PortRange {
    Adapter* adapter;
    UINT first, count;
};
struct Shutdown {
    ADAPTER_SHUTDOWN_HANDLER handler;
    PVOID context;
};

struct Hardware {
    std::mutex mu;  // never held while taking the wrapper's lock
    std::vector<ErrorLogEntry> log;
    // Deregistering only clears an entry's live flag: records hold indexes into this vector, so
    // erasing one would shift the others.
    std::vector<InterruptRegistration> interrupts;
    std::map<NdisInterruptRecord*, Adapter*> live;
    std::map<PVOID, PortRange> ports;
    std::map<Adapter*, Shutdown> shutdowns;
    int processors = 1;
};

// Never destroyed, so an interrupt thread still running at process exit does not meet a dead
// mutex.
Hardware& Hw() {
    static Hardware* h = new Hardware;
    return *h;
}

const modules::BuiltIn ndisDevice(InstallDeviceModule);

// The adapter of a handle and its name, or null.
std::shared_ptr<Adapter> Find(NDIS_HANDLE handle, std::u16string* name) {
    // The shared pointer keeps the adapter alive after the lock is released. The name is written
    // only when the handle is known.
    std::lock_guard<std::mutex> lock(Lock());
    auto a = AdapterOf(handle);
    if (a != nullptr && name != nullptr) *name = a->instance;
    return a;
}

DWORD InterruptThread(LPVOID param) {
    auto* r = static_cast<NdisInterruptRecord*>(param);
    // Stop comes first because the wait reports the lowest signalled index: with both set, the
    // thread ends rather than handling one more interrupt.
    const HANDLE both[2] = {r->stop, r->event};
    for (;;) {
        const DWORD w = WaitForMultipleObjects(2, both, FALSE, INFINITE);
        // Anything but the interrupt event ends the thread, a failed wait included.
        if (w != WAIT_OBJECT_0 + 1) return 0;
        {
            // Held across both handlers, so a function run through NdisMSynchronizeWithInterrupt
            // never falls between the disable and the handling.
            std::lock_guard<std::recursive_mutex> sync(r->sync);
            if (r->disable != nullptr) r->disable(r->context);
            if (r->handle != nullptr) r->handle(r->context);
        }
        {
            std::lock_guard<std::mutex> lock(Hw().mu);
            Hw().interrupts[r->index].handled++;
        }
        // Only after the handlers: this tells the kernel that the interrupt has been serviced and
        // may be delivered again.
        InterruptDone(r->sysIntr);
    }
}

}  // namespace

// What Halt left of these services (the wrapper's judgement); the adapter's
// shutdown handler goes with it.
std::vector<std::string> HardwareLeftovers(const Adapter* adapter) {
    // Only reports interrupts and ports, one line each; it releases neither.
    Hardware& h = Hw();
    std::lock_guard<std::mutex> lock(h.mu);
    std::vector<std::string> lines;
    const std::string who = Utf8(adapter->instance);
    for (const auto& [record, a] : h.live)
        if (a == adapter) lines.push_back(who + ": interrupt not deregistered by Halt");
    for (const auto& [offset, range] : h.ports)
        if (range.adapter == adapter)
            lines.push_back(who + ": I/O ports " + std::to_string(range.first) + " not released by Halt");
    h.shutdowns.erase(const_cast<Adapter*>(adapter));
    return lines;
}

void ResetHardware() {
    Hardware& h = Hw();
    std::lock_guard<std::mutex> lock(h.mu);
    h.log.clear();
    h.interrupts.clear();
    h.live.clear();
    h.ports.clear();
    h.shutdowns.clear();
    h.processors = 1;
}

std::vector<ErrorLogEntry> ErrorLog() {
    std::lock_guard<std::mutex> lock(Hw().mu);
    return Hw().log;
}

void SetProcessorCount(int count) {
    std::lock_guard<std::mutex> lock(Hw().mu);
    Hw().processors = count;
}

// A copy of the whole history, with deregistered interrupts in it as not live.
std::vector<InterruptRegistration> Interrupts() {
    std::lock_guard<std::mutex> lock(Hw().mu);
    return Hw().interrupts;
}

size_t IoPortRanges() {
    std::lock_guard<std::mutex> lock(Hw().mu);
    return Hw().ports.size();
}

bool ShutDown(const std::u16string& instance) {
    std::shared_ptr<Adapter> a;
    {
        std::lock_guard<std::mutex> lock(Lock());
        a = LatestLocked(instance);
        if (a == nullptr || !a->live) return false;
    }
    Shutdown s{};
    {
        std::lock_guard<std::mutex> lock(Hw().mu);
        auto it = Hw().shutdowns.find(a.get());
        if (it == Hw().shutdowns.end()) return false;
        // Copied so that the handler runs with no lock held and may call these services itself.
        // The entry stays, so another ShutDown calls it again.
        s = it->second;
    }
    s.handler(s.context);
    return true;
}

}  // namespace platform::ndis

using namespace platform::ndis;

NDIS_STATUS NdisMRegisterIoPortRange(PVOID* portOffset, NDIS_HANDLE miniportAdapterHandle, UINT initialPort,
                                     UINT numberOfPorts) {
    if (portOffset == nullptr) return NDIS_STATUS_FAILURE;
    *portOffset = nullptr;
    std::shared_ptr<Adapter> a = Find(miniportAdapterHandle, nullptr);
    // Added in 64 bits, because port 0xFFFFFFFF plus a count of 2 would wrap to 1 in 32 bits and
    // pass the check.
    if (a == nullptr || numberOfPorts == 0 ||
        uint64_t(initialPort) + numberOfPorts > platform::pccard::kIoSpaceSize)
        return NDIS_STATUS_FAILURE;
    platform::pccard::AttachSpaces();
    // Only reserves addresses, one byte per port; VirtualCopy then maps the I/O space onto them,
    // uncached so that accesses are not answered from the cache.
    void* p = VirtualAlloc(nullptr, numberOfPorts, MEM_RESERVE, PAGE_NOACCESS);
    if (p == nullptr) return NDIS_STATUS_RESOURCES;
    if (!VirtualCopy(p, reinterpret_cast<LPVOID>(uintptr_t(platform::pccard::kIoSpaceBase + initialPort)),
                     numberOfPorts, PAGE_READWRITE | PAGE_NOCACHE)) {
        VirtualFree(p, 0, MEM_RELEASE);
        return NDIS_STATUS_RESOURCES;
    }
    {
        std::lock_guard<std::mutex> lock(Hw().mu);
        Hw().ports[p] = {a.get(), initialPort, numberOfPorts};
    }
    *portOffset = p;
    return NDIS_STATUS_SUCCESS;
}

VOID NdisMDeregisterIoPortRange(NDIS_HANDLE, UINT initialPort, UINT, PVOID portOffset) {
    {
        std::lock_guard<std::mutex> lock(Hw().mu);
        auto it = Hw().ports.find(portOffset);
        // The offset finds the range and its first port must agree; the handle and the count are
        // not looked at.
        if (it == Hw().ports.end() || it->second.first != initialPort) {
            AddProblem("NdisMDeregisterIoPortRange of a range not registered");
            return;
        }
        Hw().ports.erase(it);
    }
    VirtualFree(portOffset, 0, MEM_RELEASE);
}

NDIS_STATUS NdisMRegisterInterrupt(PNDIS_MINIPORT_INTERRUPT interrupt, NDIS_HANDLE miniportAdapterHandle,
                                   UINT interruptVector, UINT interruptLevel, BOOLEAN requestIsr,
                                   BOOLEAN sharedInterrupt, NDIS_INTERRUPT_MODE interruptMode) {
    if (interrupt == nullptr) return NDIS_STATUS_FAILURE;
    // Cleared first, so that after a failed registration NdisMDeregisterInterrupt finds nothing to
    // do.
    interrupt->Record = nullptr;
    std::u16string name;
    std::shared_ptr<Adapter> a = Find(miniportAdapterHandle, &name);
    if (a == nullptr) return NDIS_STATUS_FAILURE;
    InterruptRegistration reg;
    reg.instance = name;
    reg.vector = interruptVector;
    reg.level = interruptLevel;
    reg.requestIsr = requestIsr != 0;
    reg.shared = sharedInterrupt != 0;
    reg.mode = interruptMode;
    // The vector is passed as the interrupt request number, for which the HAL returns the SYSINTR
    // that the kernel calls below use.
    DWORD source = interruptVector, sysIntr = 0, returned = 0;
    if (!KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &source, sizeof source, &sysIntr, sizeof sysIntr, &returned))
        return NDIS_STATUS_RESOURCES;
    auto* r = new NdisInterruptRecord;
    r->adapter = a.get();
    r->sysIntr = sysIntr;
    {
        std::lock_guard<std::mutex> lock(Lock());
        // Copied once here, so the driver must have set its attributes before it registers the
        // interrupt.
        r->context = a->attributes.context;
        r->disable = a->driver->chars.DisableInterruptHandler;
        r->handle = a->driver->chars.HandleInterruptHandler;
    }
    // The interrupt event resets itself as it wakes the thread; the stop event is manual-reset and
    // stays set once signalled.
    r->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    r->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool ok = r->event != nullptr && r->stop != nullptr && InterruptInitialize(sysIntr, r->event, nullptr, 0);
    if (ok) {
        std::lock_guard<std::mutex> lock(Hw().mu);
        reg.sysIntr = sysIntr;
        reg.live = true;
        // The index and the entry must be in place before the thread starts, since its first
        // interrupt already counts in this entry.
        r->index = Hw().interrupts.size();
        Hw().interrupts.push_back(reg);
        Hw().live[r] = a.get();
    }
    if (ok) {
        r->thread = CreateThread(nullptr, 0, InterruptThread, r, 0, nullptr);
        if (r->thread == nullptr) {
            std::lock_guard<std::mutex> lock(Hw().mu);
            Hw().interrupts[r->index].live = false;
            Hw().live.erase(r);
            ok = false;
        }
        // Reached with ok false only when the thread could not start; InterruptInitialize had
        // succeeded by then and has to be undone.
        if (!ok) InterruptDisable(sysIntr);
    }
    if (!ok) {
        // Shared by every failure after the record was made, so either event may be null here.
        if (r->event != nullptr) CloseHandle(r->event);
        if (r->stop != nullptr) CloseHandle(r->stop);
        delete r;
        return NDIS_STATUS_RESOURCES;
    }
    interrupt->Record = r;
    return NDIS_STATUS_SUCCESS;
}

VOID NdisMDeregisterInterrupt(PNDIS_MINIPORT_INTERRUPT interrupt) {
    if (interrupt == nullptr || interrupt->Record == nullptr) return;
    auto* r = static_cast<NdisInterruptRecord*>(interrupt->Record);
    {
        std::lock_guard<std::mutex> lock(Hw().mu);
        Hw().live.erase(r);
        Hw().interrupts[r->index].live = false;
    }
    SetEvent(r->stop);
    // The thread uses the record and its handles until it returns, so nothing is freed before. A
    // call from the driver's own interrupt handler would wait for itself forever, as would one
    // from a synchronized function while a handler waits for the mutex.
    WaitForSingleObject(r->thread, INFINITE);
    // Unties the event from the interrupt before its handle is closed.
    InterruptDisable(r->sysIntr);
    CloseHandle(r->thread);
    CloseHandle(r->event);
    CloseHandle(r->stop);
    // Makes a second deregistration do nothing.
    interrupt->Record = nullptr;
    delete r;
}

BOOLEAN NdisMSynchronizeWithInterrupt(PNDIS_MINIPORT_INTERRUPT interrupt, PNDIS_SYNCHRONIZE_ROUTINE function,
                                      PVOID context) {
    if (function == nullptr) return FALSE;
    // With no interrupt registered there is no handler to keep out, so the function runs without a
    // lock.
    if (interrupt == nullptr || interrupt->Record == nullptr) return function(context);
    auto* r = static_cast<NdisInterruptRecord*>(interrupt->Record);
    // Waits for handlers under way and holds off the next ones; recursive, so a handler may call
    // this on its own thread without deadlock.
    std::lock_guard<std::recursive_mutex> sync(r->sync);
    return function(context);
}

VOID NdisMRegisterAdapterShutdownHandler(NDIS_HANDLE miniportAdapterHandle, PVOID shutdownContext,
                                         ADAPTER_SHUTDOWN_HANDLER shutdownHandler) {
    std::shared_ptr<Adapter> a = Find(miniportAdapterHandle, nullptr);
    if (a == nullptr || shutdownHandler == nullptr) return;
    std::lock_guard<std::mutex> lock(Hw().mu);
    // One handler per adapter: a later registration replaces the earlier.
    Hw().shutdowns[a.get()] = {shutdownHandler, shutdownContext};
}

VOID NdisMDeregisterAdapterShutdownHandler(NDIS_HANDLE miniportAdapterHandle) {
    std::shared_ptr<Adapter> a = Find(miniportAdapterHandle, nullptr);
    if (a == nullptr) return;
    std::lock_guard<std::mutex> lock(Hw().mu);
    Hw().shutdowns.erase(a.get());
}

VOID NdisWriteErrorLogEntry(NDIS_HANDLE miniportAdapterHandle, NDIS_ERROR_CODE errorCode,
                            ULONG numberOfErrorValues, ...) {
    ErrorLogEntry e;
    // An unknown handle leaves the instance empty, but the entry is still logged.
    Find(miniportAdapterHandle, &e.instance);
    e.code = errorCode;
    va_list values;
    va_start(values, numberOfErrorValues);
    // Keeps at most 16 values: a count of 20 stores the first 16. Each is read as a ULONG, so
    // callers must pass that type.
    for (ULONG i = 0; i < numberOfErrorValues && i < 16; i++) e.values.push_back(va_arg(values, ULONG));
    va_end(values);
    std::lock_guard<std::mutex> lock(Hw().mu);
    Hw().log.push_back(std::move(e));
}

CCHAR NdisSystemProcessorCount() {
    std::lock_guard<std::mutex> lock(Hw().mu);
    return CCHAR(Hw().processors);
}

// Rounds up to whole milliseconds so as not to ask for less than the stall: 1 and 1000 give 1 ms,
// 1001 gives 2. It yields the processor instead of spinning.
VOID NdisStallExecution(UINT microseconds) { Sleep((microseconds + 999) / 1000); }
