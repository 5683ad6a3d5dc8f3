// The module maker's board library hwsvc_app: the entries a program binds by
// name after LoadLibraryW(L"hwsvc_app.dll").
#pragma once

#include "wintypes.h"

// Resets the board after `microseconds`; cold = 1, warm = 0.
typedef void (*PFN_ResetAfter_us)(DWORD microseconds, DWORD cold);
// Maps a physical range; 0 on failure.
typedef PVOID (*PFN_OEM_MmMapIoSpace)(DWORD physicalLow, DWORD physicalHigh, DWORD size, DWORD cacheable);
typedef void (*PFN_OEM_MmUnmapIoSpace)(PVOID address, DWORD size);
typedef BOOL (*PFN_KernelIoControl)(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                                    LPDWORD returned);
typedef int (*PFN_ErasePersistantRegistry)();
typedef DWORD (*PFN_AllocOSTimer)();
typedef void (*PFN_udelay)(DWORD microseconds);
// Maps `size` bytes at a kernel virtual address into the process; `label`
// names the mapping in the board library's debug output. 0 on failure.
typedef PVOID (*PFN_VirtualAllocCopy)(unsigned size, const char* label, PVOID kernelAddress);
// Saves the registry permanently; above 0: failure.
typedef int (*PFN_WriteRegistry)();
// Resets the board now; does not return when the reset happens.
typedef void (*PFN_SoftReset)(DWORD clean);
// Mode 0: the 16-byte raw id; mode 1: the 36-byte record (its first u32 set
// to 36 by the caller). 0: not found, -1: the flash mutex could not be
// made, -2: waiting for it failed; else the buffer is filled.
typedef int (*PFN_GetImageId)(DWORD mode, void* buffer);
// The device id as 8-bit text in a 64-byte buffer; 0: not found.
typedef int (*PFN_GetDeviceID)(char* buffer);
typedef int (*PFN_GsmIgnition)();
