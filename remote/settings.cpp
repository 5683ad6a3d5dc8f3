// The server's settings and connection state.
#include "rfbsrv.h"

#include <cstring>

namespace rfbsrv {

// Reads the server's numeric settings from one registry key, falling back to a default when a
// value is missing or unusable.
const WCHAR kSettingsKey[] = u"SOFTWARE\\Apps\\VNC";

DWORD ReadSettingDword(LPCWSTR name, DWORD defaultValue) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return defaultValue;
    }
    DWORD value = defaultValue;
    DWORD size = sizeof(value);
    DWORD type = 0;
    BYTE buffer[sizeof(DWORD)];
    if (RegQueryValueExW(key, name, nullptr, &type, buffer, &size) == ERROR_SUCCESS &&
        size == sizeof(DWORD)) {
        memcpy(&value, buffer, sizeof(value));
    }
    RegCloseKey(key);
    return value;
}

int ReadCapturePriority() {
    DWORD value = ReadSettingDword(u"Priority256", 250);
    // 0 and anything above 255 give 250.
    return (value >= 1 && value <= 255) ? static_cast<int>(value) : 250;
}

}  // namespace rfbsrv
