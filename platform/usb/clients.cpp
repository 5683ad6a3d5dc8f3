// Client drivers: their ids and settings, the offer of a plugged device, and
// installing a driver by its library name.
#include <cstring>
#include <mutex>
#include <set>

#include "host_internal.h"
#include "platform/modules.h"

namespace platform::usb {
namespace {

// Keeps the registered client drivers and matches plugged devices against them.
// RegisterClientDriverID must put an id in g_ids before RegisterClientSettings will add an entry
// to g_clients under it. OfferToClients then walks a copy of g_clients, loads the library of an
// entry whose settings take the device and asks its USBDeviceAttach export. This lock guards both
// lists and is released while library code runs, so an attach or install export can call the
// registration functions.
std::mutex g_lock;
std::vector<std::u16string> g_ids;
std::vector<Client> g_clients;

// Ids compare without regard to case: "Abc" and "ABC" both fold to "ABC". Callers must rule out a
// null pointer first, since the string constructor reads through it.
std::u16string Folded(LPCWSTR s) {
    std::u16string out(s);
    for (auto& c : out) c = towupper(c);
    return out;
}

// Compares bytes, so a field left at USB_NO_INFO equals only another USB_NO_INFO here, unlike in
// Matches, where it takes in any value.
bool SameSettings(const USB_DRIVER_SETTINGS& a, const USB_DRIVER_SETTINGS& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool Matches(DWORD want, DWORD have) { return want == USB_NO_INFO || want == have; }

// Whether the settings take this device; the interface they name, if any.
bool Takes(const USB_DRIVER_SETTINGS& s, LPCUSB_DEVICE info, LPCUSB_INTERFACE* itf) {
    const USB_DEVICE_DESCRIPTOR& d = info->Descriptor;
    *itf = nullptr;
    if (!Matches(s.dwVendorId, d.idVendor) || !Matches(s.dwProductId, d.idProduct) ||
        !Matches(s.dwReleaseNumber, d.bcdDevice) || !Matches(s.dwDeviceClass, d.bDeviceClass) ||
        !Matches(s.dwDeviceSubClass, d.bDeviceSubClass) || !Matches(s.dwDeviceProtocol, d.bDeviceProtocol))
        return false;
    // Settings that name no interface field take the whole device, and *itf stays null.
    if (s.dwInterfaceClass == USB_NO_INFO && s.dwInterfaceSubClass == USB_NO_INFO &&
        s.dwInterfaceProtocol == USB_NO_INFO)
        return true;
    const USB_CONFIGURATION* c = info->lpActiveConfig;
    // An unconfigured device cannot satisfy settings that name an interface.
    if (c == nullptr) return false;
    for (DWORD i = 0; i < c->dwNumInterfaces; ++i) {
        const USB_INTERFACE_DESCRIPTOR& id = c->lpInterfaces[i].Descriptor;
        // The first interface to fit wins. With dwInterfaceClass 3 and the other two fields at
        // USB_NO_INFO, interfaces of class 8 and 3 yield the second.
        if (Matches(s.dwInterfaceClass, id.bInterfaceClass) && Matches(s.dwInterfaceSubClass, id.bInterfaceSubClass) &&
            Matches(s.dwInterfaceProtocol, id.bInterfaceProtocol)) {
            *itf = &c->lpInterfaces[i];
            return true;
        }
    }
    return false;
}

}  // namespace

bool OfferToClients(USB_HANDLE handle, LPCUSB_FUNCS funcs, LPCUSB_DEVICE info, HMODULE* client) {
    std::vector<Client> clients;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        // Working on a copy lets the loop run without the lock, unaffected by registrations made
        // meanwhile.
        clients = g_clients;
    }
    for (const Client& c : clients) {
        LPCUSB_INTERFACE itf = nullptr;
        if (!Takes(c.settings, info, &itf)) continue;
        HMODULE module = LoadLibraryW(c.dll.c_str());
        if (module == nullptr) continue;
        auto attach = reinterpret_cast<LPUSB_DEVICE_ATTACH>(GetProcAddressW(module, u"USBDeviceAttach"));
        BOOL accept = FALSE;
        if (attach != nullptr && attach(handle, funcs, itf, c.id.c_str(), &accept, &c.settings, 0) && accept) {
            *client = module;
            // The module reference passes to the caller, which has to free it; the remaining
            // clients are not asked.
            return true;
        }
        // A client that lacks the export, fails or declines is released before the next is tried.
        FreeLibrary(module);
    }
    return false;
}

void ForgetClients() {
    std::lock_guard<std::mutex> lock(g_lock);
    g_ids.clear();
    g_clients.clear();
}

std::vector<Client> Clients() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_clients;
}

