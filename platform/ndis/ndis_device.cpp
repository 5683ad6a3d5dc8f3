// "ndis.dll" as a stream driver (prefix NDS): activated from a driver key
// naming a "Miniport", it registers that miniport's adapters listed in
// "Comm\<Miniport>\Linkage" "Route"; deactivation halts them. This is how a
// PC card's driver key brings its adapters up.
#include <mutex>
#include <string>
#include <vector>

#include "ndis_internal.h"
#include "platform/modules.h"

namespace platform::ndis {
namespace {

struct Device {
    std::u16string miniport;
    std::vector<std::u16string> instances;  // registered by this device
};

std::u16string ReadText(HKEY key, const char16_t* name, DWORD wanted) {
    WCHAR buffer[512] = {};
    DWORD type = 0, size = sizeof buffer - 2 * sizeof(WCHAR);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
        type != wanted)
        return u"";
    return std::u16string(buffer, size / sizeof(WCHAR));
}

std::u16string ReadKeyText(const std::u16string& path, const char16_t* name, DWORD type) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return u"";
    std::u16string v = ReadText(key, name, type);
    RegCloseKey(key);
    return v;
}

DWORD_PTR NdsInit(LPCWSTR activeKey, LPCVOID) {
    if (activeKey == nullptr) return 0;
    std::u16string driverKey = ReadKeyText(activeKey, u"Key", REG_SZ);
    driverKey = driverKey.substr(0, driverKey.find(u'\0'));
    std::u16string miniport = ReadKeyText(driverKey, u"Miniport", REG_SZ);
    miniport = miniport.substr(0, miniport.find(u'\0'));
    if (miniport.empty()) return 0;
    const std::u16string route = ReadKeyText(u"Comm\\" + miniport + u"\\Linkage", u"Route", REG_MULTI_SZ);
    auto* d = new Device{miniport, {}};
    for (size_t at = 0; at < route.size();) {
        size_t end = route.find(u'\0', at);
        if (end == std::u16string::npos) end = route.size();
        const std::u16string instance = route.substr(at, end - at);
        if (instance.empty()) break;
        if (RegisterAdapter(miniport, instance) == NDIS_STATUS_SUCCESS) d->instances.push_back(instance);
        at = end + 1;
    }
    if (d->instances.empty()) {
        delete d;
        return 0;
    }
    return reinterpret_cast<DWORD_PTR>(d);
}

BOOL NdsDeinit(DWORD_PTR context) {
    auto* d = reinterpret_cast<Device*>(context);
    if (d == nullptr) return FALSE;
    for (auto it = d->instances.rbegin(); it != d->instances.rend(); ++it) DeregisterAdapter(*it);
    delete d;
    return TRUE;
}

DWORD_PTR NdsOpen(DWORD_PTR context, DWORD, DWORD) { return context; }
BOOL NdsClose(DWORD_PTR) { return TRUE; }
BOOL NdsIoControl(DWORD_PTR, DWORD, PBYTE, DWORD, PBYTE, DWORD, PDWORD) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

}  // namespace

void InstallDeviceModule() {
    using modules::Proc;
    modules::Register(u"ndis.dll", {
        {"NDS_Init", Proc(NdsInit)},
        {"NDS_Deinit", Proc(NdsDeinit)},
        {"NDS_Open", Proc(NdsOpen)},
        {"NDS_Close", Proc(NdsClose)},
        {"NDS_IOControl", Proc(NdsIoControl)},
    });
}

}  // namespace platform::ndis
