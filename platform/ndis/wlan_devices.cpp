// The devices that reach the WLAN module: its power device "NPW1:", NDIS
// user-mode I/O "UIO1:" (OID requests for a bound adapter) and NDIS's own
// "NDS0:" (binding, "ndis.dll"), each a removable stream device; and the
// power manager's path to an adapter of the NDIS power class.
#include <cstring>
#include <mutex>
#include <map>

#include <pwrmgr.h>
#include <streamdrv.h>

#include "platform/modules.h"
#include "platform/ndis.h"
#include "platform/power.h"
#include "wlan_internal.h"

namespace platform::wlan {
namespace {

// Serves the stream-driver entry points and turns their control calls into module state changes or
// NDIS requests. InstallModules registers those entries under library names; InstallDevice then
// writes a registry key naming a library, activates it and keeps the handle by prefix, which
// RemoveDevice needs to deactivate it. A power control call ends in RecordPower, while OID calls
// and the power manager's calls go through AdapterRequest. The mutex in Devices guards the handle
// map only, and is not held while a device is activated or deactivated.
constexpr DWORD kNpwSetPower = 0x00120800u;
constexpr size_t kNameMost = 64;

struct Devices {
    std::mutex mu;
    std::map<std::u16string, HANDLE> active;  // by prefix
};

// Allocated once and never freed, so the mutex and map stay usable by code that still runs during
// static destruction.
Devices& D() {
    static Devices* d = new Devices;
    return *d;
}

// A name the caller's record points at, read no further than kNameMost.
std::u16string NameAt(LPCWSTR name) {
    // A null name becomes the empty string. A longer name is cut to 64 characters, so an
    // unterminated one cannot make the read run on.
    if (name == nullptr) return u"";
    return std::u16string(name, wcsnlen(name, kNameMost));
}

// A stream driver's Init and Open report failure by returning zero, so both return 1. The value
// carries no context, and the other entries ignore it.
DWORD_PTR Init(LPCWSTR, LPCVOID) { return 1; }
BOOL Deinit(DWORD_PTR) { return TRUE; }
DWORD_PTR Open(DWORD_PTR, DWORD, DWORD) { return 1; }
BOOL Close(DWORD_PTR) { return TRUE; }

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Only a too-short buffer and an unsupported OID keep a meaning of their own. Every other failure,
// such as the model's kNotReady, becomes ERROR_GEN_FAILURE.
DWORD ErrorOf(LONG status) {
    return status == LONG(0xC0010016L) ? ERROR_INSUFFICIENT_BUFFER
           : status == LONG(0xC00000BBL) ? ERROR_NOT_SUPPORTED
                                         : ERROR_GEN_FAILURE;
}

// ---- "NPW1:" ----
BOOL NpwIoControl(DWORD_PTR, DWORD code, PBYTE in, DWORD inSize, PBYTE, DWORD, PDWORD) {
    struct Request {
        LPCWSTR adapter;
        DWORD state;
    } request;
    if (code != kNpwSetPower || in == nullptr || inSize < sizeof request) return Fail(ERROR_INVALID_PARAMETER);
    // Copied out rather than read in place, because the caller's bytes need not be aligned for a
    // pointer. Bytes beyond the record are ignored.
    std::memcpy(&request, in, sizeof request);
    if (!internal::RecordPower({code, NameAt(request.adapter), request.state})) return Fail(ERROR_GEN_FAILURE);
    return TRUE;
}

// ---- "UIO1:" ----
BOOL UioIoControl(DWORD_PTR, DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize, PDWORD returned) {
    // Cleared before any check, so a failed call reports zero bytes. A set leaves it at zero even
    // when it succeeds.
    if (returned != nullptr) *returned = 0;
    const bool query = code == IOCTL_NDISUIO_QUERY_OID_VALUE;
    if (!query && code != IOCTL_NDISUIO_SET_OID_VALUE) return Fail(ERROR_INVALID_PARAMETER);
    if (in == nullptr || inSize < NDISUIO_OID_HEAD) return Fail(ERROR_INVALID_PARAMETER);
    NDISUIO_QUERY_OID head;
    // The local copy supplies the name and OID from here on, so writing to an output buffer that
    // overlaps the input cannot change the request.
    std::memcpy(&head, in, NDISUIO_OID_HEAD);
    const std::u16string name = NameAt(head.ptcDeviceName);
    if (!ndis::IsBound(name)) return Fail(ERROR_FILE_NOT_FOUND);
    ULONG done = 0;
    LONG status;
    if (query) {
        if (out == nullptr || outSize < NDISUIO_OID_HEAD) return Fail(ERROR_INSUFFICIENT_BUFFER);
        // The answer repeats the request's head and puts the data after it. memmove is used
        // because the two buffers may overlap without being equal.
        if (out != in) std::memmove(out, in, NDISUIO_OID_HEAD);
        // The check above keeps this subtraction from wrapping. An output of exactly the head's
        // size leaves room 0, and the request still goes out.
        const ULONG room = outSize - DWORD(NDISUIO_OID_HEAD);
        status = internal::AdapterRequest(name, true, head.Oid, out + NDISUIO_OID_HEAD, room, &done);
        // The count never claims more than the buffer holds.
        if (done > room) done = room;
        if (status == 0 && returned != nullptr) *returned = DWORD(NDISUIO_OID_HEAD + done);
    } else {
        status = internal::AdapterRequest(name, false, head.Oid, in + NDISUIO_OID_HEAD,
                                          inSize - DWORD(NDISUIO_OID_HEAD), &done);
    }
    return status == 0 ? TRUE : Fail(ErrorOf(status));
}

struct DeviceInfo {
    const char16_t* prefix;
    const char16_t* dll;
    DWORD index;
};
// Prefix and index together form the device name, so index 1 gives "NPW1:". InstallDevice accepts
// only the prefixes listed here.
const DeviceInfo kDevices[] = {{u"NPW", u"bgw211pw.dll", 1}, {u"UIO", u"ndisuio.dll", 1}, {u"NDS", u"ndis.dll", 0}};

template <typename F>
void RegisterDevice(const char16_t* dll, const std::string& prefix, F control) {
    using modules::Proc;
    // The device manager finds a driver's entries by the registered prefix followed by an
    // underscore and the entry's name, so this prefix must match the one InstallDevice writes.
    modules::Register(dll, {
        {prefix + "_Init", Proc(Init)},
        {prefix + "_Deinit", Proc(Deinit)},
        {prefix + "_Open", Proc(Open)},
        {prefix + "_Close", Proc(Close)},
        {prefix + "_IOControl", Proc(control)},
    });
}

// The NDIS power class: the power manager sets an adapter's power by NDIS.
DWORD SetAdapterPower(const std::u16string& adapter, int state) {
    // Registration is enough here; unlike the UIO path, no binding is asked for.
    if (!internal::AdapterExists(adapter)) return ERROR_FILE_NOT_FOUND;
    // Unspecified is full power; NDIS counts D0 as 1 and knows no D4.
    const ULONG ndisState = state < 0 ? 1 : state >= D3 ? 4 : ULONG(state) + 1;
    // For example, -1 and D0 give 1, D2 gives 3, and both D3 and D4 give 4.
    ULONG done = 0;
    ULONG value = ndisState;
    const LONG status = internal::AdapterRequest(adapter, false, OID_PNP_SET_POWER, &value, sizeof value, &done);
    return status == 0 ? ERROR_SUCCESS : ErrorOf(status);
}

void InstallModules() {
    RegisterDevice(u"bgw211pw.dll", "NPW", NpwIoControl);
    RegisterDevice(u"ndisuio.dll", "UIO", UioIoControl);
    power::SetClassPower(NDIS_POWER_CLASS, &SetAdapterPower);
}

const modules::BuiltIn module(InstallModules);

}  // namespace

bool InstallDevice(const std::u16string& prefix) {
    for (const DeviceInfo& d : kDevices) {
        if (prefix != d.prefix) continue;
        // An earlier device of this prefix goes first; otherwise its handle would be overwritten
        // in the map and never deactivated.
        RemoveDevice(prefix);
        const std::u16string key = std::u16string(u"Drivers\\WLAN\\") + d.prefix;
        HKEY h;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, 0, nullptr, &h, nullptr) != ERROR_SUCCESS)
            return false;
        // Registry sizes are in bytes and include the terminator: the three letters of "NPW" make
        // (3 + 1) * 2 = 8.
        RegSetValueExW(h, u"Dll", 0, REG_SZ, reinterpret_cast<const BYTE*>(d.dll), DWORD((wcslen(d.dll) + 1) * 2));
        RegSetValueExW(h, u"Prefix", 0, REG_SZ, reinterpret_cast<const BYTE*>(d.prefix),
                       DWORD((wcslen(d.prefix) + 1) * 2));
        RegSetValueExW(h, u"Index", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d.index), sizeof d.index);
        RegCloseKey(h);
        HANDLE device = ActivateDeviceEx(key.c_str(), nullptr, 0, nullptr);
        if (device == nullptr) return false;
        // Taken only after activation, so the mutex is not held while the device manager loads the
        // driver and calls its entries.
        std::lock_guard lock(D().mu);
        D().active[prefix] = device;
        return true;
    }
    return false;
}

void RemoveDevice(const std::u16string& prefix) {
    HANDLE device = nullptr;
    {
        std::lock_guard lock(D().mu);
        auto it = D().active.find(prefix);
        if (it == D().active.end()) return;
        device = it->second;
        // Erasing under the lock hands the handle to one caller only; a second call for the same
        // prefix finds nothing and returns, so no handle is deactivated twice.
        D().active.erase(it);
    }
    DeactivateDevice(device);
}

namespace internal {

void ForgetDevices() {
    std::lock_guard lock(D().mu);
    D().active.clear();  // the device manager's reset deactivated them
}

}  // namespace internal

}  // namespace platform::wlan
