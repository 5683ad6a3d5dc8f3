// The multiplexer device: the parent port, the engine's threads and
// callbacks, acquisition and release, module loss.
#include <pwrmgr.h>
#include <serial.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <systoken.h>

#include <new>

#include "base_port.h"
#include "serial_flags.h"

namespace {

// Owns the parent port and runs the multiplexer engine on it. IOCTL_MUX_ACQUIRE leads to
// AcquireMux, which for the first user opens the port, runs the AT start-up and starts the engine
// with its threads; the last ReleaseMux undoes this. Received octets go from the receive thread
// into the engine, and the engine sends through the functions in kCallbacks. stopEvent is both the
// signal to the threads and the running state. deviceLock covers start, stop and power changes,
// engineLock the engine, and reservations let a suspend wait until the port is no longer in use.
constexpr DWORD kMaxDlci = 63;
constexpr UCHAR kEveryState = DX_MASK(D0) | DX_MASK(D1) | DX_MASK(D2) | DX_MASK(D3) | DX_MASK(D4);

// ---- Reservation --------------------------------------------------------------
}  // namespace

// Both are manual-reset events and start set: reserving is allowed and nothing is reserved.
CReservation::CReservation() {
    InitializeCriticalSection(&m_lock);
    m_allowed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    m_unreserved = CreateEventW(nullptr, TRUE, TRUE, nullptr);
}

CReservation::~CReservation() {
    if (m_allowed != nullptr) CloseHandle(m_allowed);
    if (m_unreserved != nullptr) CloseHandle(m_unreserved);
    DeleteCriticalSection(&m_lock);
}

// Reservations are counted, not exclusive, so the receive thread and a sender can hold the port
// together. If the bar is down and the stop is set as well, the wait reports the lower index and
// the reservation is granted; callers that care look at Running too.
bool CReservation::Reserve(HANDLE stop) {
    if (stop == nullptr) {
        WaitForSingleObject(m_allowed, INFINITE);
    } else {
        HANDLE both[2] = {m_allowed, stop};
        if (WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0) return false;
    }
    EnterCriticalSection(&m_lock);
    m_count++;
    LeaveCriticalSection(&m_lock);
    return true;
}

// The last holder to leave sets the event a suspend waits for. A release without a reservation is
// logged and leaves the count at 0 instead of wrapping it.
void CReservation::Release() {
    EnterCriticalSection(&m_lock);
    if (m_count == 0) {
        ChanplexPrint("Chanplex: CReservation::Release()-> ERROR\r\n");
    } else if (--m_count == 0) {
        SetEvent(m_unreserved);
    }
    LeaveCriticalSection(&m_lock);
}

// Puts up the bar first and looks at the count second. m_unreserved is brought into line with the
// count here, since Reserve does not reset it; before a Block its state says nothing about the
// holders. The waiting is left to WaitForUnreserved.
void CReservation::Block() {
    ResetEvent(m_allowed);
    EnterCriticalSection(&m_lock);
    if (m_count == 0) {
        SetEvent(m_unreserved);
    } else {
        ResetEvent(m_unreserved);
    }
    LeaveCriticalSection(&m_lock);
}

void CReservation::Unblock() { SetEvent(m_allowed); }

BOOL CReservation::WaitForUnreserved(DWORD timeoutMs) {
    if (WaitForSingleObject(m_unreserved, 0) == WAIT_OBJECT_0) return TRUE;
    EnterCriticalSection(&m_lock);
    const DWORD count = m_count;
    LeaveCriticalSection(&m_lock);
    ChanplexPrint("Chanplex: WaitForUnreserved() RC=%d\r\n", static_cast<int>(count));
    return WaitForSingleObject(m_unreserved, timeoutMs) == WAIT_OBJECT_0;
}

