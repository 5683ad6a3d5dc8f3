// The shell's tray and its readiness test.
#pragma once

#include "windows.h"

#define NIM_ADD 0
#define NIM_MODIFY 1
#define NIM_DELETE 2
#define NIF_MESSAGE 1
#define NIF_ICON 2
#define NIF_TIP 4

struct NOTIFYICONDATAW {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    WCHAR szTip[64];
};
typedef NOTIFYICONDATAW* PNOTIFYICONDATAW;
// The record's size on the device (32-bit handles), which the shell checks
// in cbSize.
#define NOTIFYICONDATAW_DEVICE_SIZE 152u

BOOL Shell_NotifyIconW(DWORD message, PNOTIFYICONDATAW data);
#define Shell_NotifyIcon Shell_NotifyIconW

// IsAPIReady: whether a system API set is up yet.
#define SH_SHELL 17
BOOL IsAPIReady(DWORD api);

#define IMAGE_ICON 1
HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int width, int height, UINT flags);
