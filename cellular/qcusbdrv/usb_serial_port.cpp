// A port's life: construction and binding, open and close, and its reader,
// writer and status threads.
#include <cstring>

#include "qc_driver.h"
#include "cdc_acm_regs.h"
#include "serial_flags.h"

namespace {

// Runs a port from construction to removal, with threads that move data between its USB pipes and
// its rings. Construct binds the port to a device, Open starts the threads, Close stops them and
// Destruct gives everything back. On a VDU port the rings hold octets; on a QCN port they hold
// pointers to requests, each with its own event; the QCC port has no reader or writer, only a
// status thread that signals response_. stop_ ties it together: set, it means closed or stopping,
// and the threads leave their loops on it.
constexpr DWORD kChunk = 2048;
constexpr DWORD kRingSize = 4096;
constexpr int kThreadPriority = 100;

HANDLE StartThread(LPTHREAD_START_ROUTINE routine, LPVOID self) {
    HANDLE h = CreateThread(nullptr, 0, routine, self, 0, nullptr);
    if (h != nullptr) CeSetThreadPriority(h, kThreadPriority);
    return h;
}

// A failed wait also counts as stopping, so a thread does not go on with an invalid handle.
bool Stopping(HANDLE stop) { return WaitForSingleObject(stop, 0) != WAIT_TIMEOUT; }

}  // namespace

// Returns FALSE if an object cannot be made, but TRUE if only the bind fails: the port then exists
// with bound_ false, is not registered, and Open answers ERROR_NOT_READY.
BOOL UsbSerialPort::Construct(DWORD type, QcUsbDevicePart* device) {
    InitializeCriticalSection(&lock_);
    constructed_ = true;
    type_ = type;
    HoldDevice(device);
    device_ = device;
    // The single & evaluates all three, so each pipe gets its lock even if an earlier Create
    // failed.
    const BOOL pipes = bulkOut_.Create() & bulkIn_.Create() & interrupt_.Create();

    dcb_.DCBlength = sizeof(DCB);
    dcb_.BaudRate = 115200;
    SetSerialFlags(&dcb_, kHandshakeFlags);
    dcb_.ByteSize = 8;
    dcb_.Parity = NOPARITY;
    dcb_.StopBits = ONESTOPBIT;
    // In COMMTIMEOUTS order this asks for reads that return at once with what has arrived, and for
    // 3000 ms in total for a write.
    timeouts_ = {MAXDWORD, 0, 0, 0, 3000};

    // Created set, so a port that was not opened yet counts as stopping until Open resets it.
    stop_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    rxSpace_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    rxData_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    txData_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    txSpace_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!pipes || !commEvents_.Ready() || stop_ == nullptr || rxSpace_ == nullptr || rxData_ == nullptr || txData_ == nullptr ||
        txSpace_ == nullptr)
        return FALSE;
    bulkOut_.SetStopEvent(stop_);
    bulkIn_.SetStopEvent(stop_);
    interrupt_.SetStopEvent(stop_);
    AddDevicePort(device, this);
    if (BindPortInterface(device, this)) {
        QcDriver& g = Driver();
        for (UsbSerialPort*& slot : g.openTable)
            if (slot == nullptr) {
                slot = this;
                break;
            }
        RegisterInterface(interfaceNumber_, this);
    }
    return TRUE;
}

void UsbSerialPort::Destruct() {
    if (!constructed_) return;
    Close(true);
    QcDriver& g = Driver();
    for (UsbSerialPort*& slot : g.openTable)
        if (slot == this) slot = nullptr;
    RemoveInterface(this);
    bulkOut_.Destroy();
    bulkIn_.Destroy();
    interrupt_.Destroy();
    for (HANDLE* h : {&stop_, &rxSpace_, &rxData_, &txData_, &txSpace_})
        if (*h != nullptr) {
            CloseHandle(*h);
            *h = nullptr;
        }
    rx_.Resize(0);
    tx_.Resize(0);
    // The reference goes last: the pipes point at the record's idle object, Close uses its
    // portsLock, and this release may free it.
    if (device_ != nullptr) {
        RemoveDevicePort(device_, this);
        ReleaseDevice(device_);
        device_ = nullptr;
    }
    DeleteCriticalSection(&lock_);
    constructed_ = false;
}