namespace {

// A reservation for the length of a scope.
class Reserved {
public:
    explicit Reserved(CBasePort* p) : p_(p), held_(p->reservation.Reserve(p->stopEvent)) {}
    ~Reserved() {
        if (held_) p_->reservation.Release();
    }
    bool Held() const { return held_; }
    Reserved(const Reserved&) = delete;
    Reserved& operator=(const Reserved&) = delete;

private:
    CBasePort* p_;
    bool held_;
};

// stopEvent is a manual-reset event, so a wait of 0 reads it without clearing it.
bool Running(CBasePort* p) { return WaitForSingleObject(p->stopEvent, 0) != WAIT_OBJECT_0; }

// ---- Scan -------------------------------------------------------------------------
DWORD ScanVirtualPorts(CBasePort* p) {
    // Works out how many channels the engine may need: the highest DLCI among the VCA drivers that
    // belong to this device, not their number. Ports at 1 and 5 give 5. Without an Index of its
    // own the device has 0 channels.
    DWORD index = 0;
    if (!ReadDword(p->registryPath, u"Index", &index)) return 0;
    WCHAR device[16];
    char narrow[16];
    snprintf(narrow, sizeof narrow, "MPX%u:", static_cast<unsigned>(index));
    for (size_t i = 0; i < sizeof narrow; i++) {
        device[i] = static_cast<WCHAR>(narrow[i]);
        if (narrow[i] == 0) break;
    }
    HKEY builtIn = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn", 0, 0, &builtIn) != ERROR_SUCCESS) return 0;
    DWORD largest = 0;
    for (DWORD i = 0;; i++) {
        WCHAR name[262];
        DWORD chars = 261;
        if (RegEnumKeyExW(builtIn, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        WCHAR path[300] = u"Drivers\\BuiltIn\\";
        const size_t base = wcslen(path);
        if (base + wcslen(name) >= 300) continue;
        wcscpy(path + base, name);
        WCHAR prefix[8];
        if (!ReadString(path, u"Prefix", prefix, 8) || wcscmp(prefix, u"VCA") != 0) continue;
        WCHAR instance[17];
        // A port that names a device must name this one; a port that names none belongs to device
        // 1.
        if (ReadString(path, u"MuxInstance", instance, 17)) {
            if (wcscmp(instance, device) != 0) continue;
        } else if (index != 1) {
            continue;
        }
        DWORD dlci = 0;
        if (!ReadDword(path, u"DLCI", &dlci) && !ReadDword(path, u"Index", &dlci)) continue;
        // DLCI 0 is the multiplexer's control channel in 3GPP TS 27.010, and the six-bit field
        // ends at 63.
        if (dlci < 1 || dlci > kMaxDlci) {
            ChanplexPrint("Chanplex: ScanVirtualPorts() DLCI %u of %S out of range, skipped\r\n",
                          static_cast<unsigned>(dlci), "a virtual port");
            continue;
        }
        if (dlci > largest) largest = dlci;
    }
    RegCloseKey(builtIn);
    return largest;
}

// ---- Engine callbacks -------------------------------------------------------------
void* Allocate(void*, DWORD size) { return malloc(size); }
void Free(void*, void* memory) { free(memory); }
CBasePort* Port(void* user) { return static_cast<CBasePort*>(user); }
void StartResult(MuxEngineContext*, void* user, DWORD status) {
    Port(user)->startResult = status;
    SetEvent(Port(user)->resultEvent);
}
// The semaphore counts requests, so signals that come while the work thread is busy are not lost.
void SignalWork(MuxEngineContext*, void* user) { ReleaseSemaphore(Port(user)->workSemaphore, 1, nullptr); }
// Shares resultEvent with StartResult, so StartMux and StopMux clear the event before they ask the
// engine.
void CloseDownDone(MuxEngineContext*, void* user) { SetEvent(Port(user)->resultEvent); }
DWORD Tick(MuxEngineContext*, void*) { return GetTickCount(); }
// A critical section may be entered again by its owner, so callbacks that take this lock
// themselves, such as RequestTxRoom, can be called with it held.
void Lock(MuxEngineContext*, void* user) { EnterCriticalSection(&Port(user)->engineLock); }
void Unlock(MuxEngineContext*, void* user) { LeaveCriticalSection(&Port(user)->engineLock); }

// Runs once per request: it polls the driver's output queue every 2 ms until no more than
// drainThreshold octets are left, then tells the engine. With a threshold of 100, a queue of 250
// waits on and one of 80 is reported as 80. After a stop or a port error it ends without a report.
DWORD TxDrainThread(LPVOID param) {
    CBasePort* p = Port(param);
    int result = 0;
    COMSTAT stat{};
    bool held = false;
    for (;;) {
        held = p->reservation.Reserve(p->stopEvent);
        if (!held) {
            result = -2;
            break;
        }
        DWORD errors = 0;
        if (!ClearCommError(p->port, &errors, &stat)) {
            result = -1;
            break;
        }
        if (stat.cbOutQue <= p->drainThreshold) {
            result = 0;
            break;
        }
        // Given back between polls, so that a suspend can bar the port while the queue is still
        // draining.
        p->reservation.Release();
        held = false;
        if (WaitForSingleObject(p->stopEvent, 2) == WAIT_OBJECT_0) {
            result = -2;
            break;
        }
    }
    if (held) p->reservation.Release();
    EnterCriticalSection(&p->engineLock);
    // The thread closes its own handle, which does not end it. The handle is cleared before
    // MuxTxRoom so that room can be requested again from inside that call. The lock is kept until
    // the call is over, so StopMuxThreads sees null only when this thread is done with the engine.
    CloseHandle(p->drainThread);
    p->drainThread = nullptr;
    if (result == 0) MuxTxRoom(p->engine, stat.cbOutQue);
    LeaveCriticalSection(&p->engineLock);
    return 0;
}

// One drain thread at a time: a request that comes while one runs is dropped and the threshold in
// use stays. Creating the thread under the lock makes a quick one wait until its handle is stored
// before it clears it.
void RequestTxRoom(MuxEngineContext*, void* user, DWORD threshold) {
    CBasePort* p = Port(user);
    EnterCriticalSection(&p->engineLock);
    if (p->drainThread == nullptr && Running(p)) {
        p->drainThreshold = threshold;
        p->drainThread = CreateThread(nullptr, 0, TxDrainThread, p, 0, nullptr);
    }
    LeaveCriticalSection(&p->engineLock);
}

// The entries go by position and must keep the order of MuxPortCallbacks. The user pointer they
// receive is the CBasePort given to MuxEngineCreate.
const MuxPortCallbacks kCallbacks = {
    Allocate, Free, StartResult, SignalWork, CloseDownDone, Tick, Lock, Unlock,
    CBasePort::MuxDevSendData, RequestTxRoom, CBasePort::MuxDevGetFreeTxBytes, CBasePort::MuxDevSetQueueSizes,
};

}  // namespace

// Returns how many octets went out. A stopped device claims the whole length, so the engine sees
// no failure during a shutdown; a write that fails gives 0, even if part had gone out.
DWORD CBasePort::MuxDevSendData(MuxEngineContext*, void* user, const BYTE* data, DWORD length) {
    CBasePort* p = Port(user);
    if (p == nullptr) {
        ChanplexPrint("Chanplex: !!! FATAL !!! CBasePort::MuxDevSendData() dwUserData == 0 \r\n");
        return 0;
    }
    if (!Running(p)) return length;
    Reserved hold(p);
    if (!hold.Held()) return length;  // stopped while barred
    DWORD done = 0;
    while (done < length) {
        if (done > 0 && !Running(p)) break;
        DWORD written = 0;
        if (!WriteFile(p->port, data + done, length - done, &written, nullptr)) return 0;
        // A write may come back short when the 3-second write time-out runs out; the rest goes out
        // in the next round unless a stop has come.
        done += written;
    }
    return done;
}

DWORD CBasePort::MuxDevGetFreeTxBytes(MuxEngineContext*, void* user) {
    CBasePort* p = Port(user);
    if (p == nullptr) {
        ChanplexPrint("Chanplex: !!! FATAL !!! CBasePort::MuxDevGetFreeTxBytes() dwUserData == 0 \r\n");
        return 0;
    }
    Reserved hold(p);
    if (!hold.Held() || !Running(p)) return 0;
    COMSTAT stat{};
    DWORD errors = 0;
    if (!ClearCommError(p->port, &errors, &stat)) {
        ChanplexPrint("Chanplex -> CBasePort::MuxDevGetFreeTxBytes() ClearCommError() failed \r\n");
        return 0;
    }
    // The size from MuxDevSetQueueSizes less what is queued, held at 0: 4096 less 1000 gives 3096,
    // and a queue fuller than that size does not wrap round.
    return p->m_dwTxQueueSize > stat.cbOutQue ? p->m_dwTxQueueSize - stat.cbOutQue : 0;
}

void CBasePort::MuxDevSetQueueSizes(MuxEngineContext*, void* user, DWORD rxSize, DWORD txSize) {
    CBasePort* p = Port(user);
    if (p == nullptr) {
        ChanplexPrint("Chanplex: !!! FATAL !!! CBasePort::MuxDevSetQueueSizes() dwUserData == 0 \r\n");
        return;
    }
    Reserved hold(p);
    if (!hold.Held()) return;
    // If the driver takes the sizes, txSize is believed; if not, its own properties are asked.
    // With no figure from either, m_dwTxQueueSize keeps its old value.
    if (SetupComm(p->port, rxSize, txSize)) {
        p->m_dwTxQueueSize = txSize;
        return;
    }
    COMMPROP prop{};
    if (!GetCommProperties(p->port, &prop)) {
        ChanplexPrint("Chanplex: !!! FATAL !!! CBasePort::MuxDevSetQueueSizes() m_dwTxQueueSize not initialized \r\n");
        return;
    }
    if (prop.dwCurrentTxQueue == 0 && prop.dwMaxTxQueue == 0) {
        ChanplexPrint("Chanplex: !!! FATAL !!! CBasePort::MuxDevSetQueueSizes() m_dwTxQueueSize requires default "
                      "value \r\n");
        return;
    }
    p->m_dwTxQueueSize = prop.dwCurrentTxQueue < prop.dwMaxTxQueue ? prop.dwCurrentTxQueue : prop.dwMaxTxQueue;
}

namespace {

BOOL ForceModuleOff(CBasePort* p);

void ClosePort(CBasePort* p) {
    if (p->port != INVALID_HANDLE_VALUE) CloseHandle(p->port);
    p->port = INVALID_HANDLE_VALUE;
}

// ---- Threads ----------------------------------------------------------------------
DWORD ParentPortReceiveThread(LPVOID param) {
    // Waits for events on the port, reads what has come and feeds it to the engine. The
    // reservation is held through the wait, so Suspend and StopMuxThreads set the event mask to 0
    // to make the wait return. When the module is lost, this thread itself shuts the device down.
    CBasePort* p = Port(param);
    BYTE buffer[1024];
    // Octets that came before the mask was armed raised no event: the first
    // round reads without waiting.
    bool first = true;
    while (Running(p)) {
        if (!p->reservation.Reserve(p->stopEvent)) break;
        DWORD events = first ? DWORD{EV_RXCHAR} : 0;
        bool lost = false;
        if (!first && !WaitCommEvent(p->port, &events, nullptr)) {
            lost = Running(p);  // a failing wait of a running device: the module is gone
        } else if ((events & ~EV_RXCHAR) != 0 && !ModuleAlive(p)) {
            // Checked before the data: a DSR drop that came with EV_RXCHAR
            // is reported by no later wait.
            lost = true;
        } else if (events & EV_RXCHAR) {
            // Reads until the driver has nothing left: the port's read time-outs make an empty
            // read return at once with 0.
            for (;;) {
                DWORD got = 0;
                if (!ReadFile(p->port, buffer, sizeof buffer, &got, nullptr)) {
                    lost = Running(p);
                    break;
                }
                if (got == 0 || !Running(p)) break;
                MuxFeedReceived(p->engine, buffer, got);
            }
        }
        first = false;
        if (lost) {
            ChanplexPrint("Chanplex: Module shutdown detected!\r\n");
            DWORD got = 0;
            // What is still queued is logged and not fed to the engine. A line holds 16 octets of
            // five characters after the nine of the prefix, 89 in all.
            if (ReadFile(p->port, buffer, sizeof buffer, &got, nullptr) && got > 0) {
                ChanplexPrint("Chanplex: Module off, last received data:\r\n");
                for (DWORD at = 0; at < got; at += 16) {
                    char line[128] = "Chanplex:";
                    size_t used = strlen(line);
                    for (DWORD i = at; i < got && i < at + 16; i++) {
                        used += static_cast<size_t>(snprintf(line + used, sizeof line - used, " 0x%02X", buffer[i]));
                    }
                    ChanplexPrint("%s\r\n", line);
                }
            }
            p->reservation.Release();
            // A stop under way joins this thread while holding the device lock:
            // take it only while the device still runs.
            for (;;) {
                if (TryEnterCriticalSection(&p->deviceLock)) {
                    if (Running(p)) {
                        EnterCriticalSection(&p->engineLock);
                        // With its own handle cleared, the thread can run StopMuxThreads from
                        // ForceModuleOff without waiting for itself.
                        CloseHandle(p->receiveThread);
                        p->receiveThread = nullptr;
                        LeaveCriticalSection(&p->engineLock);
                        ForceModuleOff(p);
                    }
                    LeaveCriticalSection(&p->deviceLock);
                    return 0;
                }
                if (WaitForSingleObject(p->stopEvent, 10) == WAIT_OBJECT_0) return 0;
            }
        }
        p->reservation.Release();
    }
    return 0;
}

DWORD MuxWorkThread(LPVOID param) {
    CBasePort* p = Port(param);
    CeSetThreadPriority(GetCurrentThread(), 100);
    HANDLE both[2] = {p->workSemaphore, p->stopEvent};
    for (;;) {
        // The semaphore comes first in the array, so work already signalled is done before a stop
        // is noticed.
        const DWORD w = WaitForMultipleObjects(2, both, FALSE, INFINITE);
        if (w != WAIT_OBJECT_0) return 0;
        MuxEngineWork(p->engine);
    }
}

// The wait serves as the clock: a time-out is one tick a second for the engine, and the stop event
// ends the thread without that delay.
DWORD ResyncThread(LPVOID param) {
    CBasePort* p = Port(param);
    while (WaitForSingleObject(p->stopEvent, 1000) == WAIT_TIMEOUT) MuxEngineTick(p->engine);
    return 0;
}

void Join(HANDLE* thread, DWORD timeoutMs) {
    if (*thread == nullptr) return;
    WaitForSingleObject(*thread, timeoutMs);
    CloseHandle(*thread);
    *thread = nullptr;
}

// The engine lock is taken only to read the drain thread's handle: the joined
// threads need it to finish their engine calls.
void StopMuxThreads(CBasePort* p) {
    // Set before the first wait, since the threads end on this event. The callers hold deviceLock,
    // so no start runs alongside.
    SetEvent(p->stopEvent);
    Join(&p->resyncThread, 2000);
    // The drain thread clears its own handle under the engine lock; it ends
    // within 2 ms of the stop.
    for (int i = 0; i < 500; i++) {
        EnterCriticalSection(&p->engineLock);
        const bool draining = p->drainThread != nullptr;
        LeaveCriticalSection(&p->engineLock);
        if (!draining) break;
        Sleep(2);
    }
    Join(&p->workThread, 1000);
    if (p->receiveThread != nullptr) {
        // Changing the mask makes a pending WaitCommEvent return. It is done again after a second
        // for a thread that had passed its Running test and entered the wait later.
        SetCommMask(p->port, 0);
        if (WaitForSingleObject(p->receiveThread, 1000) != WAIT_OBJECT_0) {
            SetCommMask(p->port, 0);
            WaitForSingleObject(p->receiveThread, 4000);
        }
        EnterCriticalSection(&p->engineLock);
        if (p->receiveThread != nullptr) CloseHandle(p->receiveThread);
        p->receiveThread = nullptr;
        LeaveCriticalSection(&p->engineLock);
    }
}

// TRUE means the engine confirmed the close-down within 5 seconds. In the other cases the threads
// are stopped all the same.
BOOL StopMux(CBasePort* p) {
    if (!Running(p)) {
        StopMuxThreads(p);
        return FALSE;
    }
    if (p->suspended) {
        // The port is barred: no close-down can go out, and nothing may wait
        // at the bar for a resume.
        StopMuxThreads(p);
        p->initialised = 0;
        return FALSE;
    }
    // The event is auto-reset and shared with the start, so a late signal from there is dropped
    // first.
    ResetEvent(p->resultEvent);
    MuxEngineCloseDown(p->engine);
    const bool done = WaitForSingleObject(p->resultEvent, 5000) == WAIT_OBJECT_0;
    // Comes after the wait, because the close-down needs the threads to send and receive.
    StopMuxThreads(p);
    // ModuleAlive stops judging by DSR, so the deinit commands can go out.
    p->initialised = 0;
    return done ? TRUE : FALSE;
}

// Shuts the device down without a close-down exchange. The threads go first because they use both
// the engine and the port. users is left alone, and the holders still release. forcedOff makes
// ModuleAlive report the module as gone until AcquireMux starts it anew.
BOOL ForceModuleOff(CBasePort* p) {
    EnterCriticalSection(&p->deviceLock);
    if (Running(p)) {
        StopMuxThreads(p);
        if (p->engine != nullptr) MuxEngineReset(p->engine);
        ClosePort(p);
    }
    SetEvent(p->stopEvent);
    p->forcedOff = 1;
    LeaveCriticalSection(&p->deviceLock);
    return TRUE;
}

BOOL OpenParentPort(CBasePort* p, DWORD baud) {
    WCHAR name[16];
    if (!ReadString(p->registryPath, u"ParentPort", name, 16)) return FALSE;
    HANDLE port = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) return FALSE;
    DCB dcb{};
    // Reads return at once with what is queued; writes give up after 3000 ms.
    COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 0, 3000};
    bool ok = GetCommState(port, &dcb);
    if (ok) {
        dcb.DCBlength = sizeof(DCB);
        dcb.BaudRate = baud;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        SetSerialFlags(&dcb, kHandshakeFlags);
        ok = SetCommState(port, &dcb) && SetCommTimeouts(port, &timeouts);
    }
    if (!ok) {
        CloseHandle(port);
        return FALSE;
    }
    PurgeComm(port, PURGE_TXCLEAR | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_RXABORT);
    DWORD errors = 0;
    ClearCommError(port, &errors, nullptr);
    p->port = port;
    p->rtsFlow = 1;
    return TRUE;
}

// Switches the module from AT commands to multiplexer frames and gets the engine running. On
// failure AcquireMux stops whatever threads are left and closes the port.
BOOL StartMux(CBasePort* p) {
    if (!SendAtCommand(p, "AT+CMUX=0\r", 3000, 0, nullptr, 0)) return FALSE;
    // Work signalled in an earlier run is thrown away, so the new work thread does not start on
    // it.
    while (WaitForSingleObject(p->workSemaphore, 0) == WAIT_OBJECT_0) {
    }
    // The engine outlives a stop and is used again while it has enough channels: one made for 5
    // serves 3, but one made for 3 is replaced when 5 are usable.
    if (p->engine != nullptr && p->usableChannels > p->engineChannels) {
        MuxEngineDestroy(p->engine);
        p->engine = nullptr;
    }
    if (p->engine == nullptr) {
        DWORD version = 0xFFFFFFFF, window = 4;
        ReadDword(p->registryPath, u"MaxMuxVersion", &version);
        ReadDword(p->registryPath, u"HdlcWindowSize", &window);
        if (window == 0 || window > 7) window = 4;
        MuxEngineContext* engine = nullptr;
        if (p->usableChannels == 0 ||
            MuxEngineCreate(p, &kCallbacks, p->usableChannels, version, window, &engine) != MUX_OK ||
            engine == nullptr) {
            return FALSE;
        }
        p->engine = engine;
        p->engineChannels = p->usableChannels;
    }
    // Armed before the engine speaks, and once: the module's first answer
    // raises its event however late the receive thread first waits.
    SetCommMask(p->port, EV_RXCHAR | EV_DSR);
    p->receiveThread = CreateThread(nullptr, 0, ParentPortReceiveThread, p, 0, nullptr);
    if (p->receiveThread == nullptr) return FALSE;
    p->workThread = CreateThread(nullptr, 0, MuxWorkThread, p, 0, nullptr);
    if (p->workThread == nullptr) {
        StopMuxThreads(p);
        return FALSE;
    }
    DWORD noResync = 0;
    ReadDword(p->registryPath, u"DisableResync", &noResync);
    // A missing resync thread is not an error: its handle stays null and Join passes over it.
    if (noResync == 0) p->resyncThread = CreateThread(nullptr, 0, ResyncThread, p, 0, nullptr);
    ResetEvent(p->resultEvent);
    p->startResult = 0;
    if (MuxEngineStart(p->engine) != MUX_OK || WaitForSingleObject(p->resultEvent, 5000) != WAIT_OBJECT_0) {
        StopMuxThreads(p);
        return FALSE;
    }
    // The engine answered, but with a refusal. The threads still run, so the orderly StopMux is
    // used.
    if (p->startResult != 0) {
        StopMux(p);
        return FALSE;
    }
    return TRUE;
}

// The first user brings the start about; later ones get the same engine. A null result counts no
// user, so it needs no release. While users from before a forced-off remain, the device is not
// started anew and a new caller joins them on the old engine.
MuxEngineContext* AcquireMux(CBasePort* p, DWORD dlci) {
    EnterCriticalSection(&p->deviceLock);
    MuxEngineContext* result = nullptr;
    if (dlci > p->channels) {
        // refused
    } else if (p->port != INVALID_HANDLE_VALUE || p->users != 0) {
        p->users++;
        result = p->engine;
    } else {
        DWORD baud = 115200;
        ReadDword(p->registryPath, u"BaudRate", &baud);
        // A module switched off 500 ms ago gets another 1500 ms. A switchOffTime of 0 stands for
        // no switch-off so far.
        const DWORD since = GetTickCount() - p->switchOffTime;
        if (p->switchOffTime != 0 && since < 2000) Sleep(2000 - since);
        if (OpenParentPort(p, baud)) {
            // A stop while suspended left the bar up: a new start lifts it.
            p->reservation.Unblock();
            p->suspended = 0;
            ResetEvent(p->stopEvent);
            // Cleared before the first command, since SendAtCommand gives up when ModuleAlive says
            // no. Likewise stopEvent is cleared before StartMux, because its threads end on it.
            p->forcedOff = 0;
            p->initialised = 0;
            if (RunInitCommands(p, baud) && StartMux(p)) {
                p->users++;
                result = p->engine;
            } else {
                StopMuxThreads(p);
                ClosePort(p);
                SetEvent(p->stopEvent);
            }
        }
    }
    LeaveCriticalSection(&p->deviceLock);
    return result;
}

// Counts down and stops at 0. The last release ends the multiplexer first, so that the deinit
// commands go out on a plain AT line, and closes the port whatever the steps returned. After a
// forced-off the port is already closed and just the count changes.
BOOL ReleaseMux(CBasePort* p) {
    EnterCriticalSection(&p->deviceLock);
    BOOL result = TRUE;
    if (p->users > 0) p->users--;
    if (p->port != INVALID_HANDLE_VALUE && p->users == 0) {
        if (!StopMux(p)) result = FALSE;
        if (!RunDeinitCommands(p)) result = FALSE;
        ClosePort(p);
        SetEvent(p->stopEvent);
    }
    LeaveCriticalSection(&p->deviceLock);
    return result;
}

// Tells the module through RTS whether it may send. Nothing happens if rtsFlow already shows the
// wanted state or the port is closed.
BOOL DataFlow(CBasePort* p, bool on) {
    if ((p->rtsFlow != 0) == on || p->port == INVALID_HANDLE_VALUE) return TRUE;
    ChanplexPrint(on ? "Chanplex: (Re)Starting data flow on parent port\r\n"
                     : "Chanplex: Stopping data flow on parent port\r\n");
    DCB dcb{};
    BOOL ok = GetCommState(p->port, &dcb);
    if (ok) {
        // Under handshake control the driver moves RTS by itself; that must be off before CLRRTS
        // can hold the line down.
        dcb.fRtsControl = on ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_DISABLE;
        ok = SetCommState(p->port, &dcb);
        if (!on) ok = ok && EscapeCommFunction(p->port, CLRRTS);
    }
    p->rtsFlow = on ? 1 : 0;
    return ok;
}

}  // namespace

