// A port's serial control codes: a table of the codes, a step for each group.
#include <cstddef>
#include <cstring>

#include "cdc_acm_regs.h"
#include "qc_driver.h"

namespace {

constexpr DWORD kMaxQueue = 65536;  // no caller sizes an allocation beyond this
// Smaller wishes, 0 included, are raised to this.
constexpr DWORD kMinQueue = 2048;

constexpr BYTE kDtrHandshake = DTR_CONTROL_HANDSHAKE;
constexpr BYTE kRtsHandshake = RTS_CONTROL_HANDSHAKE;

constexpr WORD kNoPacket = 0xFFFF;  // no packet length or version given

// IoDcb copies the structure octet for octet to and from callers, so its size is part of the
// interface.
static_assert(sizeof(DCB) == 28);

// Clearing the low two bits rounds down to a multiple of 4: 5001 gives 5000, while 100 gives 2048.
DWORD QueueSize(DWORD asked) { return asked > kMinQueue ? (asked & ~3u) : kMinQueue; }

}  // namespace

// Tests pointer and size together, so a step may copy right after it; a buffer larger than needed
// is accepted.
bool UsbSerialPort::IoArgs::NeedIn(DWORD size) const {
    if (in != nullptr && inSize >= size) return true;
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
}

bool UsbSerialPort::IoArgs::NeedOut(DWORD size) const {
    if (out != nullptr && outSize >= size) return true;
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
}

