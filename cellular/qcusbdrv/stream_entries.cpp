// The stream entries of the port prefixes QCC, VDU and QCN (and VCU, whose
// Init refuses).
#include <new>

#include "qc_driver.h"
#include "stream_entries.h"

namespace {

constexpr DWORD kFailed = static_cast<DWORD>(-1);

UsbSerialPort* Port(DWORD_PTR handle) { return reinterpret_cast<UsbSerialPort*>(handle); }

// Finds the device behind the key, then builds and binds a port on it, all under portLock; any
// failure yields 0 as the handle.
DWORD_PTR InitPort(DWORD type, LPCWSTR activeKey) {
    QcDriver& g = Driver();
    EnterCriticalSection(&g.portLock);
    QcUsbDevicePart* device = LookupDeviceByClientInfo(activeKey);
    // The memory comes from LocalAlloc and the object is constructed in place, so it must be ended
    // by an explicit destructor call and LocalFree, not by delete.
    void* memory = device != nullptr ? LocalAlloc(LPTR, sizeof(UsbSerialPort)) : nullptr;
    UsbSerialPort* port = memory != nullptr ? new (memory) UsbSerialPort() : nullptr;
    if (port != nullptr && !port->Construct(type, device)) {
        // Destruct is called after a failed Construct too, so it has to cope with a port that is
        // only partly built.
        port->Destruct();
        port->~UsbSerialPort();
        LocalFree(memory);
        port = nullptr;
    }
    LeaveCriticalSection(&g.portLock);
    return reinterpret_cast<DWORD_PTR>(port);
}

BOOL Deinit(DWORD_PTR context) {
    UsbSerialPort* port = Port(context);
    if (port == nullptr) return FALSE;
    QcDriver& g = Driver();
    EnterCriticalSection(&g.portLock);
    // The order matters: Destruct needs the live members, the destructor ends them, and only then
    // may the memory go.
    port->Destruct();
    port->~UsbSerialPort();
    LocalFree(port);
    LeaveCriticalSection(&g.portLock);
    return TRUE;
}

DWORD_PTR Open(DWORD_PTR context, DWORD, DWORD) {
    UsbSerialPort* port = Port(context);
    if (port == nullptr) return 0;
    QcDriver& g = Driver();
    EnterCriticalSection(&g.portLock);
    bool listed = false;
    // The pointer is only compared with the table here and not followed until it is found, so a
    // stale context fails with ERROR_INVALID_ADDRESS.
    for (UsbSerialPort* p : g.openTable) listed = listed || p == port;
    BOOL ok = FALSE;
    if (!listed) SetLastError(ERROR_INVALID_ADDRESS);
    else ok = port->Open();
    LeaveCriticalSection(&g.portLock);
    // The open handle is the context itself, so all opens of a port share one UsbSerialPort.
    return ok ? context : 0;
}

BOOL Close(DWORD_PTR open) {
    UsbSerialPort* port = Port(open);
    if (port == nullptr) return FALSE;
    // The entry asks for an unforced close and, unlike Open, does not take portLock.
    return port->Close(false);
}

DWORD Read(DWORD_PTR open, LPVOID buffer, DWORD length) {
    UsbSerialPort* port = Port(open);
    return port == nullptr ? kFailed : port->Read(static_cast<BYTE*>(buffer), length);
}

DWORD Write(DWORD_PTR open, LPCVOID buffer, DWORD length) {
    UsbSerialPort* port = Port(open);
    return port == nullptr ? kFailed : port->Write(static_cast<const BYTE*>(buffer), length);
}

// A serial stream has no position, so seeking fails.
DWORD Seek(DWORD_PTR, LONG, DWORD) { return kFailed; }

// Nothing is done on a power change; this one function fills both power entries of the table
// below.
void Power(DWORD_PTR) {}

BOOL IoControl(DWORD_PTR open, DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize, PDWORD returned) {
    UsbSerialPort* port = Port(open);
    if (port == nullptr) return FALSE;
    return port->IoControl(code, in, inSize, out, outSize, returned);
}

}  // namespace

DWORD_PTR QCC_Init(LPCWSTR activeKey, LPCVOID) { return InitPort(kPortQcc, activeKey); }
DWORD_PTR VDU_Init(LPCWSTR activeKey, LPCVOID) { return InitPort(kPortVdu, activeKey); }
DWORD_PTR QCN_Init(LPCWSTR activeKey, LPCVOID) { return InitPort(kPortQcn, activeKey); }
// A zero handle tells the loader that Init failed, so no port exists under this prefix.
DWORD_PTR VCU_Init(LPCWSTR, LPCVOID) { return 0; }

// The entries are matched by position, so their order must follow the members of PortEntries; the
// Init functions are separate because they differ by prefix.
const PortEntries kPortEntries = {Deinit, Open, Close, Read, Write, Seek, Power, Power, IoControl};
