// The comm API over any serial stream driver's handle ("COM2:", "VCA1:"):
// each call is the driver's serial control code, nothing more.
#include <serial.h>

namespace {

// Turns each comm call into one DeviceIoControl request on the handle, with no overlapped
// structure. Get and Set check the caller's pointer, take the buffer size from its type and go
// through here; EscapeCommFunction comes here directly, as its requests carry no data. Nothing is
// kept between calls, and the result of the request is returned as it came.
BOOL Control(HANDLE file, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize) {
    DWORD returned = 0;
    return DeviceIoControl(file, code, const_cast<void*>(in), inSize, out, outSize, &returned, nullptr);
}

template <typename T>
BOOL Get(HANDLE file, DWORD code, T* out) {
    // Checked here because Control accepts null buffers, for codes without data, and would pass
    // this one on with the size of T.
    if (out == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The size comes from T, so the pointer's type must be the structure the control code expects;
    // another type would compile and send the wrong size.
    return Control(file, code, nullptr, 0, out, sizeof(T));
}

template <typename T>
BOOL Set(HANDLE file, DWORD code, const T* in) {
    if (in == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return Control(file, code, in, sizeof(T), nullptr, 0);
}

}  // namespace

BOOL GetCommState(HANDLE file, LPDCB dcb) { return Get(file, IOCTL_SERIAL_GET_DCB, dcb); }
BOOL SetCommState(HANDLE file, LPDCB dcb) { return Set(file, IOCTL_SERIAL_SET_DCB, dcb); }
BOOL GetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts) { return Get(file, IOCTL_SERIAL_GET_TIMEOUTS, timeouts); }
BOOL SetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts) { return Set(file, IOCTL_SERIAL_SET_TIMEOUTS, timeouts); }

BOOL SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) {
    // The driver takes both queue sizes in one request, so they are packed together, input first.
    const SERIAL_QUEUE_SIZES sizes{inQueue, outQueue};
    return Set(file, IOCTL_SERIAL_SET_QUEUE_SIZE, &sizes);
}

BOOL PurgeComm(HANDLE file, DWORD flags) { return Set(file, IOCTL_SERIAL_PURGE, &flags); }

BOOL ClearCommError(HANDLE file, LPDWORD errors, LPCOMSTAT stat) {
    // Read into a local so that either output may be null, and so that a failed request leaves
    // both of the caller's untouched.
    SERIAL_DEV_STATUS status{};
    if (!Get(file, IOCTL_SERIAL_GET_COMMSTATUS, &status)) return FALSE;
    if (errors != nullptr) *errors = status.Errors;
    if (stat != nullptr) *stat = status.ComStat;
    return TRUE;
}

BOOL EscapeCommFunction(HANDLE file, DWORD function) {
    DWORD code = 0;
    switch (function) {
        case SETXOFF: code = IOCTL_SERIAL_SET_XOFF; break;
        case SETXON: code = IOCTL_SERIAL_SET_XON; break;
        case SETRTS: code = IOCTL_SERIAL_SET_RTS; break;
        case CLRRTS: code = IOCTL_SERIAL_CLR_RTS; break;
        case SETDTR: code = IOCTL_SERIAL_SET_DTR; break;
        case CLRDTR: code = IOCTL_SERIAL_CLR_DTR; break;
        case SETBREAK: code = IOCTL_SERIAL_SET_BREAK_ON; break;
        case CLRBREAK: code = IOCTL_SERIAL_SET_BREAK_OFF; break;
        case SETIR: code = IOCTL_SERIAL_ENABLE_IR; break;
        case CLRIR: code = IOCTL_SERIAL_DISABLE_IR; break;
        // An unknown function fails before the driver is reached, so the initial code of 0 is
        // never sent.
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
    }
    return Control(file, code, nullptr, 0, nullptr, 0);
}

BOOL GetCommModemStatus(HANDLE file, LPDWORD status) { return Get(file, IOCTL_SERIAL_GET_MODEMSTATUS, status); }
BOOL GetCommProperties(HANDLE file, LPCOMMPROP properties) {
    return Get(file, IOCTL_SERIAL_GET_PROPERTIES, properties);
}
BOOL SetCommMask(HANDLE file, DWORD mask) { return Set(file, IOCTL_SERIAL_SET_WAIT_MASK, &mask); }
BOOL GetCommMask(HANDLE file, LPDWORD mask) { return Get(file, IOCTL_SERIAL_GET_WAIT_MASK, mask); }
// Only the blocking form: no driver here completes an overlapped wait.
BOOL WaitCommEvent(HANDLE file, LPDWORD mask, LPOVERLAPPED) { return Get(file, IOCTL_SERIAL_WAIT_ON_MASK, mask); }
