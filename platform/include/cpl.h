// Control panel applets: the entry the control panel calls and its messages.
#pragma once

#include "windows.h"

#define CPL_INIT 1
#define CPL_GETCOUNT 2
#define CPL_INQUIRE 3
#define CPL_SELECT 4
#define CPL_DBLCLK 5
#define CPL_STOP 6
#define CPL_EXIT 7
#define CPL_NEWINQUIRE 8

// What CPL_NEWINQUIRE fills (lParam2) for the applet at the index (lParam1).
struct NEWCPLINFOW {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD dwHelpContext;
    LONG_PTR lData;
    HICON hIcon;
    WCHAR szName[32];
    WCHAR szInfo[64];
    WCHAR szHelpFile[128];
};
typedef NEWCPLINFOW* LPNEWCPLINFOW;
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(NEWCPLINFOW) == 468, "the device's record is 468 bytes");
#endif

// The applet library's export "CPlApplet".
typedef LONG (*APPLET_PROC)(HWND controlPanel, UINT message, LPARAM lParam1, LPARAM lParam2);
