// The virtual COM port's serial control codes and its modem lines: the DCB's
// DTR and RTS controls, the module's signals as EV_ and MS_ bits.
#include <string.h>

#include "virtual_port.h"

namespace {

template <typename T>
bool Take(const PBYTE in, DWORD inSize, T* value) {
    if (in == nullptr || inSize < sizeof(T)) return false;
    memcpy(value, in, sizeof(T));
    return true;
}

template <typename T>
bool Give(PBYTE out, DWORD outSize, PDWORD returned, const T& value) {
    if (out == nullptr || outSize < sizeof(T)) return false;
    memcpy(out, &value, sizeof(T));
    *returned = sizeof(T);
    return true;
}

// A line under a DCB control field: disable clears, enable sets, handshake
// sets unless receive flow control is on; any other value leaves it.
DWORD ApplyControl(DWORD word, DWORD bit, DWORD control, bool flowControl) {
    switch (control) {
        case DTR_CONTROL_DISABLE: return word & ~bit;
        case DTR_CONTROL_ENABLE: return word | bit;
        case DTR_CONTROL_HANDSHAKE: return flowControl ? word & ~bit : word | bit;
        default: return word;
    }
}

}  // namespace

BOOL CMuxChannel::SendLines(DWORD word) {
    EnterCriticalSection(&portLock);
    const BOOL ok = Usable() ? MuxSetV24Signals(engine, m_dwDlci, word) == MUX_OK : TRUE;
    LeaveCriticalSection(&portLock);
    return ok;
}

BOOL CMuxChannel::SetDcb(const DCB& value) {
    EnterCriticalSection(&dcbLock);
    EnterCriticalSection(&signalLock);
    dcb = value;
    const bool flow = (signals & MUX_SIG_LOCAL_FC) != 0;
    const DWORD old = signals;
    signals = ApplyControl(signals, MUX_SIG_DTR, dcb.fDtrControl, flow);
    signals = ApplyControl(signals, MUX_SIG_RTS, dcb.fRtsControl, flow);
    const DWORD word = signals;
    LeaveCriticalSection(&signalLock);
    LeaveCriticalSection(&dcbLock);
    if (((old ^ word) & (MUX_SIG_DTR | MUX_SIG_RTS)) == 0) return TRUE;
    return SendLines(word);
}

// SET_DTR and the rest: refused under handshake, which owns the line.
BOOL CMuxChannel::SetLine(DWORD bit, bool on, DWORD control) {
    if (control == DTR_CONTROL_HANDSHAKE) return FALSE;
    EnterCriticalSection(&dcbLock);
    EnterCriticalSection(&signalLock);
    signals = on ? signals | bit : signals & ~bit;
    const DWORD word = signals;
    LeaveCriticalSection(&signalLock);
    LeaveCriticalSection(&dcbLock);
    return MuxSetV24Signals(engine, m_dwDlci, word) == MUX_OK;
}

