// The bus window values of a device key, as drivers read them.
#pragma once

#include "windows.h"

#define PCI_TYPE0_ADDRESSES 6
#define MAX_DEVICE_WINDOWS 16

struct DEVICEWINDOW {
    DWORD dwBase;
    DWORD dwLen;
};

struct DDKWINDOWINFO {
    DWORD cbSize;  // sizeof(DDKWINDOWINFO)
    DWORD dwBusNumber;
    DWORD dwInterfaceType;
    DWORD dwNumIoWindows;
    DEVICEWINDOW ioWindows[MAX_DEVICE_WINDOWS];
    DWORD dwNumMemWindows;
    DEVICEWINDOW memWindows[MAX_DEVICE_WINDOWS];
};
typedef DDKWINDOWINFO* PDDKWINDOWINFO;

// Reads "InterfaceType", "BusNumber" and the windows "MemBase"/"MemLen" and
// "IoBase"/"IoLen" (a DWORD for one window, or a multi-string of hexadecimal
// numbers for several) of the open key. Missing values give none. Returns
// ERROR_SUCCESS, ERROR_INVALID_PARAMETER for a bad record, or ERROR_INVALID_DATA
// when bases and lengths do not pair up or a number is malformed.
DWORD DDKReg_GetWindowInfo(HKEY key, PDDKWINDOWINFO info);
