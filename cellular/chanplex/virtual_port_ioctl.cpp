// The virtual COM port's serial control codes and its modem lines: the DCB's
// DTR and RTS controls, the module's signals as EV_ and MS_ bits.
#include <string.h>

#include "virtual_port.h"

namespace {

template <typename T>
bool Take(const PBYTE in, DWORD inSize, T* value) {
    // A larger buffer than T is accepted and only its first sizeof(T) bytes are read; a null or
    // short one fails and leaves the value as the caller set it.
    if (in == nullptr || inSize < sizeof(T)) return false;
    memcpy(value, in, sizeof(T));
    return true;
}

template <typename T>
bool Give(PBYTE out, DWORD outSize, PDWORD returned, const T& value) {
    // On failure neither the buffer nor the returned count is touched, so a step can still turn
    // the result into an error.
    if (out == nullptr || outSize < sizeof(T)) return false;
    memcpy(out, &value, sizeof(T));
    *returned = sizeof(T);
    return true;
}

// A line under a DCB control field: disable clears, enable sets, handshake
// sets unless receive flow control is on; any other value leaves it.
DWORD ApplyControl(DWORD word, DWORD bit, DWORD control, bool flowControl) {
    // The RTS_CONTROL_ values for disable, enable and handshake equal the DTR_CONTROL_ ones (0, 1,
    // 2), so one switch serves both fields. RTS_CONTROL_TOGGLE (3) lands in the default and leaves
    // the line alone. With control 2 and flow control on, the bit is cleared; with it off, the bit
    // is set.
    switch (control) {
        case DTR_CONTROL_DISABLE: return word & ~bit;
        case DTR_CONTROL_ENABLE: return word | bit;
        case DTR_CONTROL_HANDSHAKE: return flowControl ? word & ~bit : word | bit;
        default: return word;
    }
}

// A code with arguments it cannot take.
BOOL Invalid() {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

// Fills both packet fields of COMMPROP in IoProperties.
constexpr WORD kNoPacket = 0xFFFF;  // no packet length or version given

}  // namespace

BOOL CMuxChannel::SendLines(DWORD word) {
    EnterCriticalSection(&portLock);
    // A port that is not usable counts as success: SetDcb has already stored the DCB and the line
    // bits, so a DCB can be set with no open channel.
    const BOOL ok = Usable() ? MuxSetV24Signals(engine, m_dwDlci, word) == MUX_OK : TRUE;
    LeaveCriticalSection(&portLock);
    return ok;
}

BOOL CMuxChannel::SetDcb(const DCB& value) {
    EnterCriticalSection(&dcbLock);
    // The DCB lock is taken before the signal lock here, in SetLine and in OnSignals; a path that
    // reversed the order could deadlock with these.
    EnterCriticalSection(&signalLock);
    dcb = value;
    // Handshake is applied at once from the flow control bit of the last stored signals, without
    // waiting for the next OnSignals.
    const bool flow = (signals & MUX_SIG_LOCAL_FC) != 0;
    const DWORD old = signals;
    signals = ApplyControl(signals, MUX_SIG_DTR, dcb.fDtrControl, flow);
    signals = ApplyControl(signals, MUX_SIG_RTS, dcb.fRtsControl, flow);
    const DWORD word = signals;
    LeaveCriticalSection(&signalLock);
    LeaveCriticalSection(&dcbLock);
    // The XOR leaves just the bits that differ. If DTR goes from off to on and RTS stays, the DTR
    // bit remains and the word is sent; if neither moves, the engine is not called.
    if (((old ^ word) & (MUX_SIG_DTR | MUX_SIG_RTS)) == 0) return TRUE;
    // Sent after both locks are released: OnSignals takes them while it holds the engine lock, so
    // entering the engine with them held would reverse that order.
    return SendLines(word);
}

// SET_DTR and the rest: refused under handshake, which owns the line.
BOOL CMuxChannel::SetLine(DWORD bit, bool on, DWORD control) {
    // Serves RTS as well, since the handshake value is the same for both fields.
    if (control == DTR_CONTROL_HANDSHAKE) return FALSE;
    EnterCriticalSection(&dcbLock);
    EnterCriticalSection(&signalLock);
    signals = on ? signals | bit : signals & ~bit;
    const DWORD word = signals;
    LeaveCriticalSection(&signalLock);
    LeaveCriticalSection(&dcbLock);
    // Uses the engine without checking it, so the caller must hold the port lock and have found
    // the port usable, as IoLine does.
    return MuxSetV24Signals(engine, m_dwDlci, word) == MUX_OK;
}

// The module's signals (engine thread): events for the list, and the
// hardware handshake of DTR and RTS on the DLCI's receive flow control.
void CMuxChannel::OnSignals(MuxEngineContext* e, DWORD word) {
    EnterCriticalSection(&dcbLock);
    EnterCriticalSection(&signalLock);
    const DWORD lines = MUX_SIG_DTR | MUX_SIG_RTS;
    const DWORD old = signals;
    // DTR and RTS are this side's own outputs, so their bits in the incoming word are dropped and
    // the stored ones kept. The changed bits computed next can therefore come only from the other
    // signals.
    DWORD now = (word & ~lines) | (old & lines);
    const DWORD changed = old ^ now;
    DWORD ev = 0;
    if (changed & MUX_SIG_PEER_RTR) ev |= EV_CTS;
    if (changed & MUX_SIG_PEER_RTC) ev |= EV_DSR;
    if (changed & MUX_SIG_PEER_IC) ev |= EV_RING;
    if (changed & MUX_SIG_PEER_DV) ev |= EV_RLSD;
    // Raised only when the bit goes from clear to set, unlike the four events above, which report
    // a change in either direction.
    if ((now & MUX_SIG_TX_EMPTY) != 0 && (old & MUX_SIG_TX_EMPTY) == 0) ev |= EV_TXEMPTY;
    const bool flow = (now & MUX_SIG_LOCAL_FC) != 0;
    // Receive flow control drops a line under handshake and its end raises it again. With DTR set
    // and MUX_SIG_LOCAL_FC arriving, DTR is cleared here, linesChanged becomes true and the new
    // word goes back to the engine.
    if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) now = flow ? now & ~MUX_SIG_DTR : now | MUX_SIG_DTR;
    if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) now = flow ? now & ~MUX_SIG_RTS : now | MUX_SIG_RTS;
    signals = now;
    const bool linesChanged = ((old ^ now) & lines) != 0;
    LeaveCriticalSection(&signalLock);
    LeaveCriticalSection(&dcbLock);
    if (ev != 0) events.Signal(ev);
    // The engine lock is ours already (recursive); the port lock is not taken.
    if (linesChanged) MuxSetV24Signals(e, m_dwDlci, now);
}