// Quiets the port in order: the module stops sending, the receive thread gets up to 300 ms to read
// what has come, the bar goes up, and the output queue gets the same time to empty. The handle
// stays open until Resume.
BOOL CBasePort::Suspend() {
    ChanplexPrint("Chanplex: -> CBasePort::Suspend()\r\n");
    DataFlow(this, false);
    COMSTAT stat{};
    DWORD errors = 0;
    for (int i = 0; i < 3; i++) {
        if (!ClearCommError(port, &errors, &stat)) {
            ChanplexPrint("Chanplex: CBasePort::Suspend() -> ERR ClearCommError() for received data\r\n");
            return FALSE;
        }
        if (stat.cbInQue == 0) break;
        Sleep(100);
    }
    reservation.Block();
    // Wakes the receive thread from WaitCommEvent so that it gives its reservation back and stops
    // at the bar.
    SetCommMask(port, 0);
    for (int i = 0; i < 3; i++) {
        if (!ClearCommError(port, &errors, &stat)) {
            ChanplexPrint("Chanplex: CBasePort::Suspend() -> ERR ClearCommError() for written data\r\n");
            return FALSE;
        }
        if (stat.cbOutQue == 0) break;
        Sleep(100);
    }
    if (!reservation.WaitForUnreserved(1000)) {
        ChanplexPrint("Chanplex: CBasePort::Suspend() -> ERR WaitForUnreserved() returns FALSE\r\n");
    }
    suspended = 1;
    ChanplexPrint("Chanplex: <- CBasePort::Suspend()\r\n");
    return TRUE;
}

