// Romvol: the stream driver (prefix QOR) that has the storage manager load
// the flash file system for its device and hands a format request on to the
// file system's control entry.
#pragma once

#include <diskio.h>
#include <windows.h>

// As DISK_IOCTL_INITIALIZED, but the file system is loaded before the call
// returns.
#define IOCTL_ROMVOL_LOAD_SYNCHRONOUS 15u

BOOL QOR_Deinit(DWORD_PTR context);
DWORD_PTR QOR_Init(LPCWSTR activeKey, LPCVOID bindInfo);
DWORD_PTR QOR_Open(DWORD_PTR context, DWORD access, DWORD shareMode);
BOOL QOR_Close(DWORD_PTR open);
DWORD QOR_Read(DWORD_PTR open, LPVOID buffer, DWORD bytes);
DWORD QOR_Write(DWORD_PTR open, LPCVOID buffer, DWORD bytes);
DWORD QOR_Seek(DWORD_PTR open, LONG amount, DWORD method);
void QOR_PowerUp(DWORD_PTR context);
void QOR_PowerDown(DWORD_PTR context);
BOOL QOR_IOControl(DWORD_PTR open, DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize,
                   PDWORD returned);

namespace romvol {

// The DLL entry, exported as "DllMain". Detach drops the process-wide
// binding of the file system, as the unload of the library would.
BOOL DllMain(HANDLE instance, DWORD reason, LPVOID reserved);

}  // namespace romvol
