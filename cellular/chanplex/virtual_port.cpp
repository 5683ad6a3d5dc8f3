// The virtual COM port: open and close of its DLCI, reads, writes, the
// engine's callbacks and the "+++" escape.
#include "virtual_port.h"

#include <string.h>
#include <systoken.h>

#include <new>

#include "base_port.h"
#include "serial_flags.h"

namespace {

// The owner pointer is the CMuxChannel that OpenDlci passed to MuxChannelOpen as `this`; the
// callbacks below turn it back into the object.
CMuxChannel* Channel(void* owner) { return static_cast<CMuxChannel*>(owner); }

void Opened(MuxEngineContext*, void* owner, BYTE, DWORD status) {
    if (owner != nullptr) Channel(owner)->OnOpenedOrClosed(status);
}
void TxRoom(MuxEngineContext*, void* owner, BYTE) {
    if (owner != nullptr) Channel(owner)->OnTxRoom();
}
// The return value is the number of bytes taken. Without an owner it is 0, so nothing counts as
// consumed.
DWORD RxData(MuxEngineContext*, void* owner, BYTE, const BYTE* data, DWORD length) {
    return owner != nullptr ? Channel(owner)->OnReceive(data, length) : 0;
}
void SignalsChanged(MuxEngineContext* engine, void* owner, BYTE, DWORD word) {
    if (owner != nullptr) Channel(owner)->OnSignals(engine, word);
}
void ResetClosed(MuxEngineContext*, void* owner, BYTE) {
    if (owner != nullptr) Channel(owner)->OnResetClosed();
}

// Opened fills the first two slots, so the answers to an open and to a close both end in
// OnOpenedOrClosed. The waiting code tells them apart only by what it asked for last.
const MuxChannelCallbacks kChannelCallbacks = {Opened, Opened, TxRoom, RxData, SignalsChanged, ResetClosed};

// A wait of 0 ms only polls. closedEvent and escapeCancelEvent are manual-reset, so polling them
// leaves them set.
bool IsSet(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// Milliseconds still left of `limit` since `start`; 0 once it has passed.
DWORD Remaining(DWORD start, DWORD limit) {
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 gives 32
    // ms, so a limit of 1000 leaves 968.
    const DWORD spent = GetTickCount() - start;
    return spent >= limit ? 0 : limit - spent;
}

}  // namespace

CMuxChannel::CMuxChannel() {
    InitializeCriticalSection(&portLock);
    InitializeCriticalSection(&dcbLock);
    InitializeCriticalSection(&readLock);
    InitializeCriticalSection(&signalLock);
    InitializeCriticalSection(&readerLock);
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = 115200;
    SetSerialFlags(&dcb, kHandshakeFlags);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    // Reads return at once with what has arrived; a write may take 3000 ms in all, whatever its
    // length.
    timeouts = COMMTIMEOUTS{MAXDWORD, 0, 0, 0, 3000};
    const char16_t defaultMux[] = u"MPX1:";
    memcpy(muxName, defaultMux, sizeof defaultMux);
    // closedEvent starts set because a port that was not opened counts as closed. It is
    // manual-reset so that one SetEvent ends a waiting Read and a waiting Write alike. A failed
    // CreateEventW leaves a null handle, which Ready() finds later.
    closedEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    resultEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    readDataEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    writeRoomEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Starts set: no escape thread is running, and only CountEscapeChars clears it, just before it
    // starts one.
    escapeCancelEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
}

// The port must be closed and the escape thread ended before this runs, since both use these
// events and locks; VCA_Deinit sees to that.
CMuxChannel::~CMuxChannel() {
    for (HANDLE e : {closedEvent, resultEvent, readDataEvent, writeRoomEvent, escapeCancelEvent}) {
        if (e != nullptr) CloseHandle(e);
    }
    DeleteCriticalSection(&readerLock);
    DeleteCriticalSection(&signalLock);
    DeleteCriticalSection(&readLock);
    DeleteCriticalSection(&dcbLock);
    DeleteCriticalSection(&portLock);
}

// The constructor cannot report a failure, so Open asks here before it acquires the multiplexer.
bool CMuxChannel::Ready() const {
    return closedEvent != nullptr && resultEvent != nullptr && readDataEvent != nullptr &&
           writeRoomEvent != nullptr && escapeCancelEvent != nullptr && events.Ready();
}

// Read, Write and the escape thread call this under the port lock, which guards openCount and
// engine. closedEvent is tested as well because an engine reset sets it without that lock and
// leaves the other two as they were.
bool CMuxChannel::Usable() { return openCount != 0 && engine != nullptr && !IsSet(closedEvent); }

// ---- Open and close ---------------------------------------------------------------
bool CMuxChannel::OpenDlci() {
    // The events are cleared before the request goes out: the answer may arrive before the wait
    // begins, and a later reset would wipe it out.
    ResetEvent(closedEvent);
    ResetEvent(resultEvent);
    openResult = 0;
    if (MuxChannelOpen(engine, this, m_dwDlci, &kChannelCallbacks) != MUX_OK) return false;
    HANDLE both[2] = {resultEvent, closedEvent};
    DWORD w = WaitForMultipleObjects(2, both, FALSE, 1000);
    if (w != WAIT_OBJECT_0) {
        // No answer: close what may be half open and try once more.
        ResetEvent(resultEvent);
        // The close is answered through resultEvent too. Its answer is awaited and cleared before
        // the second open, or it would pass for that open's answer. With three waits of 1000 ms, a
        // silent module costs about 3 seconds.
        MuxChannelClose(engine, m_dwDlci);
        if (WaitForMultipleObjects(2, both, FALSE, 1000) == WAIT_TIMEOUT) return false;
        ResetEvent(resultEvent);
        if (MuxChannelOpen(engine, this, m_dwDlci, &kChannelCallbacks) != MUX_OK) return false;
        w = WaitForMultipleObjects(2, both, FALSE, 1000);
    }
    // An answer alone is not enough: a nonzero status is a refusal.
    return w == WAIT_OBJECT_0 && openResult == 0;
}

BOOL CMuxChannel::Open() {
    EnterCriticalSection(&portLock);
    ChanplexPrint("Chanplex: CMuxChannel::Open() m_dwDlci =%d \r\n", static_cast<int>(m_dwDlci));
    // Further opens share the DLCI and the acquisition already held; each needs its own Close.
    if (openCount != 0) {
        openCount++;
        LeaveCriticalSection(&portLock);
        return TRUE;
    }
    engine = nullptr;
    escapeCount = 0;
    EnterCriticalSection(&readLock);
    // Drops the state of an earlier session, such as a leftOver count that would make the first
    // Read wait for data that is gone.
    read = PendingRead{};
    LeaveCriticalSection(&readLock);
    events.SetMask(0);
    // The handle only carries the control calls and is closed below even on success. The
    // acquisition lasts beyond it, until Close opens the device again and sends IOCTL_MUX_RELEASE.
    HANDLE mpx = CreateFileW(muxName, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (mpx == INVALID_HANDLE_VALUE) {
        LeaveCriticalSection(&portLock);
        return FALSE;
    }
    BOOL ok = FALSE;
    // Why the open fails, set last: the clean-up's calls may change the last error.
    DWORD failure = ERROR_NOT_READY;
    DWORD dlci = m_dwDlci, token = 0, returned = 0;
    const bool ready = Ready();
    if (ready && DeviceIoControl(mpx, IOCTL_MUX_ACQUIRE, &dlci, 4, &token, 4, &returned, nullptr)) {
        // The driver returns a token, not a pointer. A short answer or a token that does not
        // resolve leaves engine null, and the acquisition is then released below with
        // ERROR_NOT_READY.
        engine = returned == 4 ? static_cast<MuxEngineContext*>(CeResolveToken(token, kMuxEngineToken)) : nullptr;
        if (engine != nullptr) {
            // dcbLock is taken before signalLock; code that needs both must keep this order, or
            // two threads could block each other. Both are released before OpenDlci, which may
            // wait for seconds.
            EnterCriticalSection(&dcbLock);
            EnterCriticalSection(&signalLock);
            DWORD word = MUX_SIG_TX_EMPTY;
            if (dcb.fDtrControl != DTR_CONTROL_DISABLE) word |= MUX_SIG_DTR;
            if (dcb.fRtsControl != RTS_CONTROL_DISABLE) word |= MUX_SIG_RTS;
            // The engine's own view of a new channel, with our lines.
            signals = (MUX_SIG_INITIAL & ~static_cast<DWORD>(MUX_SIG_DTR | MUX_SIG_RTS)) | word;
            LeaveCriticalSection(&signalLock);
            LeaveCriticalSection(&dcbLock);
            if (OpenDlci()) {
                // The lines are sent only once the DLCI is open. If that fails, CloseDlci undoes
                // the open and sets closedEvent.
                if (MuxSetV24Signals(engine, m_dwDlci, word) == MUX_OK) {
                    ok = TRUE;
                } else {
                    failure = ERROR_GEN_FAILURE;
                    CloseDlci();
                }
            } else {
                // The module refused the DLCI (DM) or never accepted it.
                failure = ERROR_CONNECTION_REFUSED;
            }
        }
        if (!ok) {
            // Everything taken is given back, the acquisition included.
            if (engine != nullptr && !IsSet(closedEvent)) MuxChannelDetach(engine, m_dwDlci, this);
            DeviceIoControl(mpx, IOCTL_MUX_RELEASE, nullptr, 0, nullptr, 0, &returned, nullptr);
            engine = nullptr;
            SetEvent(closedEvent);
        }
    } else if (ready && GetLastError() != ERROR_SUCCESS) {
        failure = GetLastError();  // the acquisition's: the multiplexer did not start
    }
    CloseHandle(mpx);
    if (ok) openCount++;
    LeaveCriticalSection(&portLock);
    if (!ok) SetLastError(failure);
    return ok;
}

// A port the engine closed (its reset) calls the engine no more: it may be
// gone with its device.
bool CMuxChannel::CloseDlci() {
    // Call under the port lock, which StopEscapeThread needs. The result is true only if a
    // connected DLCI answered the close with status 0 within 2 seconds; one the module had already
    // closed gives false.
    bool clean = false;
    if (engine != nullptr && !IsSet(closedEvent)) {
        if (MuxChannelIsConnected(engine, m_dwDlci) == MUX_OK) {
            ResetEvent(resultEvent);
            openResult = 0;
            MuxChannelClose(engine, m_dwDlci);
            HANDLE both[2] = {resultEvent, closedEvent};
            clean = WaitForMultipleObjects(2, both, FALSE, 2000) == WAIT_OBJECT_0 && openResult == 0;
        }
        // The module may open the DLCI again or send for it late.
        MuxChannelDetach(engine, m_dwDlci, this);
    }
    // Wakes a Read or Write that is waiting without the port lock, so that neither outlasts the
    // close.
    SetEvent(closedEvent);
    StopEscapeThread();
    return clean;
}

BOOL CMuxChannel::Close(BOOL force) {
    EnterCriticalSection(&portLock);
    ChanplexPrint("Chanplex: CMuxChannel::Close() m_dwDlci =%d \r\n", static_cast<int>(m_dwDlci));
    if (openCount == 0) {
        LeaveCriticalSection(&portLock);
        return FALSE;
    }
    // With three opens, a plain Close only brings the count to 2, while force ends all three at
    // once.
    if (openCount > 1 && !force) {
        openCount--;
        LeaveCriticalSection(&portLock);
        return TRUE;
    }
    // The device is opened before anything is torn down. If that fails, a plain Close returns
    // FALSE with the port still open and its count unchanged, so it can be tried again.
    HANDLE mpx = CreateFileW(muxName, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (mpx == INVALID_HANDLE_VALUE) {
        if (force) {
            // Going away: the engine must not keep the port.
            CloseDlci();
            events.SetMask(0);
            engine = nullptr;
            openCount = 0;
        }
        LeaveCriticalSection(&portLock);
        return FALSE;
    }
    // Must come before the release and before engine is cleared, as it still calls the engine.
    const bool clean = CloseDlci();
    events.SetMask(0);
    DWORD returned = 0;
    const BOOL released = DeviceIoControl(mpx, IOCTL_MUX_RELEASE, nullptr, 0, nullptr, 0, &returned, nullptr);
    engine = nullptr;
    openCount = 0;
    CloseHandle(mpx);
    LeaveCriticalSection(&portLock);
    // FALSE here does not mean the port is still open: the count is already 0. It tells that the
    // module did not confirm the close or that the release failed.
    return clean && released ? TRUE : FALSE;
}

// ---- Callbacks --------------------------------------------------------------------
void CMuxChannel::OnOpenedOrClosed(DWORD status) {
    // The status is stored before the event is set, because the woken thread reads it straight
    // away.
    openResult = status;
    SetEvent(resultEvent);
}

void CMuxChannel::OnTxRoom() { SetEvent(writeRoomEvent); }

// Into the pending read, with the reader's permissions; what does not fit
// stays in the engine until the next read asks for it.
DWORD CMuxChannel::OnReceive(const BYTE* data, DWORD length) {
    DWORD taken = 0;
    bool announce = false;
    EnterCriticalSection(&readLock);
    if (read.buffer == nullptr || IsSet(readDataEvent)) {
        announce = true;
    } else {
        // With a read of 100 bytes pending and 150 arriving, 100 are copied and leftOver becomes
        // 50.
        const DWORD room = read.count - read.delivered;
        taken = length < room ? length : room;
        // The buffer belongs to the thread that called Read, while this runs in a callback from
        // the engine. The callback thread's own permissions are put back right after the copy.
        const DWORD own = SetProcPermissions(read.permissions);
        memcpy(read.buffer + read.delivered, data, taken);
        SetProcPermissions(own);
        read.delivered += taken;
        SetEvent(readDataEvent);
    }
    // Tells the next Read that the engine still holds data, so that even a read with no timeout
    // gives it time to arrive.
    read.leftOver = length - taken;
    LeaveCriticalSection(&readLock);
    if (announce) events.Signal(EV_RXCHAR);
    return taken;
}

// Does not take the port lock: its holder may be inside an engine call, waiting for the engine
// lock held here. openCount and engine therefore stay as they are until Close, and the set
// closedEvent makes Usable() false meanwhile.
void CMuxChannel::OnResetClosed() {
    SetEvent(closedEvent);
    // The escape thread is told to end, not waited for: it may be waiting
    // for the engine lock this callback runs under.
    SetEvent(escapeCancelEvent);
    events.SetMask(0);
}

// ---- Reading ----------------------------------------------------------------------
DWORD CMuxChannel::Read(BYTE* buffer, DWORD count) {
    // A read of nothing succeeds even on a closed port, as it comes before every check.
    if (count == 0) return 0;
    if (buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0xFFFFFFFFu;
    }
    // Held until the read returns, since there is only one pending-read record; a second reader
    // waits here. The order is readerLock, portLock, readLock.
    EnterCriticalSection(&readerLock);
    EnterCriticalSection(&portLock);
    if (!Usable()) {
        LeaveCriticalSection(&portLock);
        LeaveCriticalSection(&readerLock);
        Sleep(0);
        return 0xFFFFFFFFu;
    }
    const COMMTIMEOUTS t = timeouts;
    bool firstWake = false;
    DWORD wait = 0, total = 0;
    EnterCriticalSection(&readLock);
    // Clears a wake-up left by an earlier read. Under the read lock, so no delivery can fall
    // between this and the new buffer being set.
    ResetEvent(readDataEvent);
    if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0) {
        firstWake = true;
        // This mode returns at once, except when the engine kept bytes back from the last
        // delivery: then it waits up to 1000 ms for them.
        wait = read.leftOver != 0 ? 1000 : 0;
    } else if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
               t.ReadTotalTimeoutConstant != 0 && t.ReadTotalTimeoutConstant != MAXDWORD) {
        // Returns with the first data, however little, or after the constant if none comes.
        firstWake = true;
        wait = t.ReadTotalTimeoutConstant;
    } else {
        // A total of 0 is no limit, as for writes.
        const unsigned long long sum = static_cast<unsigned long long>(t.ReadTotalTimeoutMultiplier) * count +
                                       t.ReadTotalTimeoutConstant;
        total = t.ReadTotalTimeoutMultiplier == MAXDWORD || t.ReadTotalTimeoutConstant == MAXDWORD || sum == 0 ||
                        sum >= MAXDWORD
                    ? MAXDWORD
                    : static_cast<DWORD>(sum);
        wait = t.ReadIntervalTimeout != 0 ? t.ReadIntervalTimeout : total;
    }
    // The record must be complete before MuxChannelRequestRx, as the data may be delivered at any
    // moment after that call starts.
    read.buffer = buffer;
    read.count = count;
    read.delivered = 0;
    // Taken in the caller's thread, because OnReceive needs them to reach this buffer from another
    // one.
    read.permissions = GetCurrentPermissions();
    LeaveCriticalSection(&readLock);
    MuxEngineContext* const e = engine;
    const DWORD dlci = m_dwDlci;
    // Requested under the port lock, so that no Close can slip in after the Usable() check. The
    // lock is then released, or writes and closes would be held up for the whole wait.
    const DWORD code = MuxChannelRequestRx(e, dlci);
    LeaveCriticalSection(&portLock);

    const DWORD start = GetTickCount();
    DWORD result = 0xFFFFFFFFu;
    if (code == MUX_OK) {
        HANDLE both[2] = {readDataEvent, closedEvent};
        for (;;) {
            // A limited total bounds every wait, the interval's too.
            DWORD w = wait;
            if (total != MAXDWORD && !firstWake) {
                // With 1480 ms of a 1500 ms total used, a wait of 50 ms is cut to 20.
                const DWORD left = Remaining(start, total);
                if (w > left) w = left;
            }
            const DWORD got = WaitForMultipleObjects(2, both, FALSE, w);
            if (got == WAIT_OBJECT_0 + 1) break;  // closed: -1
            EnterCriticalSection(&readLock);
            const DWORD delivered = read.delivered;
            LeaveCriticalSection(&readLock);
            // In the first-wake modes any wake-up but a close ends the read. Otherwise a timeout
            // ends it only when the total is used up, and a delivery only when the buffer is full:
            // 4 bytes of 10 go round again.
            if (firstWake || (got == WAIT_TIMEOUT ? total != MAXDWORD && Remaining(start, total) == 0
                                                  : delivered >= count)) {
                result = delivered;
                break;
            }
        }
    }
    // Ended under the read lock: no delivery goes into a returned read.
    EnterCriticalSection(&readLock);
    // Read again because more may have arrived since the loop ended. After a close or a refused
    // request the result stays -1, even if some bytes were delivered.
    if (result != 0xFFFFFFFFu) result = read.delivered;
    if (read.delivered >= count) ResetEvent(readDataEvent);
    read.buffer = nullptr;
    LeaveCriticalSection(&readLock);
    LeaveCriticalSection(&readerLock);
    return result;
}

// ---- Writing ----------------------------------------------------------------------
DWORD CMuxChannel::Write(const BYTE* data, DWORD length) {
    if (data == nullptr && length != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0xFFFFFFFFu;
    }
    EnterCriticalSection(&portLock);
    if (!Usable()) {
        LeaveCriticalSection(&portLock);
        Sleep(0);
        return 0xFFFFFFFFu;
    }
    // Runs before the zero-length return, so an empty write can also let an old, unfinished '+'
    // count lapse.
    CountEscapeChars(data, length);
    if (length == 0) {
        LeaveCriticalSection(&portLock);
        return 0;
    }
    // A multiplier of 2, 1000 bytes and a constant of 3000 give 5000 ms. A sum of 0 means no
    // limit, and the wait below is then INFINITE.
    const unsigned long long sum =
        static_cast<unsigned long long>(timeouts.WriteTotalTimeoutMultiplier) * length + timeouts.WriteTotalTimeoutConstant;
    const DWORD limit = sum >= MAXDWORD ? MAXDWORD : static_cast<DWORD>(sum);
    const DWORD start = GetTickCount();
    DWORD written = 0;
    DWORD result = length;
    while (written < length) {
        // Cleared before the attempt, not after it: room reported in between then stays signalled,
        // and the wait below returns at once.
        ResetEvent(writeRoomEvent);
        const DWORD n = MuxChannelWrite(engine, m_dwDlci, data + written, length - written);
        // Taking no bytes may just mean that the engine is full; only a lost connection makes it
        // an error.
        if (n == 0 && MuxChannelIsConnected(engine, m_dwDlci) != MUX_OK) {
            result = 0xFFFFFFFFu;  // the module closed the DLCI
            break;
        }
        written += n;
        if (written == length) break;
        if (limit != 0 && Remaining(start, limit) == 0) {
            result = written;
            break;
        }
        // Released while waiting, so that Close and other calls can go on. Another Write may
        // therefore put its data between two parts of this one, and the port must be checked again
        // afterwards.
        LeaveCriticalSection(&portLock);
        HANDLE both[2] = {writeRoomEvent, closedEvent};
        const DWORD w = WaitForMultipleObjects(2, both, FALSE, limit != 0 ? Remaining(start, limit) : INFINITE);
        EnterCriticalSection(&portLock);
        if (w == WAIT_OBJECT_0 + 1 || !Usable()) {
            result = 0xFFFFFFFFu;
            break;
        }
        if (w == WAIT_TIMEOUT) {
            // Running out of time is no error: the caller gets the number of bytes the engine
            // took, which may be 0.
            result = written;
            break;
        }
    }
    LeaveCriticalSection(&portLock);
    return result;
}

// ---- Escape ---------------------------------------------------------------------------
// Under the port lock.
void CMuxChannel::StopEscapeThread() {
    SetEvent(escapeCancelEvent);
    // A thread that ended by itself still has its handle here; it is closed by the next call. The
    // cancel event stays set afterwards.
    if (escapeThread == nullptr) return;
    // It takes the port lock only while not cancelled: it ends at once.
    WaitForSingleObject(escapeThread, INFINITE);
    CloseHandle(escapeThread);
    escapeThread = nullptr;
}

// Under the port lock, before the data goes out ('+' is sent as data too).
void CMuxChannel::CountEscapeChars(const BYTE* data, DWORD length) {
    const DWORD now = GetTickCount();
    if (escapeCount == 0) escapeStart = now;
    // More than three characters cannot be a bare "+++": after "++", another "++" makes 4 and
    // clears the count. Any data sent after a full "+++" makes at least 4 too, which cancels the
    // waiting thread below. Each '+' must also follow the last within 1000 ms.
    if (escapeCount + length > 3 || now - escapeStart > 1000) {
        escapeCount = 0;
        escapeStart = now;
    } else {
        for (DWORD i = 0; i < length; i++) {
            if (data[i] != '+') {
                escapeCount = 0;
                escapeStart = now;
                break;
            }
            if (++escapeCount == 3) {
                // The old thread is ended first, so there is at most one. StopEscapeThread sets
                // the cancel event, so the reset must follow it, or the new thread would end at
                // once.
                StopEscapeThread();
                ResetEvent(escapeCancelEvent);
                escapeThread = CreateThread(nullptr, 0, EscapeDetectThread, this, 0, nullptr);
            } else {
                escapeStart = now;
            }
        }
    }
    if (escapeCount == 0) StopEscapeThread();
}

DWORD CMuxChannel::EscapeDetectThread(LPVOID self) {
    auto* ch = static_cast<CMuxChannel*>(self);
    // The escape counts only if 1000 ms pass without a cancel after the third '+'.
    if (WaitForSingleObject(ch->escapeCancelEvent, 1000) == WAIT_OBJECT_0) return 0;
    // A canceller holds the port lock and waits for this thread: take the
    // lock only while not cancelled.
    while (!TryEnterCriticalSection(&ch->portLock)) {
        if (WaitForSingleObject(ch->escapeCancelEvent, 1) == WAIT_OBJECT_0) return 0;
    }
    // Checked again under the lock: a write may have cleared the count, or a reset set the cancel
    // event, since the wait ended. Holding the lock also keeps engine from being cleared during
    // the call.
    if (ch->escapeCount == 3 && ch->Usable() && !IsSet(ch->escapeCancelEvent)) {
        ChanplexPrint("Chanplex: Escape sequence detected on DLCI %d\r\n", static_cast<int>(ch->m_dwDlci));
        ch->escapeCount = 0;
        MuxChannelSendEscape(ch->engine, ch->m_dwDlci);
    }
    LeaveCriticalSection(&ch->portLock);
    return 0;
}

// ---- Stream entry points ----------------------------------------------------------
extern "C" {

DWORD_PTR VCA_Init(LPCWSTR activeKey, LPCVOID) {
    auto* ch = new (std::nothrow) CMuxChannel;
    if (ch == nullptr) return 0;
    WCHAR key[261] = {};
    // The value "Key" under the active key names the key with the settings. Failing that,
    // activeKey itself is used, cut to 260 characters; the zeroed buffer keeps it terminated.
    if (activeKey != nullptr && !ReadString(activeKey, u"Key", key, 261)) {
        for (size_t i = 0; i < 260 && activeKey[i] != 0; i++) key[i] = activeKey[i];
    }
    WCHAR instance[16];
    // Without this value the name set by the constructor stays.
    if (ReadString(key, u"MuxInstance", instance, 16)) memcpy(ch->muxName, instance, sizeof instance);
    DWORD dlci = 0;
    // "DLCI" wins over "Index", which is read only if the first is missing.
    if (ReadDword(key, u"DLCI", &dlci) || ReadDword(key, u"Index", &dlci)) ch->m_dwDlci = dlci;
    return reinterpret_cast<DWORD_PTR>(ch);
}

BOOL VCA_Deinit(DWORD_PTR context) {
    auto* ch = reinterpret_cast<CMuxChannel*>(context);
    if (ch == nullptr) return FALSE;
    // Forced, so that opens left over do not matter. FALSE from a port that was not open is of no
    // interest here.
    ch->Close(TRUE);
    EnterCriticalSection(&ch->portLock);
    ch->StopEscapeThread();  // one left by an engine reset
    // The lock must be left before the delete, which destroys it.
    LeaveCriticalSection(&ch->portLock);
    delete ch;
    return TRUE;
}

DWORD_PTR VCA_Open(DWORD_PTR context, DWORD, DWORD) {
    auto* ch = reinterpret_cast<CMuxChannel*>(context);
    // Each open returns the same context, so all handles share one CMuxChannel and are told apart
    // only by openCount.
    return ch != nullptr && ch->Open() ? context : 0;
}

BOOL VCA_Close(DWORD_PTR open) {
    auto* ch = reinterpret_cast<CMuxChannel*>(open);
    return ch != nullptr ? ch->Close(FALSE) : FALSE;
}

DWORD VCA_Read(DWORD_PTR open, LPVOID buffer, DWORD bytes) {
    auto* ch = reinterpret_cast<CMuxChannel*>(open);
    return ch != nullptr ? ch->Read(static_cast<BYTE*>(buffer), bytes) : 0xFFFFFFFFu;
}

DWORD VCA_Write(DWORD_PTR open, LPCVOID buffer, DWORD bytes) {
    auto* ch = reinterpret_cast<CMuxChannel*>(open);
    return ch != nullptr ? ch->Write(static_cast<const BYTE*>(buffer), bytes) : 0xFFFFFFFFu;
}

// A serial stream has no position, so seeking fails.
DWORD VCA_Seek(DWORD_PTR, LONG, DWORD) { return 0xFFFFFFFFu; }
void VCA_PowerUp(DWORD_PTR) {}
void VCA_PowerDown(DWORD_PTR) {}

BOOL VCA_IOControl(DWORD_PTR open, DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize, PDWORD returned) {
    // The count is required and is zeroed before any other check, so a call that fails early
    // reports 0 bytes.
    if (returned == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *returned = 0;
    auto* ch = reinterpret_cast<CMuxChannel*>(open);
    if (ch == nullptr) return FALSE;
    return ch->IoControl(code, in, inSize, out, outSize, returned);
}

}  // extern "C"