// The module's signals (engine thread): events for the list, and the
// hardware handshake of DTR and RTS on the DLCI's receive flow control.
void CMuxChannel::OnSignals(MuxEngineContext* e, DWORD word) {
    EnterCriticalSection(&dcbLock);
    EnterCriticalSection(&signalLock);
    const DWORD lines = MUX_SIG_DTR | MUX_SIG_RTS;
    const DWORD old = signals;
    DWORD now = (word & ~lines) | (old & lines);
    const DWORD changed = old ^ now;
    DWORD ev = 0;
    if (changed & MUX_SIG_PEER_RTR) ev |= EV_CTS;
    if (changed & MUX_SIG_PEER_RTC) ev |= EV_DSR;
    if (changed & MUX_SIG_PEER_IC) ev |= EV_RING;
    if (changed & MUX_SIG_PEER_DV) ev |= EV_RLSD;
    if ((now & MUX_SIG_TX_EMPTY) != 0 && (old & MUX_SIG_TX_EMPTY) == 0) ev |= EV_TXEMPTY;
    const bool flow = (now & MUX_SIG_LOCAL_FC) != 0;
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

BOOL CMuxChannel::IoControl(DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize, PDWORD returned) {
    DWORD value = 0;
    switch (code) {
        case IOCTL_SERIAL_SET_BREAK_ON:
        case IOCTL_SERIAL_SET_BREAK_OFF:
        case IOCTL_SERIAL_SET_XOFF:
        case IOCTL_SERIAL_SET_XON:
        case IOCTL_SERIAL_SET_QUEUE_SIZE:
        case IOCTL_SERIAL_IMMEDIATE_CHAR:
        case IOCTL_SERIAL_ENABLE_IR:
        case IOCTL_SERIAL_DISABLE_IR:
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
        case IOCTL_SERIAL_GET_DCB: {
            EnterCriticalSection(&dcbLock);
            const DCB copy = dcb;
            LeaveCriticalSection(&dcbLock);
            if (Give(out, outSize, returned, copy)) return TRUE;
            break;
        }
        case IOCTL_SERIAL_SET_DCB: {
            DCB d{};
            if (!Take(in, inSize, &d)) break;
            return SetDcb(d);
        }
        case IOCTL_SERIAL_GET_TIMEOUTS: {
            EnterCriticalSection(&portLock);
            const COMMTIMEOUTS copy = timeouts;
            LeaveCriticalSection(&portLock);
            if (Give(out, outSize, returned, copy)) return TRUE;
            break;
        }
        case IOCTL_SERIAL_SET_TIMEOUTS: {
            COMMTIMEOUTS t{};
            if (!Take(in, inSize, &t)) break;
            EnterCriticalSection(&portLock);
            timeouts = t;
            LeaveCriticalSection(&portLock);
            return TRUE;
        }
        case IOCTL_SERIAL_GET_WAIT_MASK:
            if (out == nullptr || outSize < 4) break;
            events.GetMask(&value);
            return Give(out, outSize, returned, value) ? TRUE : FALSE;
        case IOCTL_SERIAL_GET_PROPERTIES: {
            if (out == nullptr || outSize < sizeof(COMMPROP)) break;
            DWORD rxSize = 0, txSize = 0;
            EnterCriticalSection(&portLock);
            if (Usable()) MuxChannelGetStatus(engine, m_dwDlci, nullptr, nullptr, &rxSize, &txSize);
            LeaveCriticalSection(&portLock);
            COMMPROP p{};
            p.wPacketLength = 0xFFFF;
            p.wPacketVersion = 0xFFFF;
            p.dwServiceMask = SP_SERIALCOMM;
            p.dwMaxTxQueue = p.dwCurrentTxQueue = txSize;
            p.dwMaxRxQueue = p.dwCurrentRxQueue = rxSize;
            p.dwMaxBaud = p.dwSettableBaud = BAUD_USER;
            p.dwProvSubType = PST_RS232;
            p.dwProvCapabilities = PCF_DTRDSR | PCF_RTSCTS | PCF_RLSD | PCF_TOTALTIMEOUTS | PCF_INTTIMEOUTS;
            p.dwSettableParams = SP_HANDSHAKING | SP_RLSD;
            p.wSettableData = DATABITS_8;
            p.wSettableStopParity = STOPBITS_10 | PARITY_NONE;
            return Give(out, outSize, returned, p) ? TRUE : FALSE;
        }
        default:
            break;
    }
    // The codes that act on the open channel.
    switch (code) {
        case IOCTL_SERIAL_SET_DTR:
        case IOCTL_SERIAL_CLR_DTR:
        case IOCTL_SERIAL_SET_RTS:
        case IOCTL_SERIAL_CLR_RTS: {
            const bool dtr = code == IOCTL_SERIAL_SET_DTR || code == IOCTL_SERIAL_CLR_DTR;
            EnterCriticalSection(&portLock);
            BOOL ok = FALSE;
            if (Usable()) {
                EnterCriticalSection(&dcbLock);
                const DWORD control = dtr ? dcb.fDtrControl : dcb.fRtsControl;
                LeaveCriticalSection(&dcbLock);
                ok = SetLine(dtr ? MUX_SIG_DTR : MUX_SIG_RTS,
                             code == IOCTL_SERIAL_SET_DTR || code == IOCTL_SERIAL_SET_RTS, control);
            }
            LeaveCriticalSection(&portLock);
            return ok;
        }
        case IOCTL_SERIAL_SET_WAIT_MASK: {
            if (!Take(in, inSize, &value)) break;
            EnterCriticalSection(&portLock);
            const bool usable = Usable();
            LeaveCriticalSection(&portLock);
            if (!usable) {
                events.SetMask(0);
                return FALSE;
            }
            return events.SetMask(value);
        }
        case IOCTL_SERIAL_WAIT_ON_MASK: {
            if (out == nullptr || outSize < 4) break;
            EnterCriticalSection(&portLock);
            const bool usable = Usable();
            LeaveCriticalSection(&portLock);
            // The wait blocks outside the port lock: closing the port ends it.
            if (!usable || !events.Wait(&value)) return FALSE;
            return Give(out, outSize, returned, value) ? TRUE : FALSE;
        }
        case IOCTL_SERIAL_GET_COMMSTATUS: {
            if (out == nullptr || outSize < sizeof(SERIAL_DEV_STATUS)) break;
            SERIAL_DEV_STATUS status{};
            DWORD rxFill = 0, txFill = 0;
            EnterCriticalSection(&portLock);
            const bool ok = Usable() && MuxChannelGetStatus(engine, m_dwDlci, &rxFill, &txFill, nullptr, nullptr) ==
                                            MUX_OK;
            LeaveCriticalSection(&portLock);
            if (!ok) return FALSE;
            status.ComStat.cbInQue = rxFill;
            status.ComStat.cbOutQue = txFill;
            return Give(out, outSize, returned, status) ? TRUE : FALSE;
        }
        case IOCTL_SERIAL_GET_MODEMSTATUS: {
            if (out == nullptr || outSize < 4) break;
            EnterCriticalSection(&portLock);
            const bool usable = Usable();
            LeaveCriticalSection(&portLock);
            if (!usable) return FALSE;
            EnterCriticalSection(&signalLock);
            const DWORD word = signals;
            LeaveCriticalSection(&signalLock);
            DWORD status = 0;
            if (word & MUX_SIG_PEER_RTR) status |= MS_CTS_ON;
            if (word & MUX_SIG_PEER_RTC) status |= MS_DSR_ON;
            if (word & MUX_SIG_PEER_IC) status |= MS_RING_ON;
            if (word & MUX_SIG_PEER_DV) status |= MS_RLSD_ON;
            return Give(out, outSize, returned, status) ? TRUE : FALSE;
        }
        case IOCTL_SERIAL_PURGE: {
            if (!Take(in, inSize, &value)) break;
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
        default:
            break;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}