// Reopens the parent port after a suspend and carries its settings over from the old handle, which
// is why they are read before it is closed. Without a suspend there is nothing to do.
BOOL CBasePort::Resume() {
    ChanplexPrint("Chanplex: -> CBasePort::Resume()\r\n");
    if (!suspended) {
        ChanplexPrint("Chanplex: <- CBasePort::Resume() is resumed\r\n");
        return TRUE;
    }
    BOOL result = TRUE;
    if (port != INVALID_HANDLE_VALUE) {
        COMMPROP prop{};
        COMMTIMEOUTS timeouts{};
        DCB dcb{};
        const bool haveProp = GetCommProperties(port, &prop);
        if (!haveProp) ChanplexPrint("Chanplex: CBasePort::Resume() -> ERR GetCommProperties() returns FALSE\r\n");
        const bool haveTimeouts = GetCommTimeouts(port, &timeouts);
        if (!haveTimeouts) ChanplexPrint("Chanplex: CBasePort::Resume() -> ERR GetCommTimeouts() returns FALSE\r\n");
        const bool haveDcb = GetCommState(port, &dcb);
        if (!haveDcb) ChanplexPrint("Chanplex: CBasePort::Resume() -> ERR GetCommState() returns FALSE\r\n");
        CloseHandle(port);
        port = INVALID_HANDLE_VALUE;
        Sleep(500);
        WCHAR name[16];
        HANDLE reopened = INVALID_HANDLE_VALUE;
        if (!ReadString(registryPath, u"ParentPort", name, 16)) {
            result = FALSE;
        } else {
            const DWORD start = GetTickCount();
            for (;;) {
                reopened = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                if (reopened != INVALID_HANDLE_VALUE) break;
                Sleep(200);
                ChanplexPrint("Chanplex: CBasePort::Resume() -> CreateFile() \r\n");
                if (GetTickCount() - start >= 10000) {
                    ChanplexPrint("Chanplex: CBasePort::Resume() -> ERR cannot reopen port !!!\r\n");
                    result = FALSE;
                    break;
                }
            }
        }
        if (reopened != INVALID_HANDLE_VALUE) {
            port = reopened;
            if (haveDcb && !SetCommState(port, &dcb)) {
                ChanplexPrint("Chanplex: CBasePort::Resume() -> ERR SetCommState() returns FALSE\r\n");
                result = FALSE;
            }
            if (haveTimeouts && !SetCommTimeouts(port, &timeouts)) {
                ChanplexPrint("Chanplex: CBasePort::Resume() -> ERR SetCommTimeouts() returns FALSE\r\n");
                result = FALSE;
            }
            if (haveProp && !SetupComm(port, prop.dwMaxRxQueue, prop.dwMaxTxQueue)) {
                ChanplexPrint("Chanplex: CBasePort::Resume() -> ERR SetupComm() returns FALSE\r\n");
                result = FALSE;
            }
            // Suspend set the mask to 0, and the new handle needs its own; the receive thread
            // waits on these events.
            if (!SetCommMask(port, EV_RXCHAR | EV_DSR)) {
                ChanplexPrint("Chanplex: CBasePort::Resume() -> ERR SetCommMask() returns FALSE\r\n");
                result = FALSE;
            }
        }
    }
    // Lifted once port holds the new handle, as the threads at the bar go straight on to use it.
    // It is lifted after a failed reopening too, so they are not left waiting.
    reservation.Unblock();
    DataFlow(this, true);
    ChanplexPrint("Chanplex: <- CBasePort::Resume() %s\r\n", result ? "TRUE" : "FALSE");
    suspended = 0;
    // A parent port that did not come back is a lost module: the threads stop
    // and the channels learn it, rather than running on a closed port.
    if (port == INVALID_HANDLE_VALUE && Running(this)) ForceModuleOff(this);
    return result;
}