bool UsbSerialPort::Usable() {
    return openCount_ > 0 && device_ != nullptr && device_->active && !Stopping(stop_);
}

bool UsbSerialPort::FailUnusable() {
    if (Usable()) return false;
    Sleep(10);
    SetLastError(ERROR_INVALID_HANDLE);
    return true;
}

BOOL UsbSerialPort::SendLineState() {
    if (classPipe_ == nullptr) return FALSE;
    // In the CDC standard DTR is bit 0 and RTS bit 1, so both on gives 3. The request carries no
    // data, so success is a count of 0, hence the test for >= 0.
    const WORD value = static_cast<WORD>((rts_ ? cdc::kLineRts : 0) | (dtr_ ? cdc::kLineDtr : 0));
    return classPipe_->Request(cdc::kRequestToInterface, cdc::kSetControlLineState, value, interfaceNumber_, nullptr,
                               0, kRequestWaitMs) >= 0;
}

BOOL UsbSerialPort::Open() {
    // Further opens only raise the count; they share the rings, threads and settings of the first.
    if (openCount_ > 0) {
        ++openCount_;
        return TRUE;
    }
    if (device_ == nullptr || !device_->active || !bound_) {
        SetLastError(ERROR_NOT_READY);
        return FALSE;
    }
    if (type_ == kPortQcc) {
        response_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (response_ == nullptr) return FALSE;
    }
    for (HANDLE h : {stop_, rxSpace_, rxData_, txData_, txSpace_}) ResetEvent(h);
    // Set before the threads start, since Usable needs a count above 0 and a thread that finds the
    // port unusable may end.
    openCount_ = 1;
    bool ok = true;
    if (type_ != kPortQcc) ok = rx_.Resize(kRingSize) && tx_.Resize(kRingSize);
    for (UsbPipe* p : {&bulkOut_, &bulkIn_, &interrupt_}) {
        // Drops a cancel left over from the last close, which would fail the first read.
        p->ResetCancel();
        if (ok && p->IsOpen()) p->Reset(false);
    }
    if (ok && type_ == kPortQcc && classPipe_ != nullptr) classPipe_->Reset(false);
    rts_ = dcb_.fRtsControl != 0;
    dtr_ = dcb_.fDtrControl != 0;
    if (ok && type_ == kPortVdu) ok = SendLineState();
    commEvents_.SetMask(0);  // no mask, no waiter left
    if (ok && type_ != kPortQcc) {
        reader_ = StartThread(ReaderThread, this);
        writer_ = reader_ != nullptr ? StartThread(WriterThread, this) : nullptr;
        ok = reader_ != nullptr && writer_ != nullptr;
    }
    // Open on the QCC port and on a VDU port whose interface has an interrupt endpoint. The QCN
    // port's endpoint goes to QCC, so it starts no status thread.
    if (ok && interrupt_.IsOpen()) {
        status_ = StartThread(StatusThread, this);
        ok = status_ != nullptr;
    }
    if (ok) {
        EnterCriticalSection(&device_->portsLock);
        // Counts ports, not handles: the first open port clears noPortOpen, which Teardown waits
        // on, and a second handle on the same port changes nothing.
        if (device_->openPorts++ == 0) ResetEvent(device_->noPortOpen);
        LeaveCriticalSection(&device_->portsLock);
        return TRUE;
    }
    // Ends a reader that had started before the writer failed, and leaves stop_ set as on a closed
    // port.
    StopThreads();
    openCount_ = 0;
    if (response_ != nullptr) CloseHandle(response_);
    response_ = nullptr;
    return FALSE;
}