// The answer is certain only while the lock is held, so this suits steps that do not call the
// engine; those that do test Usable() inside their own locked section.
bool CMuxChannel::UsableNow() {
    EnterCriticalSection(&portLock);
    const bool usable = Usable();
    LeaveCriticalSection(&portLock);
    return usable;
}

BOOL CMuxChannel::IoControl(DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize, PDWORD returned) {
    struct Row {
        DWORD code;
        BOOL (CMuxChannel::*step)(DWORD code, const IoArgs& a);  // null: not supported
    };
    // A listed code with a null step fails with ERROR_NOT_SUPPORTED, while a code absent from the
    // table fails with ERROR_INVALID_PARAMETER. A new code needs a row here to reach its step.
    static const Row kRows[] = {
        {IOCTL_SERIAL_SET_BREAK_ON, nullptr},
        {IOCTL_SERIAL_SET_BREAK_OFF, nullptr},
        {IOCTL_SERIAL_SET_XOFF, nullptr},
        {IOCTL_SERIAL_SET_XON, nullptr},
        {IOCTL_SERIAL_SET_QUEUE_SIZE, nullptr},
        {IOCTL_SERIAL_IMMEDIATE_CHAR, nullptr},
        {IOCTL_SERIAL_ENABLE_IR, nullptr},
        {IOCTL_SERIAL_DISABLE_IR, nullptr},
        // The codes that need no open channel.
        {IOCTL_SERIAL_GET_DCB, &CMuxChannel::IoDcb},
        {IOCTL_SERIAL_SET_DCB, &CMuxChannel::IoDcb},
        {IOCTL_SERIAL_GET_TIMEOUTS, &CMuxChannel::IoTimeouts},
        {IOCTL_SERIAL_SET_TIMEOUTS, &CMuxChannel::IoTimeouts},
        {IOCTL_SERIAL_GET_WAIT_MASK, &CMuxChannel::IoGetWaitMask},
        {IOCTL_SERIAL_GET_PROPERTIES, &CMuxChannel::IoProperties},
        // The codes that act on the open channel.
        {IOCTL_SERIAL_SET_DTR, &CMuxChannel::IoLine},
        {IOCTL_SERIAL_CLR_DTR, &CMuxChannel::IoLine},
        {IOCTL_SERIAL_SET_RTS, &CMuxChannel::IoLine},
        {IOCTL_SERIAL_CLR_RTS, &CMuxChannel::IoLine},
        {IOCTL_SERIAL_SET_WAIT_MASK, &CMuxChannel::IoSetWaitMask},
        {IOCTL_SERIAL_WAIT_ON_MASK, &CMuxChannel::IoWaitOnMask},
        {IOCTL_SERIAL_GET_COMMSTATUS, &CMuxChannel::IoCommStatus},
        {IOCTL_SERIAL_GET_MODEMSTATUS, &CMuxChannel::IoModemStatus},
        {IOCTL_SERIAL_PURGE, &CMuxChannel::IoPurge},
    };
    for (const Row& row : kRows) {
        if (row.code != code) continue;
        if (row.step == nullptr) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
        }
        return (this->*row.step)(code, IoArgs{in, inSize, out, outSize, returned});
    }
    return Invalid();
}