// Called with deviceLock entered. D4 may switch the module off, D3 quiets the port, and D0 to D2
// bring it back. BasePortReopen chooses between a full suspend with a reopened port and merely
// holding RTS.
BOOL CBasePort::SetPowerState(DWORD state) {
    ChanplexPrint("Chanplex: -> CBasePort::SetPowerState(old %d, new %d)\r\n", static_cast<int>(powerState),
                  static_cast<int>(state));
    const DWORD old = powerState;
    powerState = state;
    DWORD reopen = 0;
    ReadDword(registryPath, u"BasePortReopen", &reopen);
    if (state == D4) {
        DWORD shutdown = 0;
        ReadDword(registryPath, u"EnableShutdown", &shutdown);
        if (shutdown == 0) return TRUE;
        if (old == D3 && reopen != 0) Resume();  // nothing waits for a resume that cannot come
        DataFlow(this, true);
        if (!Running(this)) return TRUE;
        ChanplexPrint("Chanplex: System shutdown, switching off module ...\r\n");
        if (MuxSendPowerSaving(engine, MUX_PSC_SWITCH_OFF) != MUX_OK) return FALSE;
        // Let go so that the receive thread, which notices the module going, can take it and call
        // ForceModuleOff, which sets stopEvent. The lock must have been entered exactly once for
        // this to open it.
        LeaveCriticalSection(&deviceLock);
        const bool off = WaitForSingleObject(stopEvent, 60000) == WAIT_OBJECT_0;
        if (!off) ForceModuleOff(this);
        EnterCriticalSection(&deviceLock);
        return off ? TRUE : FALSE;
    }
    if (state == D3) {
        if (reopen != 0) {
            if (port != INVALID_HANDLE_VALUE) Suspend();
            return TRUE;
        }
        return DataFlow(this, false);
    }
    if (reopen != 0) {
        Resume();
        return DataFlow(this, true);
    }
    DWORD wait = 0;
    if (ReadDword(registryPath, u"WaitAfterResume", &wait)) Sleep(wait);
    return DataFlow(this, true);
}

