// The USB client side: install and uninstall, the attach that hands the
// device to NDIS through the instance's registry keys, the detach, and the
// registry table routine both sides use.
#include <systoken.h>

#include "uxethce.h"

namespace uxethce {
namespace {

// Adapters attached while this library is loaded; the N-th is instance N.
volatile LONG g_attachCount = 0;

// Room for 18 characters, the longest name an attach can build: "uxethce" is 7, a 32-bit number
// has at most 10 digits, and one is the terminator. A longer UXE_MINIPORT needs a larger value
// here.
constexpr DWORD kNameBytes = 36;

// What the detach needs of one attach: the instance name first, as the
// detach notification's context.
struct AttachRecord {
    // Stays the first member, so the context pointer given to the notification is also the address
    // of the name.
    WCHAR name[kNameBytes / sizeof(WCHAR)];
    DWORD handleToken;
    DWORD funcsToken;
};

// Install and uninstall both build their settings here, because the unregistration has to present
// the same values that were registered. USB_NO_INFO leaves the release number out of the match.
USB_DRIVER_SETTINGS Settings() {
    USB_DRIVER_SETTINGS s;
    s.dwCount = sizeof s;
    s.dwVendorId = regs::kVendorId;
    s.dwProductId = regs::kProductId;
    s.dwReleaseNumber = USB_NO_INFO;
    s.dwDeviceClass = 255;
    s.dwDeviceSubClass = 0;
    s.dwDeviceProtocol = 255;
    s.dwInterfaceClass = 255;
    s.dwInterfaceSubClass = 0;
    s.dwInterfaceProtocol = 255;
    return s;
}

// Appends `source`, terminator included, within `capacity` characters.
bool Append(WCHAR* destination, size_t capacity, const WCHAR* source) {
    const size_t have = wcslen(destination), add = wcslen(source);
    // Refuses before it writes, so the destination is unchanged on failure. Adding "12" to
    // "uxethce" in 18 characters passes, since 7 + 2 + 1 = 10.
    if (have + add + 1 > capacity) return false;
    wcscpy(destination + have, source);
    return true;
}

// Writes n in decimal without leading zeros. Digits come out lowest first and are then reversed:
// 120 is collected as 0, 2, 1 and written as "120". The caller's buffer needs 11 characters for
// the largest value.
void Decimal(DWORD n, WCHAR* out) {
    WCHAR digits[12];
    int i = 0;
    // The body runs before the test, so 0 gives "0" and not an empty string.
    do {
        digits[i++] = static_cast<WCHAR>(u'0' + n % 10);
        n /= 10;
    } while (n != 0);
    int o = 0;
    while (i > 0) out[o++] = digits[--i];
    out[o] = 0;
}

BOOL WriteImageAndGroup(const WCHAR* key) {
    static const WCHAR kImage[] = u"uxeth.dll";
    static const WCHAR kGroup[] = u"NDIS";
    REG_VALUE_ROW rows[] = {{u"ImagePath", REG_SZ, 0, const_cast<WCHAR*>(kImage)},
                            {u"Group", REG_SZ, 0, const_cast<WCHAR*>(kGroup)},
                            {nullptr, 0, 0, nullptr}};
    return RegWriteValueTable(key, rows, kRegTableWrite, 1) == 1;
}

// "Route" of "Comm\uxethce\Linkage\": the names so far, then this one.
BOOL AppendRoute(const WCHAR* name) {
    static const WCHAR kLinkage[] = u"Comm\\uxethce\\Linkage\\";
    DWORD existing = 0;
    HKEY key;
    // The key is opened, not created, here. If it is missing, existing stays 0 and the table write
    // further down creates it.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kLinkage, 0, 0, &key) == ERROR_SUCCESS) {
        DWORD type = 0;
        // With no data buffer the query returns just the size in bytes. A value of another type
        // counts as absent and is replaced.
        if (RegQueryValueExW(key, u"Route", nullptr, &type, nullptr, &existing) != ERROR_SUCCESS || type != REG_SZ)
            existing = 0;
        RegCloseKey(key);
    }
    // Room for what is there, a comma, the name and a terminator.
    const DWORD chars = existing / sizeof(WCHAR) + 1 + static_cast<DWORD>(wcslen(name)) + 1;
    // LPTR zeroes the buffer, so with no stored route it already holds an empty string that Append
    // can extend.
    auto* route = static_cast<WCHAR*>(LocalAlloc(LPTR, chars * sizeof(WCHAR)));
    if (route == nullptr) return FALSE;
    if (existing > 0) {
        REG_VALUE_ROW read[] = {{u"Route", REG_SZ, existing, route}, {nullptr, 0, 0, nullptr}};
        if (RegWriteValueTable(kLinkage, read, 0, 1) == 1) {
            // A registry string may be stored without its terminator, so one is set behind the
            // data. For "uxethce1" stored in 18 bytes this is index 9 of 19 characters, and adding
            // "uxethce2" gives "uxethce1,uxethce2".
            route[existing / sizeof(WCHAR)] = 0;
            if (route[0] != 0) Append(route, chars, u",");
        } else {
            // A failed read may have left something in the buffer, so the route starts again from
            // empty.
            route[0] = 0;
        }
    }
    BOOL ok = Append(route, chars, name);
    REG_VALUE_ROW write[] = {{u"Route", REG_SZ, 0, route}, {nullptr, 0, 0, nullptr}};
    ok = ok && RegWriteValueTable(kLinkage, write, kRegTableWrite, 1) == 1;
    LocalFree(route);
    return ok;
}

// Revokes the tokens that were issued and frees the record. The record was allocated zeroed, so a
// token that was never issued reads 0 and is skipped. The pointer is dead afterwards.
void ForgetAttach(AttachRecord* r) {
    if (r->handleToken != 0) CeRevokeToken(r->handleToken, kUsbHandleTokenKind);
    if (r->funcsToken != 0) CeRevokeToken(r->funcsToken, kUsbFuncsTokenKind);
    LocalFree(r);
}

}  // namespace

