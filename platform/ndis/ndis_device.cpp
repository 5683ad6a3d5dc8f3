// "ndis.dll" as a stream driver (prefix NDS): activated from a driver key
// naming a "Miniport", it registers that miniport's adapters listed in
// "Comm\<Miniport>\Linkage" "Route"; deactivation halts them. This is how a
// PC card's driver key brings its adapters up. A key without a "Miniport" is
// NDIS's own entry ("NDS0:"). Every instance binds and unbinds adapters by
// name; the bindings are NDIS's, one set for all.
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nuiouser.h>

#include "ndis_internal.h"
#include "platform/modules.h"
#include "platform/recorder.h"

namespace platform::ndis {
namespace {

struct Device {
    std::u16string miniport;
    std::vector<std::u16string> instances;  // registered by this device
};

struct Bindings {
    std::mutex mu;  // taken last: nothing else is locked under it
    std::set<std::u16string> bound;
    RecordWindow<BindCall, 1024> calls;
};

Bindings& B() {
    static Bindings* b = new Bindings;  // reached from driver threads at exit
    return *b;
}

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
    if (miniport.empty()) return reinterpret_cast<DWORD_PTR>(new Device{});  // NDIS's own entry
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
BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

void Record(const BindCall& call) {
    std::lock_guard lock(B().mu);
    B().calls.push_back(call);
}

// The names of a list of strings ending in an empty one, all inside `size` bytes.
bool Names(PBYTE in, DWORD size, std::vector<std::u16string>* names) {
    if (in == nullptr || size < 2 * sizeof(WCHAR)) return false;
    const size_t chars = size / sizeof(WCHAR);
    std::u16string all(chars, u'\0');
    std::memcpy(all.data(), in, chars * sizeof(WCHAR));
    size_t at = 0;
    while (at < chars) {
        const size_t end = all.find(u'\0', at);
        if (end == std::u16string::npos) return false;  // no terminator inside
        if (end == at) return !names->empty();           // the empty one ends the list
        names->push_back(all.substr(at, end - at));
        at = end + 1;
    }
    return false;
}

BOOL NdsIoControl(DWORD_PTR, DWORD code, PBYTE in, DWORD inSize, PBYTE, DWORD, PDWORD) {
    const bool bind = code == IOCTL_NDIS_BIND_ADAPTER;
    if (!bind && code != IOCTL_NDIS_UNBIND_ADAPTER) return Fail(ERROR_INVALID_PARAMETER);
    std::vector<std::u16string> names;
    if (!Names(in, inSize, &names)) {
        Record({code, names, false});
        return Fail(ERROR_INVALID_PARAMETER);
    }
    bool ok = true;
    for (const auto& name : names) {
        if (!Registered(name)) {
            ok = false;
            continue;
        }
        Bind(name, bind);
    }
    Record({code, names, ok});
    return ok ? TRUE : Fail(ERROR_FILE_NOT_FOUND);
}

}  // namespace

void Bind(const std::u16string& instance, bool bound) {
    std::lock_guard lock(B().mu);
    if (bound)
        B().bound.insert(instance);
    else
        B().bound.erase(instance);
}

bool IsBound(const std::u16string& instance) {
    std::lock_guard lock(B().mu);
    return B().bound.count(instance) != 0;
}

std::vector<BindCall> BindCalls() {
    std::lock_guard lock(B().mu);
    return std::vector<BindCall>(B().calls);
}

void ResetBindings() {
    std::lock_guard lock(B().mu);
    B().bound.clear();
    B().calls.clear();
}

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
