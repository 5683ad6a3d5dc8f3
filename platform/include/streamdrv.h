// The entry points of a stream driver as the device manager calls them,
// found by name ("CAN_Init" ...) in the driver's module. Contexts and open
// handles are pointer-sized values owned by the driver.
#pragma once

#include "windows.h"

typedef DWORD_PTR (*PFN_DEVICE_INIT)(LPCWSTR activeKey, LPCVOID bindInfo);  // 0: failed
typedef BOOL (*PFN_DEVICE_DEINIT)(DWORD_PTR context);
typedef DWORD_PTR (*PFN_DEVICE_OPEN)(DWORD_PTR context, DWORD access, DWORD shareMode);  // 0: refused
typedef BOOL (*PFN_DEVICE_CLOSE)(DWORD_PTR open);
typedef DWORD (*PFN_DEVICE_READ)(DWORD_PTR open, LPVOID buffer, DWORD bytes);   // (DWORD)-1: failed
typedef DWORD (*PFN_DEVICE_WRITE)(DWORD_PTR open, LPCVOID buffer, DWORD bytes);
typedef DWORD (*PFN_DEVICE_SEEK)(DWORD_PTR open, LONG amount, DWORD method);
typedef BOOL (*PFN_DEVICE_IOCONTROL)(DWORD_PTR open, DWORD code, PBYTE in, DWORD inSize, PBYTE out,
                                     DWORD outSize, PDWORD returned);
typedef void (*PFN_DEVICE_POWER)(DWORD_PTR context);