// ---- Stream entry points ----------------------------------------------------------
extern "C" {

DWORD_PTR MPX_Init(LPCWSTR activeKey, LPCVOID) {
    auto* p = new (std::nothrow) CBasePort;
    if (p == nullptr) return 0;
    InitializeCriticalSection(&p->deviceLock);
    InitializeCriticalSection(&p->engineLock);
    // Starts set, so Running is false until AcquireMux clears it.
    p->stopEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    p->resultEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    p->workSemaphore = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
    if (activeKey != nullptr) {
        // The settings live in the driver's key, which the active key names.
        if (!ReadString(activeKey, u"Key", p->registryPath, 261)) {
            // Without a Key value the active key itself is taken as the settings path, cut at 260
            // characters.
            memset(p->registryPath, 0, sizeof p->registryPath);
            for (size_t i = 0; i < 260 && activeKey[i] != 0; i++) p->registryPath[i] = activeKey[i];
        }
    }
    p->channels = ScanVirtualPorts(p);
    return reinterpret_cast<DWORD_PTR>(p);
}

// Takes the device down whatever the number of users. The engine is destroyed after the threads
// and the port, and the token is revoked so that it no longer leads to the engine.
BOOL MPX_Deinit(DWORD_PTR context) {
    auto* p = reinterpret_cast<CBasePort*>(context);
    if (p == nullptr) return FALSE;
    EnterCriticalSection(&p->deviceLock);
    if (p->users != 0 && p->engine != nullptr && Running(p)) {
        // Acquisitions left: their channels learn of it before the engine goes.
        StopMuxThreads(p);
        MuxEngineReset(p->engine);
    }
    // Makes the ReleaseMux below the last one. It enters deviceLock again, which the owner may do.
    p->users = 0;
    ReleaseMux(p);
    LeaveCriticalSection(&p->deviceLock);
    if (p->engine != nullptr) MuxEngineDestroy(p->engine);
    if (p->engineToken != 0) CeRevokeToken(p->engineToken, kMuxEngineToken);
    if (p->workSemaphore != nullptr) CloseHandle(p->workSemaphore);
    if (p->resultEvent != nullptr) CloseHandle(p->resultEvent);
    if (p->stopEvent != nullptr) CloseHandle(p->stopEvent);
    DeleteCriticalSection(&p->engineLock);
    DeleteCriticalSection(&p->deviceLock);
    delete p;
    return TRUE;
}

// The device context serves as the open handle, so the opens share one state.
DWORD_PTR MPX_Open(DWORD_PTR context, DWORD, DWORD) { return context; }
BOOL MPX_Close(DWORD_PTR open) { return open != 0; }
DWORD MPX_Read(DWORD_PTR, LPVOID, DWORD) { return 0xFFFFFFFFu; }
DWORD MPX_Write(DWORD_PTR, LPCVOID, DWORD) { return 0xFFFFFFFFu; }
DWORD MPX_Seek(DWORD_PTR, LONG, DWORD) { return 0xFFFFFFFFu; }
void MPX_PowerUp(DWORD_PTR) {}
void MPX_PowerDown(DWORD_PTR) {}

BOOL MPX_IOControl(DWORD_PTR open, DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize, PDWORD returned) {
    if (returned == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *returned = 0;
    auto* p = reinterpret_cast<CBasePort*>(open);
    if (p == nullptr) return FALSE;
    DWORD value = 0;
    switch (code) {
        case IOCTL_POWER_CAPABILITIES:
            if (out == nullptr || outSize < sizeof(POWER_CAPABILITIES)) break;
            memset(out, 0, sizeof(POWER_CAPABILITIES));
            out[offsetof(POWER_CAPABILITIES, DeviceDx)] = kEveryState;
            *returned = sizeof(POWER_CAPABILITIES);
            return TRUE;
        case IOCTL_POWER_GET:
            if (out == nullptr || outSize < sizeof(DWORD)) break;
            EnterCriticalSection(&p->deviceLock);
            memcpy(out, &p->powerState, sizeof(DWORD));
            LeaveCriticalSection(&p->deviceLock);
            *returned = sizeof(DWORD);
            return TRUE;
        case IOCTL_POWER_SET: {
            if (out == nullptr || outSize < sizeof(DWORD)) break;
            // The requested state comes in the output buffer, and the state now recorded goes back
            // in the same place.
            memcpy(&value, out, sizeof(DWORD));
            if (value > D4) break;
            EnterCriticalSection(&p->deviceLock);
            const BOOL ok = p->SetPowerState(value);
            if (ok) memcpy(out, &p->powerState, sizeof(DWORD));
            LeaveCriticalSection(&p->deviceLock);
            if (!ok) return FALSE;
            *returned = sizeof(DWORD);
            return TRUE;
        }
        case IOCTL_POWER_QUERY:
        case IOCTL_REGISTER_POWER_RELATIONSHIP:
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
        case IOCTL_MUX_ACQUIRE: {
            if (in == nullptr || inSize < 4 || out == nullptr || outSize < 4) break;
            memcpy(&value, in, 4);
            MuxEngineContext* engine = AcquireMux(p, value);
            DWORD token = 0;
            if (engine != nullptr) {
                EnterCriticalSection(&p->deviceLock);
                // Callers share one token as long as it still resolves to this engine. After
                // StartMux has built another engine, the old token is revoked and a new one
                // issued.
                if (p->engineToken == 0 || CeResolveToken(p->engineToken, kMuxEngineToken) != engine) {
                    if (p->engineToken != 0) CeRevokeToken(p->engineToken, kMuxEngineToken);
                    p->engineToken = CeIssueToken(engine, kMuxEngineToken);
                }
                token = p->engineToken;
                LeaveCriticalSection(&p->deviceLock);
            }
            // On failure the caller gets a token of 0 along with FALSE.
            memcpy(out, &token, 4);
            *returned = 4;
            return token != 0;
        }
        case IOCTL_MUX_RELEASE:
            return ReleaseMux(p);
        case IOCTL_MUX_FORCE_OFF:
            ForceModuleOff(p);
            return TRUE;
        default:
            break;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

}  // extern "C"
