// The shell stand-in: the tray icons shown and every tray call, the shell's
// readiness switch, and the icons programs load.
#pragma once

#include <functional>
#include <vector>

#include <shellapi.h>

namespace platform::shell {

// IsAPIReady(SH_SHELL); ready by default. The count of its calls lets a
// test step a program that waits for the shell.
void SetReady(bool ready);
int ReadyQueries();

struct TrayCall {
    DWORD message;  // NIM_*
    HWND window;
    UINT id;
    HICON icon;
    BOOL result;
};
// Every Shell_NotifyIconW call since the last reset, oldest first.
std::vector<TrayCall> History();
// The icon shown for (window, id) now; nullptr when there is none.
HICON Shown(HWND window, UINT id);
int ShownCount();

// The icons shown now, in the order they were added (the tray's order).
std::vector<HICON> TrayIcons();
// Called after each call that changed the tray (no lock held), so that a
// stand-in taskbar can draw it; nothing by default.
void SetTrayListener(std::function<void()> listener);

// The resource number LoadImageW gave this icon for; 0 when it gave none.
int IconResource(HICON icon);

void Reset();

}  // namespace platform::shell
