// The connection state as the shell shows it: tray icon and connect event.
#include "rfbsrv.h"

#include <shellapi.h>

namespace rfbsrv {
namespace {

// Holds the connection state and mirrors it in a tray icon and an event. The server thread reports
// through SetConnectState while the window thread begins, refreshes and ends the tray, so all of
// them work on this one record under its lock. The state is recorded even when the tray is not
// active, but the icon and the event are touched only between BeginTray and EndTray.
struct Tray {
    Tray() { InitializeCriticalSection(&lock); }
    CRITICAL_SECTION lock;
    DWORD state = kIdle;
    bool active = false;  // BeginTray ran
    NOTIFYICONDATAW record{};
    bool iconPresent = false;
    HICON idleIcon = nullptr;
    HICON connectedIcon = nullptr;
    HANDLE connectEvent = nullptr;
    DWORD flags = 0;
};

Tray& T() {
    static Tray tray;
    return tray;
}

const int kShellWaits = 10;
const DWORD kShellWaitMs = 1000;

bool ShellReady() { return IsAPIReady(SH_SHELL) != FALSE; }

void ShowIcon(Tray& t, HICON icon) {
    t.record.hIcon = icon;
    if (t.iconPresent) {
        Shell_NotifyIconW(NIM_MODIFY, &t.record);
    } else if (Shell_NotifyIconW(NIM_ADD, &t.record)) {
        t.iconPresent = true;
    }
}

void RemoveIcon(Tray& t) {
    Shell_NotifyIconW(NIM_DELETE, &t.record);
    t.iconPresent = false;
}

// The lock is held.
void ApplyState(Tray& t, DWORD state) {
    t.state = state;
    if (!t.active) return;
    if (state == kConnected) {
        // Signalled whether or not an icon is wanted; as a manual-reset event it stays so until
        // the state changes.
        SetEvent(t.connectEvent);
        if ((t.flags & kIconWhenConnected) != 0 && ShellReady()) ShowIcon(t, t.connectedIcon);
        return;
    }
    // A refused connection shows no icon, even when the idle icon is enabled.
    const bool idleIcon = (t.flags & kIconWhenIdle) != 0 && state == kIdle;
    if (ShellReady()) {
        if (idleIcon) {
            ShowIcon(t, t.idleIcon);
        } else if (t.iconPresent) {
            RemoveIcon(t);
        }
    }
    ResetEvent(t.connectEvent);
}

}  // namespace

void SetConnectState(DWORD state) {
    Tray& t = T();
    EnterCriticalSection(&t.lock);
    ApplyState(t, state);
    LeaveCriticalSection(&t.lock);
}

DWORD ConnectState() {
    Tray& t = T();
    EnterCriticalSection(&t.lock);
    DWORD state = t.state;
    LeaveCriticalSection(&t.lock);
    return state;
}

void BeginTray(HWND window, HICON idleIcon, HICON connectedIcon, HANDLE connectEvent, DWORD iconFlags) {
    Tray& t = T();
    EnterCriticalSection(&t.lock);
    // Only prepares the record; the first icon is added by ShowStartIcon or a state change.
    t.record = NOTIFYICONDATAW{};
    t.record.cbSize = NOTIFYICONDATAW_DEVICE_SIZE;
    t.record.hWnd = window;
    t.record.uID = kTrayIconId;
    t.record.uFlags = NIF_ICON;
    t.record.hIcon = idleIcon;
    t.idleIcon = idleIcon;
    t.connectedIcon = connectedIcon;
    t.connectEvent = connectEvent;
    t.flags = iconFlags;
    t.iconPresent = false;
    t.state = kIdle;
    t.active = true;
    LeaveCriticalSection(&t.lock);
}

void ShowStartIcon() {
    Tray& t = T();
    EnterCriticalSection(&t.lock);
    // The flags are read under the lock, but the wait below runs without it, so a state change is
    // not held up for ten seconds. That is why the conditions are tested again afterwards.
    const bool wanted = t.active && (t.flags & kIconWhenIdle) != 0;
    LeaveCriticalSection(&t.lock);
    if (!wanted) return;
    // The shell may still be starting: up to 10 s, then the tray waits for
    // a refresh or the next state change.
    for (int i = 0; i < kShellWaits && !ShellReady(); ++i) Sleep(kShellWaitMs);
    EnterCriticalSection(&t.lock);
    if (t.active && (t.flags & kIconWhenIdle) != 0 && ShellReady() && Shell_NotifyIconW(NIM_ADD, &t.record)) {
        t.iconPresent = true;
    }
    LeaveCriticalSection(&t.lock);
}

void RefreshTray() {
    Tray& t = T();
    EnterCriticalSection(&t.lock);
    if (t.active && ShellReady()) {
        // After a shell restart the icon is gone while iconPresent is still true, and modifying it
        // would fail. Removing it first clears the flag, so ApplyState adds it anew.
        RemoveIcon(t);
        ApplyState(t, t.state);
    }
    LeaveCriticalSection(&t.lock);
}

void EndTray() {
    Tray& t = T();
    EnterCriticalSection(&t.lock);
    if (t.active && t.iconPresent) RemoveIcon(t);
    // From here on SetConnectState just records the state and leaves the event handle alone.
    t.active = false;
    t.connectEvent = nullptr;
    t.state = kIdle;
    LeaveCriticalSection(&t.lock);
}

Rect DirtyRectOf(WPARAM wParam, LPARAM lParam) {
    // Each parameter packs two 16-bit coordinates: wParam 0x000A0014 gives left 10 and top 20. The
    // SHORT casts keep the sign, so 0xFFFF is -1 and not 65535.
    const DWORD high = static_cast<DWORD>(wParam), low = static_cast<DWORD>(lParam);
    return {static_cast<SHORT>(high >> 16), static_cast<SHORT>(high & 0xFFFF), static_cast<SHORT>(low >> 16),
            static_cast<SHORT>(low & 0xFFFF)};
}

}  // namespace rfbsrv