// Signals, then cancels, then joins: with stop_ set only after the cancels, a thread could start
// another transfer and hold up the join. It must not run on one of the port's own threads, which
// would wait for itself.
void UsbSerialPort::StopThreads() {
    SetEvent(stop_);
    SetEvent(rxData_);
    SetEvent(txSpace_);
    if (type_ == kPortQcc) {
        if (classPipe_ != nullptr) classPipe_->Cancel();
    } else {
        bulkIn_.Cancel();
        bulkOut_.Cancel();
    }
    if (status_ != nullptr) interrupt_.Cancel();
    for (HANDLE* h : {&status_, &reader_, &writer_})
        if (*h != nullptr) {
            WaitForSingleObject(*h, INFINITE);
            CloseHandle(*h);
            *h = nullptr;
        }
}

BOOL UsbSerialPort::Close(bool force) {
    if (openCount_ == 0) return FALSE;
    if (!force && openCount_ > 1) {
        --openCount_;
        return TRUE;
    }
    StopThreads();
    ReleaseCommWaiters();
    // Requests still queued are failed after the join, when no thread of the port reads the rings
    // any more.
    if (type_ == kPortQcn) {
        CompleteQueuedRequests(rx_);
        CompleteQueuedRequests(tx_);
    }
    openCount_ = 0;
    EnterCriticalSection(&device_->portsLock);
    if (--device_->openPorts == 0) SetEvent(device_->noPortOpen);
    LeaveCriticalSection(&device_->portsLock);
    if (response_ != nullptr) CloseHandle(response_);
    response_ = nullptr;
    return TRUE;
}

// Wakes the waiters but neither joins the threads nor lowers the open count; that stays with
// Close. Teardown calls this while it holds portsLock, which StatusThread also takes, so a join
// here could deadlock.
void UsbSerialPort::MakeUnusable() {
    if (openCount_ == 0) return;
    SetEvent(stop_);
    SetEvent(rxData_);
    SetEvent(txSpace_);
    if (response_ != nullptr) SetEvent(response_);
    bulkIn_.Cancel();
    bulkOut_.Cancel();
    interrupt_.Cancel();
    ReleaseCommWaiters();
    if (type_ == kPortQcn) {
        CompleteQueuedRequests(rx_);
        CompleteQueuedRequests(tx_);
    }
}

// Fails each request left in the ring with -1, so that its client does not wait forever. The event
// is set last, because the owner may reuse the request once it wakes.
void UsbSerialPort::CompleteQueuedRequests(RingBuffer& ring) {
    QcnRequest* request = nullptr;
    while (ring.Read(reinterpret_cast<BYTE*>(&request), sizeof request) == static_cast<int>(sizeof request)) {
        HANDLE event = request->event;
        request->result = -1;
        SetEvent(event);
    }
}

void UsbSerialPort::RaiseCommEvent(DWORD events) { commEvents_.Signal(events); }
void UsbSerialPort::ReleaseCommWaiters() { commEvents_.AbortWaits(); }

DWORD UsbSerialPort::ReaderThread(LPVOID self) {
    auto* port = static_cast<UsbSerialPort*>(self);
    if (port->type_ == kPortQcn) port->ReaderQcn();
    else port->ReaderVdu();
    return 0;
}

DWORD UsbSerialPort::WriterThread(LPVOID self) {
    auto* port = static_cast<UsbSerialPort*>(self);
    if (port->type_ == kPortQcn) port->WriterQcn();
    else port->WriterVdu();
    return 0;
}

// Issues no new transfer until the ring has taken the whole chunk, so a slow client holds the
// module back. If the ring takes 500 of 2048 octets, the loop waits for rxSpace_ and goes on with
// the other 1548.
void UsbSerialPort::ReaderVdu() {
    BYTE buffer[kChunk];
    while (!Stopping(stop_)) {
        const int n = bulkIn_.Transfer(buffer, sizeof buffer, INFINITE);
        if (n > 0) {
            DWORD at = 0;
            while (at < static_cast<DWORD>(n)) {
                const int w = rx_.Write(buffer + at, static_cast<DWORD>(n) - at);
                if (w > 0) {
                    at += static_cast<DWORD>(w);
                    SetEvent(rxData_);
                    RaiseCommEvent(EV_RXCHAR);
                }
                if (at < static_cast<DWORD>(n)) {
                    const HANDLE waits[2] = {rxSpace_, stop_};
                    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) return;
                }
            }
            continue;
        }
        // Fetched before Usable, whose wait can change the last error.
        const DWORD error = GetLastError();
        if (!Usable()) {
            ReleaseCommWaiters();
            return;
        }
        if (n < 0 && error == ERROR_END_OF_MEDIA_DEVICE) return;
        // A result of 0, such as a stall, is retried at once. Errors pause for 500 ms, or 1000 ms
        // when access is denied, so that the loop does not spin.
        const DWORD pause = n == 0 ? 0 : (error == ERROR_ACCESS_DENIED ? 1000 : 500);
        if (WaitForSingleObject(stop_, pause) != WAIT_TIMEOUT) return;
    }
}

