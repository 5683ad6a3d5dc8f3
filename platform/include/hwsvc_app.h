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