bool ClientIdRegistered(const std::u16string& id) {
    std::lock_guard<std::mutex> lock(g_lock);
    for (const auto& have : g_ids)
        if (have == Folded(id.c_str())) return true;
    return false;
}

bool InstallDriver(const std::u16string& dll) {
    HMODULE module = LoadLibraryW(dll.c_str());
    if (module == nullptr) return false;
    auto install = reinterpret_cast<LPUSB_INSTALL_DRIVER>(GetProcAddressW(module, u"USBInstallDriver"));
    // A missing export counts as failure. The call has to end before FreeLibrary, which may unmap
    // its code.
    const bool ok = install != nullptr && install(dll.c_str());
    FreeLibrary(module);
    return ok;
}

bool UnInstallDriver(const std::u16string& dll) {
    HMODULE module = LoadLibraryW(dll.c_str());
    if (module == nullptr) return false;
    auto uninstall = reinterpret_cast<LPUSB_UNINSTALL_DRIVER>(GetProcAddressW(module, u"USBUnInstallDriver"));
    const bool ok = uninstall != nullptr && uninstall();
    FreeLibrary(module);
    return ok;
}

}  // namespace platform::usb

BOOL RegisterClientDriverID(LPCWSTR id) {
    using namespace platform::usb;
    if (id == nullptr || *id == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(g_lock);
    const std::u16string folded = Folded(id);
    // Registering an id twice succeeds and leaves one entry.
    for (const auto& have : g_ids)
        if (have == folded) return TRUE;
    g_ids.push_back(folded);
    return TRUE;
}

BOOL UnRegisterClientDriverID(LPCWSTR id) {
    using namespace platform::usb;
    if (id == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(g_lock);
    const std::u16string folded = Folded(id);
    for (auto it = g_ids.begin(); it != g_ids.end(); ++it)
        if (*it == folded) {
            // Settings stored under the id stay in g_clients; UnRegisterClientSettings does not
            // consult g_ids and can still remove them.
            g_ids.erase(it);
            return TRUE;
        }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
}

BOOL RegisterClientSettings(LPCWSTR dll, LPCWSTR id, LPCWSTR, LPCUSB_DRIVER_SETTINGS settings) {
    using namespace platform::usb;
    if (dll == nullptr || *dll == 0 || id == nullptr || settings == nullptr ||
        settings->dwCount != sizeof(USB_DRIVER_SETTINGS)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(g_lock);
    // An empty id gets past the check above but ends as not found, since RegisterClientDriverID
    // refuses it.
    const std::u16string folded = Folded(id);
    bool known = false;
    for (const auto& have : g_ids) known = known || have == folded;
    if (!known) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    for (Client& c : g_clients)
        if (Folded(c.id.c_str()) == folded && SameSettings(c.settings, *settings)) {
            // The same id and settings again only change the library; the entry keeps its place in
            // the offer order.
            c.dll = dll;
            return TRUE;
        }
    g_clients.push_back({dll, id, *settings});
    return TRUE;
}

BOOL UnRegisterClientSettings(LPCWSTR id, LPCWSTR, LPCUSB_DRIVER_SETTINGS settings) {
    using namespace platform::usb;
    if (id == nullptr || settings == nullptr || settings->dwCount != sizeof(USB_DRIVER_SETTINGS)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(g_lock);
    const std::u16string folded = Folded(id);
    // Both id and settings must match, since one id may own several entries.
    for (auto it = g_clients.begin(); it != g_clients.end(); ++it)
        if (Folded(it->id.c_str()) == folded && SameSettings(it->settings, *settings)) {
            g_clients.erase(it);
            return TRUE;
        }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
}
