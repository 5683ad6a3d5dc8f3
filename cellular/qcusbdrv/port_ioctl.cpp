// A port's serial control codes.
#include <cstring>

#include "qc_driver.h"

namespace {

constexpr DWORD kMaxQueue = 65536;  // no caller sizes an allocation beyond this
constexpr DWORD kMinQueue = 2048;

constexpr BYTE kDtrHandshake = 2;
constexpr BYTE kRtsHandshake = 2;

static_assert(sizeof(DCB) == 28);

DWORD QueueSize(DWORD asked) { return asked > kMinQueue ? (asked & ~3u) : kMinQueue; }

}  // namespace

BOOL UsbSerialPort::IoControl(DWORD code, const BYTE* in, DWORD inSize, BYTE* out, DWORD outSize,
                              DWORD* returned) {
    if (returned == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *returned = 0;
    switch (code) {
        case IOCTL_SERIAL_SET_XOFF: case IOCTL_SERIAL_SET_XON: case IOCTL_SERIAL_IMMEDIATE_CHAR: case IOCTL_SERIAL_ENABLE_IR: case IOCTL_SERIAL_DISABLE_IR:
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
        case IOCTL_SERIAL_SET_BREAK_ON: case IOCTL_SERIAL_SET_BREAK_OFF: case IOCTL_SERIAL_SET_DTR: case IOCTL_SERIAL_CLR_DTR: case IOCTL_SERIAL_SET_RTS: case IOCTL_SERIAL_CLR_RTS:
        case IOCTL_SERIAL_GET_COMMSTATUS: case IOCTL_SERIAL_GET_MODEMSTATUS: case IOCTL_SERIAL_GET_PROPERTIES: case IOCTL_SERIAL_SET_TIMEOUTS: case IOCTL_SERIAL_GET_TIMEOUTS:
        case IOCTL_SERIAL_PURGE: case IOCTL_SERIAL_SET_QUEUE_SIZE: case IOCTL_SERIAL_GET_DCB: case IOCTL_SERIAL_SET_DCB:
        case IOCTL_SERIAL_GET_WAIT_MASK: case IOCTL_SERIAL_SET_WAIT_MASK: case IOCTL_SERIAL_WAIT_ON_MASK:
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
    }
    if (FailUnusable()) return FALSE;

    auto needIn = [&](DWORD size) {
        if (in != nullptr && inSize >= size) return true;
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    };
    auto needOut = [&](DWORD size) {
        if (out != nullptr && outSize >= size) return true;
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    };

    switch (code) {
        case IOCTL_SERIAL_SET_BREAK_ON:
        case IOCTL_SERIAL_SET_BREAK_OFF:
            if (type_ != kPortVdu || (acmCapabilities_ & 0x04) == 0) {
                SetLastError(ERROR_NOT_SUPPORTED);
                return FALSE;
            }
            return classPipe_->Request(0x21, 0x23, code == IOCTL_SERIAL_SET_BREAK_ON ? 0xFFFF : 0, interfaceNumber_, nullptr, 0,
                                       kRequestWaitMs) >= 0;
        case IOCTL_SERIAL_SET_DTR:
        case IOCTL_SERIAL_CLR_DTR: {
            if (type_ != kPortVdu || dcb_.fDtrControl == kDtrHandshake) return FALSE;
            const bool want = code == IOCTL_SERIAL_SET_DTR;
            if (want == dtr_) return TRUE;
            dtr_ = want;
            return SendLineState();
        }
        case IOCTL_SERIAL_SET_RTS:
        case IOCTL_SERIAL_CLR_RTS: {
            if (type_ != kPortVdu || dcb_.fRtsControl == kRtsHandshake) return FALSE;
            const bool want = code == IOCTL_SERIAL_SET_RTS;
            if (want == rts_) return TRUE;
            rts_ = want;
            return SendLineState();
        }
        case IOCTL_SERIAL_GET_WAIT_MASK: {
            if (!needOut(4)) return FALSE;
            DWORD mask = 0;
            if (!commEvents_.GetMask(&mask)) return FALSE;
            std::memcpy(out, &mask, 4);
            *returned = 4;
            return TRUE;
        }
        case IOCTL_SERIAL_SET_WAIT_MASK: {
            if (!needIn(4)) return FALSE;
            DWORD mask;
            std::memcpy(&mask, in, 4);
            if (!commEvents_.SetMask(mask)) return FALSE;
            if (mask == 0) SetEvent(rxData_);
            return TRUE;
        }
        case IOCTL_SERIAL_WAIT_ON_MASK: {
            if (!needOut(4)) return FALSE;
            DWORD events = 0;
            if (!commEvents_.Wait(&events)) return FALSE;
            std::memcpy(out, &events, 4);
            return TRUE;  // bytes returned stays 0
        }
        case IOCTL_SERIAL_GET_COMMSTATUS: {
            if (!needOut(16)) return FALSE;
            const DWORD status[3] = {0, rx_.Count(), tx_.Count()};
            std::memcpy(out + 4, status, sizeof status);  // the error word is left as it is
            *returned = 16;
            return TRUE;
        }
        case IOCTL_SERIAL_GET_MODEMSTATUS: {
            if (!needOut(4)) return FALSE;
            EnterCriticalSection(&lock_);
            const bool seen = stateSeen_;
            const DWORD status = (ring_ ? 0x40u : 0) | (cts_ ? 0x10u : 0) | (dsr_ ? 0x20u : 0) | (dcd_ ? 0x80u : 0);
            LeaveCriticalSection(&lock_);
            if (!seen) {
                SetLastError(ERROR_NOT_READY);
                return FALSE;
            }
            std::memcpy(out, &status, 4);
            *returned = 4;
            return TRUE;
        }
        case IOCTL_SERIAL_GET_PROPERTIES: {
            if (!needOut(sizeof(COMMPROP))) return FALSE;
            COMMPROP p{};
            p.wPacketLength = 0xFFFF;
            p.wPacketVersion = 0xFFFF;
            p.dwServiceMask = 1;
            p.dwMaxTxQueue = tx_.Size();
            p.dwMaxRxQueue = rx_.Size();
            p.dwMaxBaud = 0x10000000;
            p.dwProvSubType = 1;
            p.dwProvCapabilities = 0xC7;
            p.dwSettableParams = 0x50;
            p.dwSettableBaud = 0x10000000;
            p.wSettableData = 0x000F;
            p.wSettableStopParity = 0x1F07;
            p.dwCurrentTxQueue = tx_.Count();
            p.dwCurrentRxQueue = rx_.Count();
            std::memcpy(out, &p, sizeof p);
            *returned = sizeof p;
            return TRUE;
        }
        case IOCTL_SERIAL_SET_TIMEOUTS:
            if (!needIn(sizeof(COMMTIMEOUTS))) return FALSE;
            std::memcpy(&timeouts_, in, sizeof timeouts_);
            return TRUE;
        case IOCTL_SERIAL_GET_TIMEOUTS:
            if (!needOut(sizeof(COMMTIMEOUTS))) return FALSE;
            std::memcpy(out, &timeouts_, sizeof timeouts_);
            *returned = sizeof timeouts_;
            return TRUE;
        case IOCTL_SERIAL_PURGE: {
            if (!needIn(4)) return FALSE;
            DWORD flags;
            std::memcpy(&flags, in, 4);
            BOOL ok = TRUE;
            if (type_ == kPortQcc) {
                // No rings here: clearing them has nothing to do.
                if ((flags & 0x3) != 0) ok = classPipe_->Cancel();
                return ok;
            }
            if (flags & 0x8) rx_.Clear();
            if (flags & 0x4) tx_.Clear();
            if ((flags & 0x2) && !bulkIn_.Cancel()) ok = FALSE;
            if ((flags & 0x1) && !bulkOut_.Cancel()) ok = FALSE;
            return ok;
        }
        case IOCTL_SERIAL_SET_QUEUE_SIZE: {
            if (!needIn(8)) return FALSE;
            DWORD sizes[2];
            std::memcpy(sizes, in, sizeof sizes);
            if (type_ == kPortQcc) return FALSE;
            if (sizes[0] > kMaxQueue || sizes[1] > kMaxQueue) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            return rx_.Resize(QueueSize(sizes[0])) && tx_.Resize(QueueSize(sizes[1]));
        }
        case IOCTL_SERIAL_GET_DCB:
            if (!needOut(sizeof(DCB))) return FALSE;
            std::memcpy(out, &dcb_, sizeof dcb_);
            *returned = sizeof dcb_;
            return TRUE;
        case IOCTL_SERIAL_SET_DCB:
            if (!needIn(sizeof(DCB))) return FALSE;
            std::memcpy(&dcb_, in, sizeof dcb_);
            return TRUE;
    }
    return FALSE;
}