BOOL DllEntry(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
        InterlockedExchange(&g_attachCount, 0);
    }
    return TRUE;
}

BOOL USBInstallDriver(LPCWSTR driverLibFile) {
    if (!RegisterClientDriverID(UXE_CLIENT_ID)) return FALSE;
    const USB_DRIVER_SETTINGS s = Settings();
    // The ID is registered first and taken back if the settings are refused, so a failed install
    // leaves no ID without settings.
    if (!RegisterClientSettings(driverLibFile, UXE_CLIENT_ID, nullptr, &s)) {
        UnRegisterClientDriverID(UXE_CLIENT_ID);
        return FALSE;
    }
    static const WCHAR kDll[] = u"UXETH.DLL";
    static const WCHAR kPrefix[] = u"NDIS";
    REG_VALUE_ROW rows[] = {{u"Dll", REG_SZ, 0, const_cast<WCHAR*>(kDll)},
                            {u"Prefix", REG_SZ, 0, const_cast<WCHAR*>(kPrefix)},
                            {nullptr, 0, 0, nullptr}};
    RegWriteValueTable(UXE_CLIENT_KEY, rows, kRegTableWrite, 1);
    return TRUE;
}

BOOL USBUnInstallDriver() {
    const USB_DRIVER_SETTINGS s = Settings();
    // Both results are stored before they are combined, so a failure here does not keep the ID
    // from being unregistered.
    const BOOL settings = UnRegisterClientSettings(UXE_CLIENT_ID, nullptr, &s);
    const BOOL id = UnRegisterClientDriverID(UXE_CLIENT_ID);
    return settings && id;
}

BOOL USBDeviceAttach(USB_HANDLE device, LPCUSB_FUNCS funcs, LPCUSB_INTERFACE, LPCWSTR, LPBOOL acceptControl,
                     LPCUSB_DRIVER_SETTINGS, DWORD) {
    if (acceptControl == nullptr || funcs == nullptr) return FALSE;
    *acceptControl = FALSE;
    auto* record = static_cast<AttachRecord*>(LocalAlloc(LPTR, sizeof(AttachRecord)));
    if (record == nullptr) return FALSE;
    WCHAR* name = record->name;
    wcscpy(name, UXE_MINIPORT);
    // The driver's own key is written while no attach has been counted. This comes before the
    // increment, so a failure uses up no instance number.
    if (g_attachCount == 0 && !WriteImageAndGroup(u"Comm\\uxethce\\")) {
        LocalFree(record);
        return FALSE;
    }
    // Uses the value the increment returns instead of reading the counter again, so two attaches
    // cannot get the same number. The first instance is "uxethce1".
    const LONG n = InterlockedIncrement(&g_attachCount);
    WCHAR number[12];
    Decimal(static_cast<DWORD>(n), number);
    Append(name, kNameBytes / sizeof(WCHAR), number);

    WCHAR key[64] = u"Comm\\";
    Append(key, 64, name);
    WCHAR parms[80];
    wcscpy(parms, key);
    Append(parms, 80, u"\\Parms\\");
    // The device handle and the function table travel as tokens that die with the device.
    record->handleToken = CeIssueToken(device, kUsbHandleTokenKind);
    record->funcsToken = CeIssueToken(const_cast<USB_FUNCS*>(funcs), kUsbFuncsTokenKind);
    DWORD handleToken = record->handleToken, funcsToken = record->funcsToken, zero = 0;
    REG_VALUE_ROW rows[] = {{u"UsbHandle", REG_DWORD, 0, &handleToken},
                            {u"UabFuncs", REG_DWORD, 0, &funcsToken},
                            {u"BusType", REG_DWORD, 0, &zero},
                            {u"BusNumber", REG_DWORD, 0, &zero},
                            {nullptr, 0, 0, nullptr}};
    // The tests run left to right and stop at the first failure. Registering the notification
    // comes last because from then on UsbDeviceClosed owns the record; until then it is freed
    // here.
    if (handleToken == 0 || funcsToken == 0 || !AppendRoute(name) || !WriteImageAndGroup(key) ||
        RegWriteValueTable(parms, rows, kRegTableWrite, 1) != 1 ||
        !funcs->lpRegisterNotificationRoutine(device, UsbDeviceClosed, record)) {
        ForgetAttach(record);
        return FALSE;
    }
    *acceptControl = TRUE;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    // The instance's keys must be complete before this call, since Initialize takes the two tokens
    // from what the attach wrote.
    NdisRegisterAdapter(&status, UXE_MINIPORT, name);
    // Whatever NDIS said, the notification holds the record until the device goes.
    return status == NDIS_STATUS_SUCCESS;
}

