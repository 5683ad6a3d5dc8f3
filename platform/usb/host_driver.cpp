// The USB host driver: plugged devices, their pipes and transfers, the
// function table, the event and completion threads.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "../core/kernel_lock.h"
#include "host_internal.h"
#include "platform/clock.h"

namespace platform::usb {

// ---- Records --------------------------------------------------------------

struct FaultRecord {
    EndpointFault fault;
    // How many more transfers the fault hits; a negative count keeps it in place until the faults
    // are cleared. SetEndpointFault drops a count of 0.
    int32_t count;
    // The last error for FailIssue and the transfer's error for ErrorBits; the other faults ignore
    // it.
    uint32_t bits;
};

// State of one endpoint address, made on first use. The address includes the direction bit, so
// 0x01 and 0x81 have separate states. Pipes opened on the same address share it.
struct Endpoint {
    std::deque<std::vector<uint8_t>> queue;  // IN data, one transfer's worth each
    std::deque<FaultRecord> faults;
    bool deviceHalt = false;  // the device stalls until a clear-feature
    bool pipeHalted = false;  // the host's pipe saw a stall until reset
    // While set, a clear-feature request is itself answered with a stall and deviceHalt stays.
    bool sticky = false;
};

// One issued transfer. It completes once and then stays in g_transfers, so its result can still be
// read, until CloseTransfer or the device's removal erases it.
struct Transfer {
    uintptr_t id = 0;
    Device* device = nullptr;
    uint8_t endpoint = 0;  // with 0x80 for IN
    uint8_t type = 0;      // USB_ENDPOINT_TYPE_*
    bool in = false;
    bool hasSetup = false;
    USB_DEVICE_REQUEST setup{};
    // The caller's memory, not a copy: it has to stay valid until the transfer is complete.
    uint8_t* buffer = nullptr;
    DWORD length = 0;
    LPTRANSFER_NOTIFY_ROUTINE notify = nullptr;
    LPVOID param = nullptr;
    bool complete = false;
    // Set by CloseTransfer; a routine still queued is then dropped instead of run.
    bool closed = false;
    // True while the completion thread is inside notify. CloseTransfer and Remove wait for it to
    // fall.
    bool routineRunning = false;
    // The transfer gets no answer and is passed over by ServeInLocked; an abort, a close or an
    // unplug ends it.
    bool hang = false;
    DWORD bytes = 0;
    DWORD error = USB_NOT_COMPLETE_ERROR;
};

struct Pipe {
    uintptr_t id = 0;
    Device* device = nullptr;
    USB_ENDPOINT_DESCRIPTOR descriptor{};
};

// One plugged device, owned by g_devices and erased by Remove. Models and callers hold bare
// pointers to it, which the public functions compare against the table before they read through
// them.
class Device {
public:
    uintptr_t id = 0;
    uint8_t address = 0;
    std::shared_ptr<DeviceModel> model;
    DeviceInfo info;
    bool gone = false;     // unplugged: nothing new is issued
    // Set once the clients have been asked, whether or not one accepted.
    bool offered = false;
    bool accepted = false;
    bool notified = false;  // the close notification has returned
    int modelCalls = 0;     // calls into the model under way; the removal waits for them
    // The library reference handed over by OfferToClients; Remove frees it.
    HMODULE client = nullptr;
    LPDEVICE_NOTIFY_ROUTINE notify = nullptr;
    LPVOID notifyContext = nullptr;
    std::map<uint8_t, Endpoint> endpoints;
    // Uses left for each fault: positive counts down, 0 is off and negative stays on.
    std::map<DeviceFault, int32_t> faults;
    DeviceRecord record;
};

namespace {

// Guards the tables, queues and counters below and the records they hold. It is not recursive, and
// client routines call back into the function table, so it is released around client code, models
// and event jobs. Control runs from an Issue function through CompleteLocked to the completion
// thread, while plugging and unplugging post Offer and Remove to the event thread.
std::mutex g_lock;
// The variable exists so that MakeAdaptive runs on the lock during static initialization; its
// value is not used.
[[maybe_unused]] const bool g_lockSpins = (internal::MakeAdaptive(g_lock), true);
// Waiters on transfers, devices and the threads' progress; each host thread
// sleeps on its own condition, so a change wakes only who it concerns.
std::condition_variable g_changed;
std::condition_variable g_eventWork, g_completionWork;
// NextId adds before it returns, so the first id handed out is 0x1010.
uintptr_t g_nextId = 0x1000;
uint8_t g_nextAddress = 2;
// The records are held by pointer, so their addresses stay the same while entries come and go.
std::map<uintptr_t, std::unique_ptr<Device>> g_devices;
std::map<uintptr_t, std::unique_ptr<Pipe>> g_pipes;
std::map<uintptr_t, std::unique_ptr<Transfer>> g_transfers;

// The two host threads: events (offers, notifications) and completions.
std::deque<std::function<void()>> g_events;
// Ids, not pointers: a transfer closed while queued is simply not found when its turn comes.
std::deque<uintptr_t> g_completions;
std::thread g_eventThread, g_completionThread;
// Lets CloseTransfer tell that it was called from inside a completion routine.
std::thread::id g_completionThreadId;
bool g_stopping = false;
int g_eventsRunning = 0;
int g_routinesRunning = 0;
uint64_t g_delivered = 0;  // completion routines and event jobs that have returned

// Each host thread as the platform clock's Settle sees it: counted while it
// has a job or routine under way, or one queued to take. Amid a job, a wait
// of the host driver's own (a synchronous transfer, a removal awaiting its
// routines) counts only once what it waits for has come.
struct Worker {
    clock::CountedThread count;
    const std::function<bool()>* aside = nullptr;  // that wait's condition
};
Worker g_eventWorker, g_completionWorker;
// Null on threads other than the two host threads.
thread_local Worker* t_worker = nullptr;

// An idle worker is busy if work is queued. A running one is busy unless it sits in WaitLocked
// with its condition still false; once the condition holds, it counts again even before it has
// woken.
bool Busy(const Worker& w, int running, bool queued) {
    if (running == 0) return queued;
    return w.aside == nullptr || (*w.aside)();
}

// Has to run after a change to a queue, a running count or an aside condition, or the clock would
// go by an outdated state. The lock must be held, because Busy evaluates the aside condition.
void RecountLocked() {
    g_eventWorker.count.SetCounted(Busy(g_eventWorker, g_eventsRunning, !g_events.empty()));
    g_completionWorker.count.SetCounted(Busy(g_completionWorker, g_routinesRunning, !g_completions.empty()));
}

// Under the lock: something a wait may be waiting for has changed.
void ChangedLocked() {
    RecountLocked();
    g_changed.notify_all();
}

// The host driver's own waits on g_changed.
template <typename Done>
void WaitLocked(std::unique_lock<std::mutex>& lock, Done done) {
    Worker* w = t_worker;
    // Threads other than the host threads are not counted, so they just wait. A wait nested in
    // another keeps the outer condition in place, and a condition that already holds does not
    // block.
    if (w == nullptr || w->aside != nullptr || done()) {
        g_changed.wait(lock, done);
        return;
    }
    // Refers to done on this stack frame, so aside must be cleared before the function returns.
    const std::function<bool()> condition = [&done] { return done(); };
    w->aside = &condition;
    // From here the worker is not counted until its condition comes true, so the clock can come to
    // rest while it sleeps.
    RecountLocked();
    g_changed.wait(lock, done);
    w->aside = nullptr;
    RecountLocked();
}

// Devices, pipes and transfers draw from one sequence, so a handle of one kind is not found in the
// table of another. Rising ids also make the order of g_transfers the order of issue.
uintptr_t NextId() {
    g_nextId += 0x10;
    return g_nextId;
}

// The handle serves as a map key and is not dereferenced, so a stale or invented one gives null.
// The result holds only while the lock does.
Device* DeviceOf(USB_HANDLE h) {
    auto it = g_devices.find(reinterpret_cast<uintptr_t>(h));
    return it == g_devices.end() ? nullptr : it->second.get();
}
Pipe* PipeOf(USB_PIPE h) {
    auto it = g_pipes.find(reinterpret_cast<uintptr_t>(h));
    return it == g_pipes.end() ? nullptr : it->second.get();
}
Transfer* TransferOf(USB_TRANSFER h) {
    auto it = g_transfers.find(reinterpret_cast<uintptr_t>(h));
    return it == g_transfers.end() ? nullptr : it->second.get();
}
// A handle that is live and not yet unplugged; else last error 6.
Device* LiveDevice(USB_HANDLE h) {
    Device* d = DeviceOf(h);
    if (d == nullptr || d->gone) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return d;
}

// A device pointer a model or test holds: still plugged in the table.
Device* Known(Device* device) {
    // Compares addresses without reading through the argument, so a pointer to an erased device
    // may be passed.
    for (auto& [id, d] : g_devices)
        if (d.get() == device) return device;
    return nullptr;
}

// Runs `call` on the device's model without the host driver's lock held. The
// removal waits until no such call is under way, so neither the Device nor
// its model can go while one runs.
template <typename Call>
auto CallModel(Device* d, std::unique_lock<std::mutex>& lock, Call call) {
    DeviceModel& model = *d->model;
    // Raised before the lock is released, so that Remove cannot miss the call.
    d->modelCalls++;
    lock.unlock();
    // The result is stored across the relock, so the callable must return a value; that is why the
    // lambdas for Plugged and Unplugged return true.
    auto result = call(model);
    lock.lock();
    // Only the last call to end can release a waiting Remove.
    if (--d->modelCalls == 0) ChangedLocked();
    return result;
}

// Uses up one occurrence of a fault. A count of 2 gives true twice, then false; a count of -1
// gives true until it is replaced.
bool TakeDeviceFault(Device* d, DeviceFault f) {
    auto it = d->faults.find(f);
    if (it == d->faults.end() || it->second == 0) return false;
    if (it->second > 0) --it->second;
    return true;
}

void StartThreadsLocked();

// Captures carry negative Linux error numbers in the manner of usbmon; errors without a case of
// their own become a protocol error.
int32_t UsbmonStatus(DWORD error) {
    switch (error) {
        case USB_NO_ERROR: return 0;
        case USB_STALL_ERROR: return -32;          // -EPIPE
        case USB_CANCELED_ERROR: return -2;        // -ENOENT
        case USB_DEVICE_NOT_RESPONDING_ERROR: return -108;  // -ESHUTDOWN
        default: return -71;                        // -EPROTO
    }
}

// The usbmon numbering differs from that of endpoint descriptors: 0 is isochronous, 1 interrupt, 2
// control and 3 bulk.
uint8_t UsbmonType(uint8_t type) {
    switch (type) {
        case USB_ENDPOINT_TYPE_CONTROL: return 2;
        case USB_ENDPOINT_TYPE_BULK: return 3;
        case USB_ENDPOINT_TYPE_INTERRUPT: return 1;
        default: return 0;
    }
}

void CaptureSubmit(const Transfer& t) {
    if (!Capturing()) return;
    CaptureEvent e{};
    e.id = t.id;
    e.type = 'S';
    e.transferType = UsbmonType(t.type);
    e.endpoint = t.endpoint;
    e.deviceAddress = t.device->address;
    e.hasSetup = t.hasSetup;
    e.setup = t.setup;
    e.status = -115;  // -EINPROGRESS
    e.length = t.length;
    // An IN buffer holds nothing from the device yet, so its data is left to the completion event.
    if (!t.in) {
        e.data = t.buffer;
        e.dataLength = t.length;
    }
    Capture(e);
}

void CaptureComplete(const Transfer& t) {
    if (!Capturing()) return;
    CaptureEvent e{};
    e.id = t.id;
    e.type = 'C';
    e.transferType = UsbmonType(t.type);
    e.endpoint = t.endpoint;
    e.deviceAddress = t.device->address;
    e.status = UsbmonStatus(t.error);
    e.length = t.bytes;
    // Data sent out was already captured at submission; here only the bytes received are added.
    if (t.in) {
        e.data = t.buffer;
        e.dataLength = t.bytes;
    }
    Capture(e);
}

// Completes a transfer (lock held): its routine is queued for the completion
// thread; a synchronous caller is woken.
void CompleteLocked(Transfer* t, DWORD bytes, DWORD error) {
    // The first result stands: an abort or unplug that comes after completion changes nothing and
    // queues no second routine.
    if (t->complete) return;
    t->complete = true;
    t->hang = false;
    t->bytes = bytes;
    t->error = error;
    // A stalled bulk or interrupt transfer halts the pipe, so later ones stall too until ResetPipe
    // or OpenPipe. A control stall leaves no halt behind.
    if (error == USB_STALL_ERROR && t->type != USB_ENDPOINT_TYPE_CONTROL) {
        Endpoint& ep = t->device->endpoints[t->endpoint];
        ep.pipeHalted = true;
    }
    // Must come before anyone is told of the completion, since the owner may then free or reuse
    // the buffer.
    CaptureComplete(*t);
    if (t->notify != nullptr && !t->closed) {
        // The completion thread may not be running yet, or may have been ended by Reset.
        StartThreadsLocked();
        g_completions.push_back(t->id);
        g_completionWork.notify_one();
    }
    // Wakes synchronous issuers, whose condition is the complete flag.
    ChangedLocked();
}

// Takes the next fault of an endpoint for a transfer being issued.
bool NextFault(Endpoint& ep, FaultRecord* out) {
    if (ep.faults.empty()) return false;
    FaultRecord& f = ep.faults.front();
    *out = f;
    // The copy above is taken before the record can be popped. With a count of 2, two transfers
    // get this fault and the third gets the next one in the queue.
    if (f.count > 0 && --f.count == 0) ep.faults.pop_front();
    return true;
}

// Serves pending IN transfers of an endpoint from its queue (lock held).
void ServeInLocked(Device* d, uint8_t address) {
    Endpoint& ep = d->endpoints[address];
    while (!ep.queue.empty()) {
        Transfer* next = nullptr;
        // Control transfers are left out because their data comes from the model's Control call.
        // Hung ones keep waiting although data is there.
        for (auto& [id, t] : g_transfers)
            if (t->device == d && t->endpoint == address && t->in && !t->complete && !t->hang &&
                t->type != USB_ENDPOINT_TYPE_CONTROL) {
                next = t.get();
                break;  // ids grow: the oldest first
            }
        if (next == nullptr) return;
        std::vector<uint8_t>& data = ep.queue.front();
        // One transfer takes from one chunk only. With 100 bytes queued, a 64-byte transfer gets
        // 64 and leaves 36 for the next, while a 512-byte transfer completes short with 100. An
        // empty chunk completes a transfer with 0 bytes.
        const DWORD n = std::min<DWORD>(next->length, static_cast<DWORD>(data.size()));
        // Skipping an empty copy matters because a zero-length transfer may have a null buffer.
        if (n > 0) std::memcpy(next->buffer, data.data(), n);
        if (n < data.size()) data.erase(data.begin(), data.begin() + n);
        else ep.queue.pop_front();
        // Marks the transfer complete, so the next round of the loop picks another one.
        CompleteLocked(next, n, USB_NO_ERROR);
    }
}

// Issues a bulk or interrupt transfer on a pipe.
USB_TRANSFER IssueData(USB_PIPE pipe, LPTRANSFER_NOTIFY_ROUTINE notify, LPVOID param, DWORD flags, DWORD length,
                       LPVOID buffer, uint8_t wantType) {
    std::unique_lock<std::mutex> lock(g_lock);
    Pipe* p = PipeOf(pipe);
    if (p == nullptr || p->device->gone) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The pipe's type must be the one the called function stands for. A null buffer is accepted
    // only for zero length.
    if ((p->descriptor.bmAttributes & USB_ENDPOINT_TYPE_MASK) != wantType || (buffer == nullptr && length > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Device* d = p->device;
    const uint8_t address = p->descriptor.bEndpointAddress;
    Endpoint& ep = d->endpoints[address];
    FaultRecord fault{};
    // Taken after the checks, so a rejected call uses up no fault, and before the Transfer exists,
    // so FailIssue leaves no record behind.
    const bool faulted = NextFault(ep, &fault);
    if (faulted && fault.fault == EndpointFault::FailIssue) {
        SetLastError(fault.bits);
        return nullptr;
    }
    auto owned = std::make_unique<Transfer>();
    Transfer* t = owned.get();
    t->id = NextId();
    t->device = d;
    t->endpoint = address;
    t->type = wantType;
    t->in = (address & USB_ENDPOINT_DIRECTION_MASK) != 0;
    (void)flags;
    t->buffer = static_cast<uint8_t*>(buffer);
    t->length = length;
    t->notify = notify;
    t->param = param;
    g_transfers[t->id] = std::move(owned);
    // Counts transfers not yet closed: completion does not lower it, CloseTransfer does.
    d->record.pendingTransfers++;
    CaptureSubmit(*t);
    if (faulted && (fault.fault == EndpointFault::Stall || fault.fault == EndpointFault::StickyStall)) {
        ep.deviceHalt = true;
        ep.sticky = fault.fault == EndpointFault::StickyStall;
    }
    // Either halt is enough to stall. After a Stall fault both are set, so recovery takes a
    // clear-feature for the device's side and a ResetPipe or a new pipe for the host's side.
    if (ep.deviceHalt || ep.pipeHalted) {
        CompleteLocked(t, 0, USB_STALL_ERROR);
    } else if (faulted && fault.fault == EndpointFault::ErrorBits) {
        CompleteLocked(t, 0, fault.bits);
    } else if (faulted && fault.fault == EndpointFault::ZeroLength && t->in) {
        CompleteLocked(t, 0, USB_NO_ERROR);
    } else if (faulted && fault.fault == EndpointFault::Hang) {
        // Without a routine or USB_NO_WAIT the caller now blocks below until another thread ends
        // the transfer.
        t->hang = true;
    } else if (t->in) {
        // Data queued earlier may complete the transfer at once; otherwise it stays pending until
        // QueueIn brings some.
        ServeInLocked(d, address);
    } else {
        const uintptr_t id = t->id;
        uint8_t* buffer = t->buffer;
        // A zero-length OUT completes with 0 bytes without reaching the model. Otherwise the model
        // runs without the lock, and the count it returns is capped at the transfer's length.
        const uint32_t taken =
            length == 0 ? 0 : CallModel(d, lock, [&](DeviceModel& m) { return m.Out(address, buffer, length); });
        Transfer* again = TransferOf(reinterpret_cast<USB_TRANSFER>(id));
        if (again != nullptr) CompleteLocked(again, std::min(taken, length), USB_NO_ERROR);
    }
    const uintptr_t id = t->id;
    // A transfer is synchronous when it has neither a routine nor USB_NO_WAIT. With a routine,
    // that routine may run before the caller has received the handle.
    if (notify == nullptr && (flags & USB_NO_WAIT) == 0) {
        WaitLocked(lock, [&] {
            Transfer* w = TransferOf(reinterpret_cast<USB_TRANSFER>(id));
            // A transfer closed by another thread is no longer found, which also ends the wait.
            return w == nullptr || w->complete;
        });
    }
    return reinterpret_cast<USB_TRANSFER>(id);
}

// A control transfer on endpoint 0: the endpoint-halt features are the host
// driver's own; everything else goes to the model.
USB_TRANSFER IssueControl(Device* d, std::unique_lock<std::mutex>& lock, LPTRANSFER_NOTIFY_ROUTINE notify,
                          LPVOID param, DWORD flags, const USB_DEVICE_REQUEST& request, LPVOID buffer) {
    auto owned = std::make_unique<Transfer>();
    Transfer* t = owned.get();
    t->id = NextId();
    t->device = d;
    // Direction follows bit 7 of the request type and selects endpoint 0x80 or 0x00; no pipe is
    // consulted.
    t->in = (request.bmRequestType & 0x80) != 0;
    t->endpoint = t->in ? 0x80 : 0x00;
    t->type = USB_ENDPOINT_TYPE_CONTROL;
    t->hasSetup = true;
    t->setup = request;
    t->buffer = static_cast<uint8_t*>(buffer);
    t->length = buffer == nullptr ? 0 : request.wLength;
    t->notify = notify;
    t->param = param;
    const uintptr_t id = t->id;
    g_transfers[id] = std::move(owned);
    d->record.pendingTransfers++;
    // Recorded before the outcome is decided, so requests that stall or hang appear too.
    d->record.controls.push_back(request);
    CaptureSubmit(*t);

    // Recipient 0x02 is an endpoint; request 0x01 is CLEAR_FEATURE and 0x03 is SET_FEATURE.
    const bool halt = (request.bmRequestType & 0x1F) == 0x02 && request.wValue == USB_FEATURE_ENDPOINT_STALL &&
                      (request.bRequest == 0x01 || request.bRequest == 0x03);
    // Device faults come before the halt handling, so a clear-feature can be made to fail as well.
    if (TakeDeviceFault(d, DeviceFault::Control)) {
        CompleteLocked(t, 0, USB_STALL_ERROR);
    } else if (TakeDeviceFault(d, DeviceFault::ControlHang)) {
        t->hang = true;
    } else if (halt) {
        // The low byte of wIndex is the endpoint address, direction bit included.
        Endpoint& ep = d->endpoints[static_cast<uint8_t>(request.wIndex)];
        if (request.bRequest == 0x03) {
            ep.deviceHalt = true;
            CompleteLocked(t, 0, USB_NO_ERROR);
        } else if (ep.sticky) {
            CompleteLocked(t, 0, USB_STALL_ERROR);
        } else {
            // Clears the device's side only; the pipe stays halted until ResetPipe or OpenPipe.
            ep.deviceHalt = false;
            CompleteLocked(t, 0, USB_NO_ERROR);
        }
    } else {
        std::vector<uint8_t> data;
        // For OUT the model gets a copy of the caller's data; for IN it starts with an empty
        // vector and fills it.
        if (!t->in && t->length > 0) data.assign(t->buffer, t->buffer + t->length);
        const DWORD wanted = t->length;
        const bool ok = CallModel(d, lock, [&](DeviceModel& m) { return m.Control(request, data); });
        // The lock was released during the model call, so the transfer may have been closed or its
        // result already set.
        Transfer* again = TransferOf(reinterpret_cast<USB_TRANSFER>(id));
        if (again != nullptr) {
            DWORD n = 0;
            if (ok && again->in) {
                // A reply longer than asked for is cut: 64 bytes for a request of 18 deliver 18. A
                // shorter one completes with its own size.
                n = std::min<DWORD>(wanted, static_cast<DWORD>(data.size()));
                if (n > 0) std::memcpy(again->buffer, data.data(), n);
            } else if (ok) {
                // An accepted OUT request reports its whole length, since Control returns no
                // count.
                n = wanted;
            }
            // A model that refuses a request appears to the client as a stall.
            CompleteLocked(again, n, ok ? USB_NO_ERROR : USB_STALL_ERROR);
        }
    }
    if (notify == nullptr && (flags & USB_NO_WAIT) == 0) {
        WaitLocked(lock, [&] {
            Transfer* w = TransferOf(reinterpret_cast<USB_TRANSFER>(id));
            return w == nullptr || w->complete;
        });
    }
    return reinterpret_cast<USB_TRANSFER>(id);
}

// ---- The function table --------------------------------------------------

// Readable until the handle is revoked (the notification may still look).
LPCUSB_DEVICE GetDeviceInfo(USB_HANDLE h) {
    std::lock_guard<std::mutex> lock(g_lock);
    Device* d = DeviceOf(h);
    if (d == nullptr) SetLastError(ERROR_INVALID_HANDLE);
    return d == nullptr ? nullptr : &d->info.device;
}

USB_TRANSFER IssueVendorTransfer(USB_HANDLE h, LPTRANSFER_NOTIFY_ROUTINE notify, LPVOID param, DWORD flags,
                                 const USB_DEVICE_REQUEST* request, LPVOID buffer, ULONG) {
    std::unique_lock<std::mutex> lock(g_lock);
    Device* d = LiveDevice(h);
    if (d == nullptr) return nullptr;
    if (request == nullptr || (request->wLength > 0 && buffer == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The caller's request is const, so the direction bit is set in a copy.
    USB_DEVICE_REQUEST r = *request;
    // The flag can only add the IN bit; without it, the bit already in the request stands.
    if ((flags & USB_IN_TRANSFER) != 0) r.bmRequestType |= 0x80;
    return IssueControl(d, lock, notify, param, flags, r, buffer);
}

USB_TRANSFER IssueControlTransfer(USB_PIPE pipe, LPTRANSFER_NOTIFY_ROUTINE notify, LPVOID param, DWORD flags,
                                  LPCVOID setup, DWORD length, LPVOID buffer, ULONG) {
    std::unique_lock<std::mutex> lock(g_lock);
    Pipe* p = PipeOf(pipe);
    if (p == nullptr || p->device->gone) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (setup == nullptr || (length > 0 && buffer == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    USB_DEVICE_REQUEST r;
    std::memcpy(&r, setup, sizeof r);
    // The smaller of the two lengths wins, so the model's reply cannot run past the buffer: a
    // wLength of 64 with a length of 18 asks for 18.
    r.wLength = static_cast<USHORT>(std::min<DWORD>(length, r.wLength));
    return IssueControl(p->device, lock, notify, param, flags, r, buffer);
}

USB_TRANSFER IssueBulkTransfer(USB_PIPE pipe, LPTRANSFER_NOTIFY_ROUTINE notify, LPVOID param, DWORD flags,
                               DWORD length, LPVOID buffer, ULONG) {
    return IssueData(pipe, notify, param, flags, length, buffer, USB_ENDPOINT_TYPE_BULK);
}

USB_TRANSFER IssueInterruptTransfer(USB_PIPE pipe, LPTRANSFER_NOTIFY_ROUTINE notify, LPVOID param, DWORD flags,
                                    DWORD length, LPVOID buffer, ULONG) {
    return IssueData(pipe, notify, param, flags, length, buffer, USB_ENDPOINT_TYPE_INTERRUPT);
}

BOOL SetInterface(USB_HANDLE h, UCHAR number, UCHAR alternate) {
    std::lock_guard<std::mutex> lock(g_lock);
    Device* d = LiveDevice(h);
    if (d == nullptr) return FALSE;
    // The standard SET_INTERFACE request is noted in the record; it is not passed to the model,
    // and pipes stay open.
    d->record.controls.push_back({0x01, 0x0B, alternate, number, 0});
    return TRUE;
}

USB_TRANSFER Feature(USB_HANDLE h, LPTRANSFER_NOTIFY_ROUTINE notify, LPVOID param, DWORD flags, WORD feature,
                     UCHAR index, UCHAR request) {
    std::unique_lock<std::mutex> lock(g_lock);
    Device* d = LiveDevice(h);
    if (d == nullptr) return nullptr;
    // With neither flag the device is the recipient; with both, the endpoint wins.
    UCHAR recipient = 0x00;
    if ((flags & USB_SEND_TO_INTERFACE) != 0) recipient = 0x01;
    if ((flags & USB_SEND_TO_ENDPOINT) != 0) recipient = 0x02;
    const USB_DEVICE_REQUEST r{recipient, request, feature, index, 0};
    return IssueControl(d, lock, notify, param, flags, r, nullptr);
}

USB_TRANSFER SetFeature(USB_HANDLE h, LPTRANSFER_NOTIFY_ROUTINE notify, LPVOID param, DWORD flags, WORD feature,
                        UCHAR index) {
    return Feature(h, notify, param, flags, feature, index, 0x03);
}

USB_TRANSFER ClearFeature(USB_HANDLE h, LPTRANSFER_NOTIFY_ROUTINE notify, LPVOID param, DWORD flags, WORD feature,
                          UCHAR index) {
    return Feature(h, notify, param, flags, feature, index, 0x01);
}

USB_PIPE OpenPipe(USB_HANDLE h, LPCUSB_ENDPOINT_DESCRIPTOR endpoint) {
    std::lock_guard<std::mutex> lock(g_lock);
    Device* d = LiveDevice(h);
    if (d == nullptr) return nullptr;
    if (endpoint == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Tested before anything is created, so a failed open leaves no pipe to close.
    if (TakeDeviceFault(d, DeviceFault::OpenPipe)) {
        SetLastError(ERROR_GEN_FAILURE);
        return nullptr;
    }
    auto p = std::make_unique<Pipe>();
    p->id = NextId();
    p->device = d;
    // A copy, so the caller's descriptor need not outlive the call.
    p->descriptor = *endpoint;
    const uintptr_t id = p->id;
    g_pipes[id] = std::move(p);
    d->record.openPipes++;
    Endpoint& ep = d->endpoints[endpoint->bEndpointAddress];
    // A new pipe starts unhalted on the host's side; a halt in the device stays and stalls the
    // next transfer.
    ep.pipeHalted = false;
    return reinterpret_cast<USB_PIPE>(id);
}

// Transfers carry an endpoint and not a pipe, so those issued through another pipe on the same
// address are cancelled too. CompleteLocked adds and removes no table entries, which keeps the
// loop's iterator valid.
void AbortPipeLocked(Pipe* p) {
    for (auto& [id, t] : g_transfers)
        if (t->device == p->device && t->endpoint == p->descriptor.bEndpointAddress &&
            t->type != USB_ENDPOINT_TYPE_CONTROL && !t->complete)
            CompleteLocked(t.get(), 0, USB_CANCELED_ERROR);
}

// Accepts a pipe of an unplugged device, so a client can still clean up in its close notification.
// The cancelled transfers keep their handles until CloseTransfer.
BOOL ClosePipe(USB_PIPE pipe) {
    std::lock_guard<std::mutex> lock(g_lock);
    Pipe* p = PipeOf(pipe);
    if (p == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    AbortPipeLocked(p);
    p->device->record.openPipes--;
    g_pipes.erase(p->id);
    return TRUE;
}

BOOL ResetPipe(USB_PIPE pipe) {
    std::lock_guard<std::mutex> lock(g_lock);
    Pipe* p = PipeOf(pipe);
    if (p == nullptr || p->device->gone) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Resets the host's side only: if the device still stalls, the next transfer halts the pipe
    // again.
    p->device->endpoints[p->descriptor.bEndpointAddress].pipeHalted = false;
    return TRUE;
}

// Reports the pipe's side, so a halt set in the device by a feature request shows only after a
// transfer has met it.
BOOL IsPipeHalted(USB_PIPE pipe, LPBOOL halted) {
    std::lock_guard<std::mutex> lock(g_lock);
    Pipe* p = PipeOf(pipe);
    if (p == nullptr || halted == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *halted = p->device->endpoints[p->descriptor.bEndpointAddress].pipeHalted ? TRUE : FALSE;
    return TRUE;
}

BOOL GetTransferStatus(USB_TRANSFER transfer, LPDWORD bytes, LPDWORD error) {
    std::lock_guard<std::mutex> lock(g_lock);
    Transfer* t = TransferOf(transfer);
    // A closed or unknown handle reads the same as a pending transfer: 0 bytes,
    // USB_NOT_COMPLETE_ERROR and FALSE.
    const bool readable = t != nullptr && t->complete;
    if (bytes != nullptr) *bytes = readable ? t->bytes : 0;
    if (error != nullptr) *error = readable ? t->error : USB_NOT_COMPLETE_ERROR;
    return readable ? TRUE : FALSE;
}

BOOL IsTransferComplete(USB_TRANSFER transfer) {
    std::lock_guard<std::mutex> lock(g_lock);
    Transfer* t = TransferOf(transfer);
    return t != nullptr && t->complete ? TRUE : FALSE;
}

BOOL AbortTransfer(USB_TRANSFER transfer, DWORD) {
    std::lock_guard<std::mutex> lock(g_lock);
    Transfer* t = TransferOf(transfer);
    if (t == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // If the transfer is already complete this changes nothing, and the call still succeeds. A
    // routine set at issue is queued for a cancelled transfer as well.
    CompleteLocked(t, 0, USB_CANCELED_ERROR);
    return TRUE;
}

BOOL CloseTransfer(USB_TRANSFER transfer) {
    std::unique_lock<std::mutex> lock(g_lock);
    Transfer* t = TransferOf(transfer);
    if (t == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Must be set before CompleteLocked, which would otherwise queue the routine for the
    // cancellation.
    t->closed = true;  // no routine runs from now on
    CompleteLocked(t, 0, USB_CANCELED_ERROR);
    const uintptr_t id = t->id;
    // Waits out a routine in progress, so the caller may free what it uses. A routine closing its
    // own transfer must not wait, as it would be waiting for itself.
    if (std::this_thread::get_id() != g_completionThreadId)
        WaitLocked(lock, [&] {
            Transfer* w = TransferOf(reinterpret_cast<USB_TRANSFER>(id));
            return w == nullptr || !w->routineRunning;
        });
    // The wait releases the lock, so another close or the device's removal may have erased the
    // transfer; that counts as success.
    t = TransferOf(reinterpret_cast<USB_TRANSFER>(id));
    if (t == nullptr) return TRUE;
    t->device->record.pendingTransfers--;
    g_transfers.erase(id);
    ChangedLocked();
    return TRUE;
}

// The default pipe holds no halt state, so there is only the handle to check.
BOOL ResetDefaultPipe(USB_HANDLE h) {
    std::lock_guard<std::mutex> lock(g_lock);
    return LiveDevice(h) != nullptr ? TRUE : FALSE;
}

BOOL IsDefaultPipeHalted(USB_HANDLE h, LPBOOL halted) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (LiveDevice(h) == nullptr || halted == nullptr) return FALSE;
    *halted = FALSE;
    return TRUE;
}

BOOL SuspendDevice(USB_HANDLE h, UCHAR) {
    std::lock_guard<std::mutex> lock(g_lock);
    Device* d = LiveDevice(h);
    if (d == nullptr) return FALSE;
    if (TakeDeviceFault(d, DeviceFault::Suspend)) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    d->record.suspends++;
    d->record.suspended = true;
    return TRUE;
}

BOOL ResumeDevice(USB_HANDLE h, UCHAR) {
    std::lock_guard<std::mutex> lock(g_lock);
    Device* d = LiveDevice(h);
    if (d == nullptr) return FALSE;
    if (TakeDeviceFault(d, DeviceFault::Resume)) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    d->record.resumes++;
    d->record.suspended = false;
    return TRUE;
}

BOOL RegisterNotificationRoutine(USB_HANDLE h, LPDEVICE_NOTIFY_ROUTINE notify, LPVOID context) {
    std::lock_guard<std::mutex> lock(g_lock);
    Device* d = LiveDevice(h);
    if (d == nullptr || notify == nullptr) return FALSE;
    // One routine for each device: registering again replaces the earlier one.
    d->notify = notify;
    d->notifyContext = context;
    return TRUE;
}

BOOL UnRegisterNotificationRoutine(USB_HANDLE h, LPDEVICE_NOTIFY_ROUTINE notify, LPVOID context) {
    std::lock_guard<std::mutex> lock(g_lock);
    // Looks the device up without the unplugged check, so a client can unregister until the handle
    // is revoked.
    Device* d = DeviceOf(h);
    if (d == nullptr || d->notify != notify || d->notifyContext != context) return FALSE;
    d->notify = nullptr;
    d->notifyContext = nullptr;
    return TRUE;
}

// Entries are matched by position, so their order must follow the fields of USB_FUNCS.
const USB_FUNCS g_funcs = {
    sizeof(USB_FUNCS),     GetDeviceInfo,       IssueVendorTransfer,        IssueControlTransfer,
    IssueBulkTransfer,     IssueInterruptTransfer, SetInterface,            SetFeature,
    ClearFeature,          OpenPipe,            ClosePipe,                  ResetPipe,
    IsPipeHalted,          GetTransferStatus,   IsTransferComplete,         AbortTransfer,
    CloseTransfer,         ResetDefaultPipe,    IsDefaultPipeHalted,        SuspendDevice,
    ResumeDevice,          RegisterNotificationRoutine, UnRegisterNotificationRoutine,
};

// ---- Threads ---------------------------------------------------------------

void EventLoop() {
    t_worker = &g_eventWorker;
    g_eventWorker.count.Bind();
    std::unique_lock<std::mutex> lock(g_lock);
    for (;;) {
        g_eventWork.wait(lock, [] { return g_stopping || !g_events.empty(); });
        // Tested after the wait, so a stop first lets the jobs already queued run and ends the
        // thread only when none is left.
        if (g_events.empty()) return;
        std::function<void()> job = std::move(g_events.front());
        g_events.pop_front();
        // Raised before the lock is released, so the job is at no moment neither queued nor
        // running to an observer under the lock.
        ++g_eventsRunning;
        lock.unlock();
        job();
        lock.lock();
        --g_eventsRunning;
        // Settle compares this total to notice jobs that began and ended while it was not looking.
        ++g_delivered;
        ChangedLocked();
    }
}

void CompletionLoop() {
    t_worker = &g_completionWorker;
    g_completionWorker.count.Bind();
    std::unique_lock<std::mutex> lock(g_lock);
    for (;;) {
        g_completionWork.wait(lock, [] { return g_stopping || !g_completions.empty(); });
        if (g_completions.empty()) return;
        const uintptr_t id = g_completions.front();
        g_completions.pop_front();
        Transfer* t = TransferOf(reinterpret_cast<USB_TRANSFER>(id));
        if (t == nullptr || t->closed || t->notify == nullptr) {
            // Remove may be waiting for this entry to leave the queue.
            ChangedLocked();
            continue;
        }
        // Set before the lock is released; from here a close on another thread waits for the
        // routine.
        t->routineRunning = true;
        ++g_routinesRunning;
        // Copied because the record may be gone once the lock is released.
        LPTRANSFER_NOTIFY_ROUTINE notify = t->notify;
        LPVOID param = t->param;
        lock.unlock();
        notify(param);
        lock.lock();
        // The routine may have closed its own transfer, so the record is looked up again.
        t = TransferOf(reinterpret_cast<USB_TRANSFER>(id));
        if (t != nullptr) t->routineRunning = false;
        --g_routinesRunning;
        ++g_delivered;
        ChangedLocked();
    }
}

void StartThreadsLocked() {
    // The two threads are started and joined together, so one test covers both. After Reset has
    // joined them, the next use starts them again.
    if (g_eventThread.joinable()) return;
    g_stopping = false;
    g_eventThread = std::thread(EventLoop);
    g_completionThread = std::thread(CompletionLoop);
    // New threads block on the lock held here, so the id is in place before a routine can run.
    g_completionThreadId = g_completionThread.get_id();
}

void PostLocked(std::function<void()> job) {
    StartThreadsLocked();
    g_events.push_back(std::move(job));
    RecountLocked();  // no wait on g_changed waits for a job to come
    g_eventWork.notify_one();
}

}  // namespace

// ---- Offers and removal (clients.cpp finds the clients) -------------------

bool OfferToClients(USB_HANDLE handle, LPCUSB_FUNCS funcs, LPCUSB_DEVICE info, HMODULE* client);

namespace {

void Offer(uintptr_t id) {
    LPCUSB_DEVICE info = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        Device* d = DeviceOf(reinterpret_cast<USB_HANDLE>(id));
        if (d == nullptr) return;
        // Stays valid without the lock: Remove, which erases the device, runs on this same thread
        // and so cannot start before this job ends.
        info = &d->info.device;
    }
    HMODULE client = nullptr;
    // The lock is free here because an attaching client calls the function table, whose functions
    // take it.
    const bool accepted = OfferToClients(reinterpret_cast<USB_HANDLE>(id), &g_funcs, info, &client);
    std::lock_guard<std::mutex> lock(g_lock);
    Device* d = DeviceOf(reinterpret_cast<USB_HANDLE>(id));
    if (d != nullptr) {
        // Set even when no client accepted; WaitOffered waits for this and then reads accepted.
        d->offered = true;
        d->accepted = accepted;
        d->client = client;
    } else if (client != nullptr) {
        FreeLibrary(client);
    }
    ChangedLocked();
}

// Removal, on the event thread: the notification, then the handle goes.
// Unplug returns only after the erase, and by then no call into the model is
// under way and the host driver holds no reference to it: whatever the model
// was handed (a cable, a buffer) may go as soon as the caller drops it.
void Remove(uintptr_t id) {
    LPDEVICE_NOTIFY_ROUTINE notify = nullptr;
    LPVOID context = nullptr;
    std::unique_lock<std::mutex> lock(g_lock);
    Device* d = DeviceOf(reinterpret_cast<USB_HANDLE>(id));
    if (d == nullptr) return;
    // Copied under the lock, since the client may unregister the routine while it is being called.
    notify = d->notify;
    context = d->notifyContext;
    lock.unlock();
    // The handle and pipes still exist at this point, so the client can close its transfers and
    // pipes from the notification.
    if (notify != nullptr) notify(context, USB_CLOSE_DEVICE, nullptr, nullptr);
    lock.lock();
    CallModel(d, lock, [](DeviceModel& m) {
        m.Unplugged();
        return true;
    });
    // Routines queued or running for its transfers, and calls into the model, finish first.
    WaitLocked(lock, [&] {
        if (d->modelCalls != 0) return false;
        for (auto& [tid, t] : g_transfers)
            if (t->device == d && t->routineRunning) return false;
        // A queued transfer still needs its routine run. Ids whose transfer is already closed no
        // longer belong to a device and do not hold up the removal.
        for (uintptr_t queued : g_completions) {
            Transfer* t = TransferOf(reinterpret_cast<USB_TRANSFER>(queued));
            if (t != nullptr && t->device == d) return false;
        }
        return true;
    });
    // Erased before the client library is freed, so no record is left with a routine pointer into
    // it.
    for (auto it = g_transfers.begin(); it != g_transfers.end();)
        it = it->second->device == d ? g_transfers.erase(it) : std::next(it);
    for (auto it = g_pipes.begin(); it != g_pipes.end();)
        it = it->second->device == d ? g_pipes.erase(it) : std::next(it);
    HMODULE client = d->client;
    d->client = nullptr;
    // Unloading runs the library's own code, which may call into the host driver.
    lock.unlock();
    // The client goes before Unplug returns.
    if (client != nullptr) FreeLibrary(client);
    // The host driver's reference goes before the handle, without the lock:
    // the model's destructor may wait for its own callers (a cable's frame
    // under way that queues IN data), who need the lock.
    lock.lock();
    std::shared_ptr<DeviceModel> model = std::move(d->model);
    lock.unlock();
    model.reset();
    lock.lock();
    // This is what Unplug waits for; d must not be used afterwards.
    g_devices.erase(id);
    ChangedLocked();
}

}  // namespace

Device* Plug(std::shared_ptr<DeviceModel> model) {
    auto d = std::make_unique<Device>();
    d->model = model;
    // Parsed before the device enters the table, without the lock, as the model is asked for its
    // descriptors here.
    ParseDescriptors(model->DeviceDescriptor(), model->Configurations(), model->ActiveConfiguration(), &d->info);
    Device* raw = d.get();
    {
        std::lock_guard<std::mutex> lock(g_lock);
        d->id = NextId();
        d->address = g_nextAddress++;
        // Addresses run from 2 to 127 and then start again at 2.
        if (g_nextAddress > 127) g_nextAddress = 2;
        const uintptr_t id = d->id;
        // Only the owning pointer moves; the Device stays where raw and the parsed records point.
        g_devices[id] = std::move(d);
        // Queued before Plugged is called, so a client may already be attaching, and its requests
        // reaching the model, while Plugged runs.
        PostLocked([id] { Offer(id); });
    }
    std::unique_lock<std::mutex> lock(g_lock);
    CallModel(raw, lock, [raw](DeviceModel& m) {
        m.Plugged(raw);
        return true;
    });
    return raw;
}

bool WaitOffered(Device* device, uint32_t realTimeoutMs) {
    std::unique_lock<std::mutex> lock(g_lock);
    if (Known(device) == nullptr) return false;
    // Kept because the device may be erased during the wait, after which the pointer must not be
    // read.
    const uintptr_t id = device->id;
    g_changed.wait_for(lock, std::chrono::milliseconds(realTimeoutMs), [&] {
        Device* d = DeviceOf(reinterpret_cast<USB_HANDLE>(id));
        return d == nullptr || d->offered;
    });
    Device* d = DeviceOf(reinterpret_cast<USB_HANDLE>(id));
    // False stands for a timeout, a removal and a refusal alike.
    return d != nullptr && d->offered && d->accepted;
}

bool Offered(Device* device) {
    std::lock_guard<std::mutex> lock(g_lock);
    return Known(device) != nullptr && device->offered;
}

bool Accepted(Device* device) {
    std::lock_guard<std::mutex> lock(g_lock);
    return Known(device) != nullptr && device->accepted;
}

// Marks the device and queues its removal without waiting. A second call for the same device does
// nothing.
void UnplugAsync(Device* device) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (Known(device) == nullptr || device->gone) return;
    // Set before the pending transfers are failed, so nothing new can be issued after them.
    device->gone = true;
    device->record.suspended = false;
    for (auto& [id, t] : g_transfers)
        if (t->device == device && !t->complete) CompleteLocked(t.get(), 0, USB_DEVICE_NOT_RESPONDING_ERROR);
    const uintptr_t id = device->id;
    // The routines of the failed transfers are queued by now, so Remove sees them and waits for
    // them.
    PostLocked([id] { Remove(id); });
}

// Must not be called on the event thread: the erase waited for below happens in a job there.
void Unplug(Device* device) {
    uintptr_t id = 0;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (Known(device) == nullptr) return;
        id = device->id;
    }
    // If another caller has already begun the removal this does nothing, and the wait below joins
    // that one.
    UnplugAsync(device);
    std::unique_lock<std::mutex> lock(g_lock);
    WaitLocked(lock, [&] { return g_devices.find(id) == g_devices.end(); });
}

// Covers offers and removals, not completion routines; Settle covers both.
bool WaitEventsDone(uint32_t realTimeoutMs) {
    std::unique_lock<std::mutex> lock(g_lock);
    return g_changed.wait_for(lock, std::chrono::milliseconds(realTimeoutMs),
                              [] { return g_events.empty() && g_eventsRunning == 0; });
}

bool Settle(uint32_t realTimeoutMs) {
    using Steady = std::chrono::steady_clock;
    const auto until = Steady::now() + std::chrono::milliseconds(realTimeoutMs);
    auto quiet = [] {
        return g_completions.empty() && g_routinesRunning == 0 && g_events.empty() && g_eventsRunning == 0;
    };
    for (;;) {
        uint64_t before;
        {
            std::lock_guard<std::mutex> lock(g_lock);
            // Taken before the clock settles, so a routine that runs and ends in between still
            // shows.
            before = g_delivered;
        }
        // The deadline is fixed at entry, so repeated rounds share one timeout.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now()).count();
        if (left <= 0 || !clock::Settle(static_cast<uint32_t>(left))) return false;
        std::unique_lock<std::mutex> lock(g_lock);
        // Nothing queued or running here and nothing delivered while the
        // platform's threads came to rest: no one can move but the caller.
        if (quiet() && g_delivered == before) return true;
        // If all is quiet but something was delivered meanwhile, this returns at once and another
        // round begins, since that routine may have set off more work.
        if (!g_changed.wait_until(lock, until, quiet)) return false;
    }
}

size_t PluggedDevices() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_devices.size();
}

void QueueIn(Device* device, uint8_t endpoint, const std::vector<uint8_t>& data) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (Known(device) == nullptr || device->gone) return;
    // Each call makes a chunk of its own, so the data of two calls is not joined in one transfer.
    device->endpoints[endpoint].queue.push_back(data);
    ServeInLocked(device, endpoint);
}

size_t QueuedIn(Device* device, uint8_t endpoint) {
    std::lock_guard<std::mutex> lock(g_lock);
    size_t n = 0;
    if (Known(device) == nullptr) return 0;
    // Counts bytes, not chunks; a chunk partly taken counts with what is left.
    for (const auto& chunk : device->endpoints[endpoint].queue) n += chunk.size();
    return n;
}

size_t PendingTransfers(Device* device, uint8_t endpoint) {
    std::lock_guard<std::mutex> lock(g_lock);
    size_t n = 0;
    // The device pointer is only compared, so a stale one gives 0.
    for (auto& [id, t] : g_transfers)
        if (t->device == device && t->endpoint == endpoint && !t->complete) ++n;
    return n;
}

void SetEndpointFault(Device* device, uint8_t endpoint, EndpointFault fault, int32_t count, uint32_t errorBits) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (count == 0 || Known(device) == nullptr) return;
    // Faults line up behind those already set and apply in that order.
    device->endpoints[endpoint].faults.push_back({fault, count, errorBits});
}

void ClearEndpointFaults(Device* device, uint8_t endpoint) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (Known(device) == nullptr) return;
    Endpoint& ep = device->endpoints[endpoint];
    ep.faults.clear();
    // Leaves deviceHalt as it is; from now on a clear-feature can lift it.
    ep.sticky = false;
}

bool EndpointHalted(Device* device, uint8_t endpoint) {
    std::lock_guard<std::mutex> lock(g_lock);
    return Known(device) != nullptr && device->endpoints[endpoint].deviceHalt;
}

void SetDeviceFault(Device* device, DeviceFault fault, int32_t count) {
    std::lock_guard<std::mutex> lock(g_lock);
    // Replaces the earlier count instead of adding to it; 0 turns the fault off.
    if (Known(device) != nullptr) device->faults[fault] = count;
}

DeviceRecord Record(Device* device) {
    std::lock_guard<std::mutex> lock(g_lock);
    // Returns a copy that later activity does not change, or an empty record for a device no
    // longer plugged.
    return Known(device) != nullptr ? device->record : DeviceRecord{};
}

void ForgetClients();

// Returns the host driver to its unplugged, threadless state. It must not run on a host thread,
// which would be joining itself.
void Reset() {
    std::vector<Device*> devices;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        for (auto& [id, d] : g_devices) devices.push_back(d.get());
    }
    // Done while the threads still run, since each removal is a job on the event thread. The lock
    // is free because Unplug takes it.
    for (Device* d : devices) Unplug(d);
    {
        std::lock_guard<std::mutex> lock(g_lock);
        // Under the lock, so a thread between testing its condition and going to sleep cannot miss
        // the notification.
        g_stopping = true;
        ChangedLocked();
        g_eventWork.notify_all();
        g_completionWork.notify_all();
    }
    // Joined without the lock, which both threads need to leave their wait.
    if (g_eventThread.joinable()) g_eventThread.join();
    if (g_completionThread.joinable()) g_completionThread.join();
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_events.clear();
        g_completions.clear();
        g_transfers.clear();
        g_pipes.clear();
        g_stopping = false;
        // The queues were emptied by hand, so the clock's counts are brought in line.
        RecountLocked();
    }
    ForgetClients();
    StopCapture();
}

}  // namespace platform::usb
