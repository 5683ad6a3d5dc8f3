// The server's settings and connection state.
#include "rfbsrv.h"

#include <cstring>

namespace rfbsrv {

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
    return (value >= 1 && value <= 255) ? static_cast<int>(value) : 250;
}

namespace {
CRITICAL_SECTION* StateLock() {
    static CRITICAL_SECTION lock;
    static bool ready = [] {
        InitializeCriticalSection(&lock);
        return true;
    }();
    (void)ready;
    return &lock;
}
DWORD gState = kIdle;
}  // namespace

// The tray and the connect event belong to the shell; until it is here the
// state is only kept.
void SetConnectState(DWORD state) {
    EnterCriticalSection(StateLock());
    gState = state;
    LeaveCriticalSection(StateLock());
}

DWORD ConnectState() {
    EnterCriticalSection(StateLock());
    DWORD state = gState;
    LeaveCriticalSection(StateLock());
    return state;
}

}  // namespace rfbsrv