// Here rxSpace_ announces requests queued in rx_, not room for data. A request keeps its turn
// through failed transfers, which are repeated every 500 ms until data comes or the port stops.
void UsbSerialPort::ReaderQcn() {
    for (;;) {
        const HANDLE waits[2] = {rxSpace_, stop_};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) return;
        QcnRequest* request = nullptr;
        while (rx_.Read(reinterpret_cast<BYTE*>(&request), sizeof request) == static_cast<int>(sizeof request)) {
            for (;;) {
                if (Stopping(stop_)) {
                    HANDLE event = request->event;
                    request->result = -1;
                    SetEvent(event);
                    break;
                }
                const int n = bulkIn_.Transfer(request->data, request->length, INFINITE);
                if (n > 0) {
                    HANDLE event = request->event;
                    request->result = n;
                    SetEvent(event);
                    SetEvent(rxData_);
                    break;
                }
                // Only the request in hand is failed here; those still in the ring are left to
                // CompleteQueuedRequests.
                if (!Usable()) {
                    HANDLE event = request->event;
                    request->result = -1;
                    SetEvent(event);
                    ReleaseCommWaiters();
                    return;
                }
                WaitForSingleObject(stop_, 500);
            }
        }
    }
}

// Empties the ring on each signal, as txData_ is auto reset and several writes may leave just one.
// A chunk goes out in as many transfers as it needs: 1500 of 2048 sent leaves 548 for the next,
// and after a failure the rest is retried in 500 ms.
void UsbSerialPort::WriterVdu() {
    BYTE buffer[kChunk];
    for (;;) {
        const HANDLE waits[2] = {txData_, stop_};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) return;
        for (;;) {
            const int n = tx_.Read(buffer, sizeof buffer);
            if (n <= 0) {
                RaiseCommEvent(EV_TXEMPTY);
                break;
            }
            SetEvent(txSpace_);
            DWORD sent = 0;
            while (sent < static_cast<DWORD>(n)) {
                const int r = bulkOut_.Transfer(buffer + sent, static_cast<DWORD>(n) - sent, INFINITE);
                if (r > 0) {
                    sent += static_cast<DWORD>(r);
                    SetEvent(txSpace_);
                    continue;
                }
                if (!Usable()) {
                    ReleaseCommWaiters();
                    return;
                }
                if (WaitForSingleObject(stop_, 500) != WAIT_TIMEOUT) return;
            }
        }
    }
}

// Sends each request once and reports the count or -1, without the repeats that ReaderQcn makes,
// so a short or failed write is the client's to handle.
void UsbSerialPort::WriterQcn() {
    for (;;) {
        const HANDLE waits[2] = {txData_, stop_};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) return;
        QcnRequest* request = nullptr;
        while (tx_.Read(reinterpret_cast<BYTE*>(&request), sizeof request) == static_cast<int>(sizeof request)) {
            int r = bulkOut_.Transfer(request->data, request->length, INFINITE);
            if (r < 0 && !Usable()) {
                HANDLE event = request->event;
                request->result = -1;
                SetEvent(event);
                ReleaseCommWaiters();
                return;
            }
            if (r < 0) WaitForSingleObject(stop_, 500);
            HANDLE event = request->event;
            request->result = r;
            SetEvent(event);
        }
        RaiseCommEvent(EV_TXEMPTY);
    }
}

