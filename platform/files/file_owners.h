// The two owners of the Win32 file calls' names and handles, as the calls'
// one home (file_calls.cpp) reaches them: the device manager owns the names
// "PFXn:" and the device files opened by them; the storage manager every
// other path (a mounted volume, the host folder that plays the root) and the
// handles it made. Each sets the last error where it fails.
#pragma once

#include <string>

#include <windows.h>

namespace platform::devices {

// "CAN1:": three letters, a digit, a colon.
bool IsDeviceName(LPCWSTR name);

// The driver's Open, Read, Write, Seek and IOControl behind a device file;
// a handle that is no device file, or whose driver is gone, is refused.
HANDLE OpenDevice(LPCWSTR name, DWORD access, DWORD share);
BOOL ReadDevice(HANDLE h, LPVOID buffer, DWORD bytes, LPDWORD read);
BOOL WriteDevice(HANDLE h, LPCVOID buffer, DWORD bytes, LPDWORD written);
DWORD SeekDevice(HANDLE h, LONG distance, DWORD method);
BOOL IoControlDevice(HANDLE h, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned);

}  // namespace platform::devices

namespace platform::storage {

HANDLE OpenFile(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                DWORD flags, HANDLE templateFile);
// True for any handle the storage manager made, live or not.
bool Owns(HANDLE h);
BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD bytes, LPDWORD read, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD bytes, LPDWORD written, LPOVERLAPPED overlapped);
DWORD SetFilePointer(HANDLE h, LONG distance, PLONG distanceHigh, DWORD method);
BOOL DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                     LPOVERLAPPED overlapped);

// A stream driver was activated from `key`; when its "IClass" names the
// block-device class, its device `name` is taken as a disk.
void DeviceActivated(const std::u16string& key, const std::u16string& name);

}  // namespace platform::storage