BOOL CMuxChannel::IoDcb(DWORD code, const IoArgs& a) {
    if (code == IOCTL_SERIAL_SET_DCB) {
        DCB d{};
        if (!Take(a.in, a.inSize, &d)) return Invalid();
        return SetDcb(d);
    }
    EnterCriticalSection(&dcbLock);
    // Copied under the lock so that a concurrent SetDcb cannot leave a half-changed structure; the
    // caller's buffer is written after the lock is released.
    const DCB copy = dcb;
    LeaveCriticalSection(&dcbLock);
    return Give(a.out, a.outSize, a.returned, copy) ? TRUE : Invalid();
}

BOOL CMuxChannel::IoTimeouts(DWORD code, const IoArgs& a) {
    if (code == IOCTL_SERIAL_SET_TIMEOUTS) {
        COMMTIMEOUTS t{};
        if (!Take(a.in, a.inSize, &t)) return Invalid();
        // The timeouts are guarded by the port lock, not the DCB lock, so other users of the field
        // must take the same one.
        EnterCriticalSection(&portLock);
        timeouts = t;
        LeaveCriticalSection(&portLock);
        return TRUE;
    }
    EnterCriticalSection(&portLock);
    const COMMTIMEOUTS copy = timeouts;
    LeaveCriticalSection(&portLock);
    return Give(a.out, a.outSize, a.returned, copy) ? TRUE : Invalid();
}

BOOL CMuxChannel::IoGetWaitMask(DWORD, const IoArgs& a) {
    DWORD value = 0;
    if (a.out == nullptr || a.outSize < sizeof value) return Invalid();
    events.GetMask(&value);
    return Give(a.out, a.outSize, a.returned, value) ? TRUE : FALSE;
}

BOOL CMuxChannel::IoProperties(DWORD, const IoArgs& a) {
    if (a.out == nullptr || a.outSize < sizeof(COMMPROP)) return Invalid();
    // Both sizes stay zero when the port is not usable, and the query still succeeds with the
    // fixed properties.
    DWORD rxSize = 0, txSize = 0;
    EnterCriticalSection(&portLock);
    if (Usable()) MuxChannelGetStatus(engine, m_dwDlci, nullptr, nullptr, &rxSize, &txSize);
    LeaveCriticalSection(&portLock);
    COMMPROP p{};
    p.wPacketLength = kNoPacket;
    p.wPacketVersion = kNoPacket;
    p.dwServiceMask = SP_SERIALCOMM;
    p.dwMaxTxQueue = p.dwCurrentTxQueue = txSize;
    p.dwMaxRxQueue = p.dwCurrentRxQueue = rxSize;
    p.dwMaxBaud = p.dwSettableBaud = BAUD_USER;
    p.dwProvSubType = PST_RS232;
    p.dwProvCapabilities = PCF_DTRDSR | PCF_RTSCTS | PCF_RLSD | PCF_TOTALTIMEOUTS | PCF_INTTIMEOUTS;
    p.dwSettableParams = SP_HANDSHAKING | SP_RLSD;
    // The only format offered is eight data bits, one stop bit and no parity.
    p.wSettableData = DATABITS_8;
    p.wSettableStopParity = STOPBITS_10 | PARITY_NONE;
    return Give(a.out, a.outSize, a.returned, p) ? TRUE : FALSE;
}