// One transfer may carry several notifications, so the buffer is walked. By the CDC standard a
// line state report is an 8-octet header and 2 octets of data: with n = 10 the length 2 just fits,
// and the walk ends at 10.
DWORD UsbSerialPort::StatusThread(LPVOID self) {
    auto* port = static_cast<UsbSerialPort*>(self);
    BYTE buffer[kChunk];
    while (!Stopping(port->stop_)) {
        const int n = port->interrupt_.Transfer(buffer, sizeof buffer, INFINITE);
        if (n <= 0) {
            const DWORD error = GetLastError();
            if (!port->Usable()) {
                port->ReleaseCommWaiters();
                return 0;
            }
            if (n < 0 && error == ERROR_END_OF_MEDIA_DEVICE) return 0;
            const DWORD pause = n == 0 ? 0 : (error == ERROR_ACCESS_DENIED ? 1000 : 500);
            if (WaitForSingleObject(port->stop_, pause) != WAIT_TIMEOUT) return 0;
            continue;
        }
        const DWORD total = static_cast<DWORD>(n);
        // at cannot pass total, because each length is checked to fit, so the unsigned difference
        // does not wrap.
        for (DWORD at = 0; total - at >= cdc::kNotificationHeader;) {
            const BYTE* h = buffer + at;
            const DWORD length = h[cdc::kNotifyLength] | (h[cdc::kNotifyLength + 1] << 8);
            if (length > total - at - cdc::kNotificationHeader) break;  // does not fit: dropped
            const WORD index = static_cast<WORD>(h[cdc::kNotifyIndex] | (h[cdc::kNotifyIndex + 1] << 8));
            const bool fromInterface = h[cdc::kNotifyType] == cdc::kRequestFromInterface;
            const BYTE code = h[cdc::kNotifyCode];
            if (port->type_ == kPortQcc) {
                if (fromInterface && code == cdc::kResponseAvailable && length == 0) {
                    // A response on another interface is skipped and the walk goes on.
                    if (index == port->device_->interface1Number) SetEvent(port->response_);
                } else if (!(fromInterface && code == cdc::kConnectionSpeedChange &&
                             length == cdc::kSpeedChangeData)) {
                    break;
                }
            } else {
                UsbSerialPort* target = nullptr;
                QcUsbDevicePart* d = port->device_;
                // Held across the call so that RemoveDevicePort cannot take the target out of the
                // list meanwhile.
                EnterCriticalSection(&d->portsLock);
                for (UsbSerialPort* p : d->ports)
                    if (p != nullptr && p->bound_ && p->interfaceNumber_ == index) target = p;
                if (target != nullptr) target->TakeNotification(h, cdc::kNotificationHeader + length);
                LeaveCriticalSection(&d->portsLock);
                if (target == nullptr) break;
            }
            at += cdc::kNotificationHeader + length;
        }
    }
    return 0;
}

// Raises events for lines that changed, not for each report: a carrier that turns on gives
// EV_RLSD, and the same report again gives nothing. The transmit carrier bit stands for DSR and
// the receive carrier bit for DCD.
void UsbSerialPort::TakeNotification(const BYTE* n, DWORD length) {
    if (n[cdc::kNotifyType] != cdc::kRequestFromInterface || n[cdc::kNotifyCode] != cdc::kSerialState ||
        length != cdc::kNotificationHeader + cdc::kSerialStateData)
        return;  // the speed change and others: skipped
    const BYTE* data = n + cdc::kNotificationHeader;
    const WORD bits = static_cast<WORD>(data[0] | (data[1] << 8));
    EnterCriticalSection(&lock_);
    const bool ring = (bits & cdc::kStateRing) != 0, dsr = (bits & cdc::kStateTxCarrier) != 0,
               dcd = (bits & cdc::kStateRxCarrier) != 0;
    DWORD events = 0;
    if (ring != ring_) events |= EV_RING;
    if (dsr != dsr_) events |= EV_DSR;
    if (dcd != dcd_) events |= EV_RLSD;
    ring_ = ring;
    dsr_ = dsr;
    dcd_ = dcd;
    stateSeen_ = true;
    LeaveCriticalSection(&lock_);
    // Raised after the lock is left, so a waiter that wakes does not run into it.
    if (events != 0) RaiseCommEvent(events);
}