BOOL UsbDeviceClosed(LPVOID context, DWORD code, LPDWORD, LPDWORD) {
    // Other notification codes leave the record alone, because the device is still attached.
    if (code != USB_CLOSE_DEVICE || context == nullptr) return FALSE;
    auto* record = static_cast<AttachRecord*>(context);
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    // Comes before ForgetAttach: the name lies inside the record, and the tokens stay valid while
    // the adapter is being taken down.
    NdisDeregisterAdapter(&status, record->name);
    // The device is gone either way: its tokens and the record go with it.
    ForgetAttach(record);
    return status == NDIS_STATUS_SUCCESS;
}

// Reads or writes a table of values under one key of HKEY_LOCAL_MACHINE. Returns 1 when all rows
// succeeded and 0 at the first failure; rows handled before that keep their effect.
DWORD RegWriteValueTable(LPCWSTR keyPath, REG_VALUE_ROW* table, DWORD mode, DWORD overwrite) {
    if (keyPath == nullptr || table == nullptr) return 0;
    HKEY key;
    if (mode != kRegTableWrite) {
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, 0, &key) != ERROR_SUCCESS) return 0;
        for (REG_VALUE_ROW* row = table; row->name != nullptr; row++) {
            // When reading, size holds the buffer's capacity on entry and the value's actual size
            // afterwards, and type is overwritten with the stored type.
            if (row->data == nullptr ||
                RegQueryValueExW(key, row->name, nullptr, &row->type, static_cast<BYTE*>(row->data), &row->size) !=
                    ERROR_SUCCESS) {
                RegCloseKey(key);
                return 0;
            }
        }
        RegCloseKey(key);
        return 1;
    }
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, 0, &key) == ERROR_SUCCESS) {
        RegCloseKey(key);
        // With overwrite 0 an existing key counts as done, and none of its values are checked or
        // changed.
        if (overwrite == 0) return 1;
    }
    DWORD disposition = 0;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, 0, nullptr, &key, &disposition) != ERROR_SUCCESS)
        return 0;
    for (REG_VALUE_ROW* row = table; row->name != nullptr; row++) {
        if (row->data == nullptr) {
            RegCloseKey(key);
            return 0;
        }
        DWORD length;
        if (row->type == REG_SZ) {
            // The terminator is part of the stored length: "NDIS" takes (4 + 1) * 2 = 10 bytes.
            // The row's size field plays no part in writing.
            length = static_cast<DWORD>((wcslen(static_cast<const WCHAR*>(row->data)) + 1) * sizeof(WCHAR));
        } else if (row->type == REG_DWORD) {
            length = sizeof(DWORD);
        } else if (row->type == REG_MULTI_SZ) {
            const WCHAR* p = static_cast<const WCHAR*>(row->data);
            // Steps from string to string until an empty one ends the list. For "a", "bc" the
            // count goes 0, 2, 5, and the closing terminator makes 6 characters, or 12 bytes. An
            // empty list is one terminator.
            size_t chars = 0;
            while (p[chars] != 0) chars += wcslen(p + chars) + 1;
            length = static_cast<DWORD>((chars + 1) * sizeof(WCHAR));
        } else {
            RegCloseKey(key);
            return 0;
        }
        if (RegSetValueExW(key, row->name, 0, row->type, static_cast<const BYTE*>(row->data), length) !=
            ERROR_SUCCESS) {
            RegCloseKey(key);
            return 0;
        }
    }
    RegCloseKey(key);
    return 1;
}

}  // namespace uxethce