// Finds the code in the table and runs its step. The returned count is zeroed first, so a step
// that fails or has no output need not touch it.
BOOL UsbSerialPort::IoControl(DWORD code, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize,
                              DWORD* returned) {
    if (returned == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *returned = 0;
    // One step may serve several codes, which is why it is given the code again and branches on
    // it.
    struct Row {
        DWORD code;
        BOOL (UsbSerialPort::*step)(DWORD code, const IoArgs& a);  // null: not supported
    };
    // A new code needs a row here. A null step answers ERROR_NOT_SUPPORTED, while a code without a
    // row ends in ERROR_INVALID_PARAMETER.
    static const Row kRows[] = {
        {IOCTL_SERIAL_SET_XOFF, nullptr},
        {IOCTL_SERIAL_SET_XON, nullptr},
        {IOCTL_SERIAL_IMMEDIATE_CHAR, nullptr},
        {IOCTL_SERIAL_ENABLE_IR, nullptr},
        {IOCTL_SERIAL_DISABLE_IR, nullptr},
        {IOCTL_SERIAL_SET_BREAK_ON, &UsbSerialPort::IoBreak},
        {IOCTL_SERIAL_SET_BREAK_OFF, &UsbSerialPort::IoBreak},
        {IOCTL_SERIAL_SET_DTR, &UsbSerialPort::IoLine},
        {IOCTL_SERIAL_CLR_DTR, &UsbSerialPort::IoLine},
        {IOCTL_SERIAL_SET_RTS, &UsbSerialPort::IoLine},
        {IOCTL_SERIAL_CLR_RTS, &UsbSerialPort::IoLine},
        {IOCTL_SERIAL_GET_COMMSTATUS, &UsbSerialPort::IoCommStatus},
        {IOCTL_SERIAL_GET_MODEMSTATUS, &UsbSerialPort::IoModemStatus},
        {IOCTL_SERIAL_GET_PROPERTIES, &UsbSerialPort::IoProperties},
        {IOCTL_SERIAL_SET_TIMEOUTS, &UsbSerialPort::IoTimeouts},
        {IOCTL_SERIAL_GET_TIMEOUTS, &UsbSerialPort::IoTimeouts},
        {IOCTL_SERIAL_PURGE, &UsbSerialPort::IoPurge},
        {IOCTL_SERIAL_SET_QUEUE_SIZE, &UsbSerialPort::IoQueueSize},
        {IOCTL_SERIAL_GET_DCB, &UsbSerialPort::IoDcb},
        {IOCTL_SERIAL_SET_DCB, &UsbSerialPort::IoDcb},
        {IOCTL_SERIAL_GET_WAIT_MASK, &UsbSerialPort::IoWaitMask},
        {IOCTL_SERIAL_SET_WAIT_MASK, &UsbSerialPort::IoWaitMask},
        {IOCTL_SERIAL_WAIT_ON_MASK, &UsbSerialPort::IoWaitMask},
    };
    for (const Row& row : kRows) {
        if (row.code != code) continue;
        if (row.step == nullptr) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
        }
        // Checked once here for every step, and after the null test, so an unsupported code gets
        // the same answer whatever the port's state.
        if (FailUnusable()) return FALSE;
        return (this->*row.step)(code, IoArgs{in, inSize, out, outSize, returned});
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

// A break needs a VDU port whose interface announces the ability in its ACM capabilities.
BOOL UsbSerialPort::IoBreak(DWORD code, const IoArgs&) {
    if (type_ != kPortVdu || (acmCapabilities_ & cdc::kAcmSendBreak) == 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    const WORD value = code == IOCTL_SERIAL_SET_BREAK_ON ? cdc::kBreakUntilCleared : cdc::kBreakOff;
    // The request has no data stage, so 0 octets moved is success and only a negative result is a
    // failure.
    return classPipe_->Request(cdc::kRequestToInterface, cdc::kSendBreak, value, interfaceNumber_, nullptr, 0,
                               kRequestWaitMs) >= 0;
}

// Serves four codes with two flags: IOCTL_SERIAL_CLR_RTS gives dtr false and want false, so rts_
// is the line cleared.
BOOL UsbSerialPort::IoLine(DWORD code, const IoArgs&) {
    const bool dtr = code == IOCTL_SERIAL_SET_DTR || code == IOCTL_SERIAL_CLR_DTR;
    // A line under handshake control in the DCB is not the caller's to set; only the line
    // addressed is tested.
    if (type_ != kPortVdu || (dtr ? dcb_.fDtrControl == kDtrHandshake : dcb_.fRtsControl == kRtsHandshake))
        return FALSE;
    const bool want = code == IOCTL_SERIAL_SET_DTR || code == IOCTL_SERIAL_SET_RTS;
    bool& line = dtr ? dtr_ : rts_;
    // No request goes to the device when the line already has the wanted level.
    if (want == line) return TRUE;
    // Stored before the call, because SendLineState takes no argument and has only the members to
    // go by.
    line = want;
    return SendLineState();
}

BOOL UsbSerialPort::IoWaitMask(DWORD code, const IoArgs& a) {
    DWORD mask = 0;
    if (code == IOCTL_SERIAL_SET_WAIT_MASK) {
        if (!a.NeedIn(sizeof mask)) return FALSE;
        // Copied rather than cast, since the caller's byte buffer need not be aligned for a DWORD.
        std::memcpy(&mask, a.in, sizeof mask);
        if (!commEvents_.SetMask(mask)) return FALSE;
        // A zero mask also wakes a Read waiting on rxData_, which looks at the ring once more and
        // then waits for its remaining time.
        if (mask == 0) SetEvent(rxData_);
        return TRUE;
    }
    // Both remaining codes hand out a mask, so the buffer is checked before Wait is entered.
    if (!a.NeedOut(sizeof mask)) return FALSE;
    if (code == IOCTL_SERIAL_GET_WAIT_MASK) {
        if (!commEvents_.GetMask(&mask)) return FALSE;
        std::memcpy(a.out, &mask, sizeof mask);
        *a.returned = sizeof mask;
        return TRUE;
    }
    if (!commEvents_.Wait(&mask)) return FALSE;
    std::memcpy(a.out, &mask, sizeof mask);
    return TRUE;  // bytes returned stays 0
}

BOOL UsbSerialPort::IoCommStatus(DWORD, const IoArgs& a) {
    if (!a.NeedOut(sizeof(SERIAL_DEV_STATUS))) return FALSE;
    COMSTAT stat;
    std::memset(&stat, 0, sizeof stat);  // no hold bits
    // On a QCN port these count the octets of queued pointers, not payload.
    stat.cbInQue = rx_.Count();
    stat.cbOutQue = tx_.Count();
    std::memcpy(a.out + offsetof(SERIAL_DEV_STATUS, ComStat), &stat, sizeof stat);  // the error word is left as it is
    *a.returned = sizeof(SERIAL_DEV_STATUS);
    return TRUE;
}

BOOL UsbSerialPort::IoModemStatus(DWORD, const IoArgs& a) {
    if (!a.NeedOut(sizeof(DWORD))) return FALSE;
    // The lock makes the four flags one snapshot, so a state change cannot be seen half done.
    EnterCriticalSection(&lock_);
    const bool seen = stateSeen_;
    // With cts_ and dsr_ set the result is 0x10 | 0x20 = 0x30.
    const DWORD status = (ring_ ? MS_RING_ON : 0) | (cts_ ? MS_CTS_ON : 0) | (dsr_ ? MS_DSR_ON : 0) |
                         (dcd_ ? MS_RLSD_ON : 0);
    LeaveCriticalSection(&lock_);
    // Until a state has been seen the flags hold only their defaults, such as cts_ being true, so
    // they are not reported.
    if (!seen) {
        SetLastError(ERROR_NOT_READY);
        return FALSE;
    }
    std::memcpy(a.out, &status, sizeof status);
    *a.returned = sizeof status;
    return TRUE;
}

BOOL UsbSerialPort::IoProperties(DWORD, const IoArgs& a) {
    if (!a.NeedOut(sizeof(COMMPROP))) return FALSE;
    // Zeroed as a whole, so the fields not set below reach the caller as 0.
    COMMPROP p{};
    p.wPacketLength = kNoPacket;
    p.wPacketVersion = kNoPacket;
    p.dwServiceMask = SP_SERIALCOMM;
    // The sizes are the rings' present ones and so follow IoQueueSize.
    p.dwMaxTxQueue = tx_.Size();
    p.dwMaxRxQueue = rx_.Size();
    p.dwMaxBaud = BAUD_USER;
    p.dwProvSubType = PST_RS232;
    p.dwProvCapabilities = PCF_DTRDSR | PCF_RTSCTS | PCF_RLSD | PCF_TOTALTIMEOUTS | PCF_INTTIMEOUTS;
    p.dwSettableParams = SP_HANDSHAKING | SP_RLSD;
    p.dwSettableBaud = BAUD_USER;
    p.wSettableData = DATABITS_5 | DATABITS_6 | DATABITS_7 | DATABITS_8;
    p.wSettableStopParity = STOPBITS_10 | STOPBITS_15 | STOPBITS_20 | PARITY_NONE | PARITY_ODD | PARITY_EVEN |
                            PARITY_MARK | PARITY_SPACE;
    p.dwCurrentTxQueue = tx_.Count();
    p.dwCurrentRxQueue = rx_.Count();
    std::memcpy(a.out, &p, sizeof p);
    *a.returned = sizeof p;
    return TRUE;
}

// The values are stored as given; Read, Write and their QCC forms interpret them, and later calls
// use the new set.
BOOL UsbSerialPort::IoTimeouts(DWORD code, const IoArgs& a) {
    if (code == IOCTL_SERIAL_SET_TIMEOUTS) {
        if (!a.NeedIn(sizeof(COMMTIMEOUTS))) return FALSE;
        std::memcpy(&timeouts_, a.in, sizeof timeouts_);
        return TRUE;
    }
    if (!a.NeedOut(sizeof(COMMTIMEOUTS))) return FALSE;
    std::memcpy(a.out, &timeouts_, sizeof timeouts_);
    *a.returned = sizeof timeouts_;
    return TRUE;
}

BOOL UsbSerialPort::IoPurge(DWORD, const IoArgs& a) {
    DWORD flags;
    if (!a.NeedIn(sizeof flags)) return FALSE;
    std::memcpy(&flags, a.in, sizeof flags);
    BOOL ok = TRUE;
    // QCC reads and writes both go through classPipe_, so either abort flag cancels it.
    if (type_ == kPortQcc) {
        // No rings here: clearing them has nothing to do.
        if ((flags & (PURGE_TXABORT | PURGE_RXABORT)) != 0) ok = classPipe_->Cancel();
        return ok;
    }
    if (flags & PURGE_RXCLEAR) rx_.Clear();
    if (flags & PURGE_TXCLEAR) tx_.Clear();
    // Both cancels are tried when asked for, even if the first fails; one failure is enough to
    // make the result FALSE.
    if ((flags & PURGE_RXABORT) && !bulkIn_.Cancel()) ok = FALSE;
    if ((flags & PURGE_TXABORT) && !bulkOut_.Cancel()) ok = FALSE;
    return ok;
}

BOOL UsbSerialPort::IoQueueSize(DWORD, const IoArgs& a) {
    SERIAL_QUEUE_SIZES sizes;
    if (!a.NeedIn(sizeof sizes)) return FALSE;
    std::memcpy(&sizes, a.in, sizeof sizes);
    if (type_ == kPortQcc) return FALSE;
    // Both wishes are checked before either ring is touched, so one that is too large changes
    // nothing.
    if (sizes.InSize > kMaxQueue || sizes.OutSize > kMaxQueue) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Resize refuses a size below what the ring holds. When rx_ refuses, tx_ is not tried; wishes
    // of 0 and 10001 become 2048 and 10000.
    return rx_.Resize(QueueSize(sizes.InSize)) && tx_.Resize(QueueSize(sizes.OutSize));
}

// Setting only stores the block and sends nothing to the device; its DTR and RTS control fields
// decide later what IoLine allows.
BOOL UsbSerialPort::IoDcb(DWORD code, const IoArgs& a) {
    if (code == IOCTL_SERIAL_SET_DCB) {
        if (!a.NeedIn(sizeof(DCB))) return FALSE;
        std::memcpy(&dcb_, a.in, sizeof dcb_);
        return TRUE;
    }
    if (!a.NeedOut(sizeof(DCB))) return FALSE;
    std::memcpy(a.out, &dcb_, sizeof dcb_);
    *a.returned = sizeof dcb_;
    return TRUE;
}