BOOL CMuxChannel::IoLine(DWORD code, const IoArgs&) {
    const bool dtr = code == IOCTL_SERIAL_SET_DTR || code == IOCTL_SERIAL_CLR_DTR;
    // Held across the check and SetLine, so the engine pointer tested by Usable() is the one used.
    // For IOCTL_SERIAL_CLR_RTS, dtr is false, the RTS control field is read and SetLine gets the
    // RTS bit with on false.
    EnterCriticalSection(&portLock);
    BOOL ok = FALSE;
    if (Usable()) {
        EnterCriticalSection(&dcbLock);
        const DWORD control = dtr ? dcb.fDtrControl : dcb.fRtsControl;
        LeaveCriticalSection(&dcbLock);
        ok = SetLine(dtr ? MUX_SIG_DTR : MUX_SIG_RTS, code == IOCTL_SERIAL_SET_DTR || code == IOCTL_SERIAL_SET_RTS,
                     control);
    }
    LeaveCriticalSection(&portLock);
    return ok;
}

BOOL CMuxChannel::IoSetWaitMask(DWORD, const IoArgs& a) {
    DWORD value = 0;
    if (!Take(a.in, a.inSize, &value)) return Invalid();
    if (!UsableNow()) {
        // An unusable port also loses its event mask, whereas a malformed input returns earlier
        // and leaves the mask as it was.
        events.SetMask(0);
        return FALSE;
    }
    return events.SetMask(value);
}

BOOL CMuxChannel::IoWaitOnMask(DWORD, const IoArgs& a) {
    DWORD value = 0;
    // The buffer is checked before the wait, so a bad call fails at once instead of blocking
    // first.
    if (a.out == nullptr || a.outSize < sizeof value) return Invalid();
    // The wait blocks outside the port lock: closing the port ends it.
    if (!UsableNow() || !events.Wait(&value)) return FALSE;
    return Give(a.out, a.outSize, a.returned, value) ? TRUE : FALSE;
}

BOOL CMuxChannel::IoCommStatus(DWORD, const IoArgs& a) {
    if (a.out == nullptr || a.outSize < sizeof(SERIAL_DEV_STATUS)) return Invalid();
    // Zeroed, and only the two queue counts are filled in; the error and hold fields are reported
    // as zero.
    SERIAL_DEV_STATUS status{};
    DWORD rxFill = 0, txFill = 0;
    EnterCriticalSection(&portLock);
    const bool ok =
        Usable() && MuxChannelGetStatus(engine, m_dwDlci, &rxFill, &txFill, nullptr, nullptr) == MUX_OK;
    LeaveCriticalSection(&portLock);
    if (!ok) return FALSE;
    status.ComStat.cbInQue = rxFill;
    status.ComStat.cbOutQue = txFill;
    return Give(a.out, a.outSize, a.returned, status) ? TRUE : FALSE;
}

BOOL CMuxChannel::IoModemStatus(DWORD, const IoArgs& a) {
    if (a.out == nullptr || a.outSize < sizeof(DWORD)) return Invalid();
    if (!UsableNow()) return FALSE;
    EnterCriticalSection(&signalLock);
    const DWORD word = signals;
    LeaveCriticalSection(&signalLock);
    DWORD status = 0;
    // The same pairing of signals as the events in OnSignals, but as current levels: a set bit
    // means the line is on now.
    if (word & MUX_SIG_PEER_RTR) status |= MS_CTS_ON;
    if (word & MUX_SIG_PEER_RTC) status |= MS_DSR_ON;
    if (word & MUX_SIG_PEER_IC) status |= MS_RING_ON;
    if (word & MUX_SIG_PEER_DV) status |= MS_RLSD_ON;
    return Give(a.out, a.outSize, a.returned, status) ? TRUE : FALSE;
}

BOOL CMuxChannel::IoPurge(DWORD, const IoArgs& a) {
    DWORD value = 0;
    if (!Take(a.in, a.inSize, &value)) return Invalid();
    // Abort and clear are treated alike in each direction. PURGE_TXCLEAR | PURGE_RXCLEAR is 4 | 8
    // = 12, which sets both flags and makes two engine calls; a value with none of the four bits
    // makes no call and returns TRUE on a usable port.
    const bool rx = (value & (PURGE_RXABORT | PURGE_RXCLEAR)) != 0;
    const bool tx = (value & (PURGE_TXABORT | PURGE_TXCLEAR)) != 0;
    EnterCriticalSection(&portLock);
    BOOL result = TRUE;
    if (!Usable()) {
        result = FALSE;
    } else {
        if (rx) result = MuxChannelPurge(engine, m_dwDlci, TRUE, FALSE) == MUX_OK;
        if (tx) result = MuxChannelPurge(engine, m_dwDlci, FALSE, TRUE) == MUX_OK;
    }
    LeaveCriticalSection(&portLock);
    return result;
}
