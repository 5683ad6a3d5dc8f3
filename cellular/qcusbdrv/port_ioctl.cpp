// A port's serial control codes.
#include <cstring>

#include "qc_driver.h"

namespace {

constexpr DWORD kSetBreakOn = 0x1B0004;
constexpr DWORD kSetBreakOff = 0x1B0008;
constexpr DWORD kSetDtr = 0x1B000C;
constexpr DWORD kClrDtr = 0x1B0010;
constexpr DWORD kSetRts = 0x1B0014;
constexpr DWORD kClrRts = 0x1B0018;
constexpr DWORD kSetXoff = 0x1B001C;
constexpr DWORD kSetXon = 0x1B0020;
constexpr DWORD kGetCommStatus = 0x1B0030;
constexpr DWORD kGetModemStatus = 0x1B0034;
constexpr DWORD kGetProperties = 0x1B0038;
constexpr DWORD kSetTimeouts = 0x1B003C;
constexpr DWORD kGetTimeouts = 0x1B0040;
constexpr DWORD kPurge = 0x1B0044;
constexpr DWORD kSetQueueSize = 0x1B0048;
constexpr DWORD kImmediateChar = 0x1B004C;
constexpr DWORD kGetDcb = 0x1B0050;
constexpr DWORD kSetDcb = 0x1B0054;
constexpr DWORD kEnableIr = 0x1B0058;
constexpr DWORD kDisableIr = 0x1B005C;

constexpr DWORD kMaxQueue = 65536;  // no caller sizes an allocation beyond this
constexpr DWORD kMinQueue = 2048;

constexpr BYTE kDtrHandshake = 2;
constexpr BYTE kRtsHandshake = 2;

#pragma pack(push, 1)
struct CommProperties {
    WORD wPacketLength;
    WORD wPacketVersion;
    DWORD dwServiceMask;
    DWORD dwReserved1;
    DWORD dwMaxTxQueue;
    DWORD dwMaxRxQueue;
    DWORD dwMaxBaud;
    DWORD dwProvSubType;
    DWORD dwProvCapabilities;
    DWORD dwSettableParams;
    DWORD dwSettableBaud;
    WORD wSettableData;
    WORD wSettableStopParity;
    DWORD dwCurrentTxQueue;
    DWORD dwCurrentRxQueue;
    DWORD dwProvSpec1;
    DWORD dwProvSpec2;
    WCHAR wcProvChar[1];
    WORD padding;
};
#pragma pack(pop)
static_assert(sizeof(CommProperties) == 64);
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
        case kSetXoff: case kSetXon: case kImmediateChar: case kEnableIr: case kDisableIr:
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
        case kSetBreakOn: case kSetBreakOff: case kSetDtr: case kClrDtr: case kSetRts: case kClrRts:
        case kGetCommStatus: case kGetModemStatus: case kGetProperties: case kSetTimeouts: case kGetTimeouts:
        case kPurge: case kSetQueueSize: case kGetDcb: case kSetDcb:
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
        case kSetBreakOn:
        case kSetBreakOff:
            if (type_ != kPortVdu || (acmCapabilities_ & 0x04) == 0) {
                SetLastError(ERROR_NOT_SUPPORTED);
                return FALSE;
            }
            return classPipe_->Request(0x21, 0x23, code == kSetBreakOn ? 0xFFFF : 0, interfaceNumber_, nullptr, 0,
                                       kRequestWaitMs) >= 0;
        case kSetDtr:
        case kClrDtr: {
            if (type_ != kPortVdu || dcb_.fDtrControl == kDtrHandshake) return FALSE;
            const bool want = code == kSetDtr;
            if (want == dtr_) return TRUE;
            dtr_ = want;
            return SendLineState();
        }
        case kSetRts:
        case kClrRts: {
            if (type_ != kPortVdu || dcb_.fRtsControl == kRtsHandshake) return FALSE;
            const bool want = code == kSetRts;
            if (want == rts_) return TRUE;
            rts_ = want;
            return SendLineState();
        }
        case kGetCommStatus: {
            if (!needOut(16)) return FALSE;
            const DWORD status[3] = {0, rx_.Count(), tx_.Count()};
            std::memcpy(out + 4, status, sizeof status);  // the error word is left as it is
            *returned = 16;
            return TRUE;
        }
        case kGetModemStatus: {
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
        case kGetProperties: {
            if (!needOut(sizeof(CommProperties))) return FALSE;
            CommProperties p{};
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
        case kSetTimeouts:
            if (!needIn(sizeof(COMMTIMEOUTS))) return FALSE;
            std::memcpy(&timeouts_, in, sizeof timeouts_);
            return TRUE;
        case kGetTimeouts:
            if (!needOut(sizeof(COMMTIMEOUTS))) return FALSE;
            std::memcpy(out, &timeouts_, sizeof timeouts_);
            *returned = sizeof timeouts_;
            return TRUE;
        case kPurge: {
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
        case kSetQueueSize: {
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
        case kGetDcb:
            if (!needOut(sizeof(DCB))) return FALSE;
            std::memcpy(out, &dcb_, sizeof dcb_);
            *returned = sizeof dcb_;
            return TRUE;
        case kSetDcb:
            if (!needIn(sizeof(DCB))) return FALSE;
            std::memcpy(&dcb_, in, sizeof dcb_);
            return TRUE;
    }
    return FALSE;
}
