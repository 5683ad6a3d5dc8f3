// The install entry: a free detection key and the registry tables of the
// adapter, all undone when any write fails.
#include "install_tables.h"
#include "lanbox.h"
#include "lanbox_regs.h"
#include "wstr.h"

namespace lanbox {
namespace {

// Builds the adapter's registry state from constant row tables. Install_Driver checks the caller's
// buffer, has FindFreeDetectKey create a numbered key, then passes the detection rows and the
// entries of kTables through WriteInstallValues, one key at a time. The first failure it reports
// leads to deletion of the keys and a null result; the driver key's path is copied out only after
// the last table is in. A row with a null name ends each list, so no lengths are passed along.
const RegRow kDetectValues[] = {
    {u"Dll", REG_SZ, u"LANBOX.DLL", 0},
    {u"Entry", REG_SZ, u"DetectLANBOX", 0},
    {nullptr, 0, nullptr, 0},
};
const RegRow kDriverValues[] = {
    {u"Dll", REG_SZ, u"ndis.dll", 0},
    {u"Prefix", REG_SZ, u"NDS", 0},
    {u"Miniport", REG_SZ, u"LANBOX", 0},
    {nullptr, 0, nullptr, 0},
};
// Shared by Comm\LANBOX and Comm\LANBOX1, so a change here reaches both keys.
const RegRow kMiniportValues[] = {
    {u"DisplayName", REG_SZ, u"LANBOX Compatible Ethernet Driver", 0},
    {u"Group", REG_SZ, u"NDIS", 0},
    {u"ImagePath", REG_SZ, u"lanbox.dll", 0},
    {nullptr, 0, nullptr, 0},
};
// PcNicInitialize asks for BusType, InterruptNumber, IoBaseAddress and CardType by these names; a
// renamed row would leave it on its own fallback, for example interrupt 26 instead of 3.
const RegRow kParmsValues[] = {
    {u"BusNumber", REG_DWORD, nullptr, 0},
    {u"BusType", REG_DWORD, nullptr, 8},
    {u"InterruptNumber", REG_DWORD, nullptr, 3},
    {u"IoBaseAddress", REG_DWORD, nullptr, lanbox::regs::kDefaultIoBase},
    {u"Transceiver", REG_DWORD, nullptr, 3},
    {u"CardType", REG_DWORD, nullptr, 1},
    {nullptr, 0, nullptr, 0},
};
const RegRow kLinkageValues[] = {
    {u"Route", REG_MULTI_SZ, u"LANBOX1", 0},
    {nullptr, 0, nullptr, 0},
};

struct KeyTable {
    LPCWSTR key;
    const RegRow* rows;
};
// Order matters twice: a parent stands before its child, so the backward undo deletes children
// first, and entry 0 holds the path Install_Driver returns.
const KeyTable kTables[] = {
    {u"Drivers\\PCMCIA\\LANBOX", kDriverValues},
    {u"Comm\\LANBOX", kMiniportValues},
    {u"Comm\\LANBOX1", kMiniportValues},
    {u"Comm\\LANBOX1\\Parms", kParmsValues},
    {u"Comm\\LANBOX\\Linkage", kLinkageValues},
};
constexpr int kTableCount = int(sizeof kTables / sizeof kTables[0]);

const WCHAR kDetectPrefix[] = u"Drivers\\PCMCIA\\Detect\\";

}  // namespace

// Creating a key also opens one that exists, so only the disposition tells a free number from a
// taken one.
BOOL FindFreeDetectKey(LPWSTR path, DWORD pathChars) {
    const DWORD prefix = DWORD(wcslen(kDetectPrefix));
    // The prefix has 22 characters; two digits and the terminator make 25 the smallest buffer
    // accepted.
    if (path == nullptr || pathChars < prefix + 3) return FALSE;
    for (int n = 40; n <= 98; n++) {
        wcscpy(path, kDetectPrefix);
        path[prefix] = WCHAR(u'0' + n / 10);
        path[prefix + 1] = WCHAR(u'0' + n % 10);
        path[prefix + 2] = 0;
        HKEY key;
        DWORD disposition = 0;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            &key, &disposition) != ERROR_SUCCESS)
            continue;
        RegCloseKey(key);
        // A key that was already there is closed again with its values untouched, and the next
        // number is tried.
        if (disposition == REG_CREATED_NEW_KEY) return TRUE;
    }
    path[0] = 0;
    return FALSE;
}

// Values set before a failure stay in the key; undoing them is the caller's job.
BOOL WriteInstallValues(LPCWSTR keyPath, const RegRow* rows) {
    HKEY key;
    DWORD disposition;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                        &key, &disposition) != ERROR_SUCCESS)
        return FALSE;
    for (const RegRow* row = rows; row->name != nullptr; row++) {
        LONG rc = ERROR_SUCCESS;
        if (row->type == REG_DWORD) {
            DWORD v = row->number;
            rc = RegSetValueExW(key, row->name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
        } else if (row->type == REG_MULTI_SZ) {
            // The one string and the list's closing terminator.
            DWORD chars = DWORD(wcslen(row->text));
            // "LANBOX1" has 7 characters, so 9 are stored: the text, its terminator and the
            // list's, 18 bytes.
            DWORD bytes = (chars + 2) * sizeof(WCHAR);
            auto* copy = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, bytes));
            if (copy == nullptr) continue;
            wcscpy(copy, row->text);
            copy[chars + 1] = 0;
            rc = RegSetValueExW(key, row->name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(copy), bytes);
            LocalFree(copy);
        } else {
            DWORD bytes = DWORD((wcslen(row->text) + 1) * sizeof(WCHAR));
            rc = RegSetValueExW(key, row->name, 0, row->type, reinterpret_cast<const BYTE*>(row->text), bytes);
        }
        if (rc != ERROR_SUCCESS) {
            RegCloseKey(key);
            return FALSE;
        }
    }
    RegCloseKey(key);
    return TRUE;
}

LPWSTR Install_Driver(LPWSTR, LPWSTR driverKey, DWORD driverKeyChars) {
    const LPCWSTR result = kTables[0].key;
    // Checked before the first registry write, so a short buffer leaves nothing to undo; the path
    // needs 22 characters.
    if (driverKey == nullptr || driverKeyChars < wcslen(result) + 1) return nullptr;
    WCHAR detect[48];
    if (!FindFreeDetectKey(detect, 48)) return nullptr;
    if (!WriteInstallValues(detect, kDetectValues)) {
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, detect);
        return nullptr;
    }
    // The undo covers the whole table rather than stopping at entry i; deleting a key not yet made
    // returns an error that is ignored.
    for (int i = 0; i < kTableCount; i++) {
        if (WriteInstallValues(kTables[i].key, kTables[i].rows)) continue;
        // Children before their parents.
        for (int k = kTableCount - 1; k >= 0; k--) RegDeleteKeyW(HKEY_LOCAL_MACHINE, kTables[k].key);
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, detect);
        return nullptr;
    }
    wcscpy(driverKey, result);
    return driverKey;
}

}  // namespace lanbox
