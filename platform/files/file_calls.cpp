// The Win32 file calls that take a name or a handle of either owner
// (file_owners.h): a device name goes to the device manager, any other path
// to the storage manager; a handle to whichever made it.
#include "file_owners.h"

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                   DWORD flags, HANDLE templateFile) {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (platform::devices::IsDeviceName(name)) return platform::devices::OpenDevice(name, access, shareMode);
    return platform::storage::OpenFile(name, access, shareMode, sa, disposition, flags, templateFile);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes, LPDWORD read, LPOVERLAPPED overlapped) {
    if (platform::storage::Owns(file)) return platform::storage::ReadFile(file, buffer, bytes, read, overlapped);
    return platform::devices::ReadDevice(file, buffer, bytes, read);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes, LPDWORD written, LPOVERLAPPED overlapped) {
    if (platform::storage::Owns(file)) return platform::storage::WriteFile(file, buffer, bytes, written, overlapped);
    return platform::devices::WriteDevice(file, buffer, bytes, written);
}

// A device's Seek takes the low distance alone.
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) {
    if (platform::storage::Owns(file)) return platform::storage::SetFilePointer(file, distance, distanceHigh, method);
    return platform::devices::SeekDevice(file, distance, method);
}

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned, LPOVERLAPPED overlapped) {
    if (platform::storage::Owns(device))
        return platform::storage::DeviceIoControl(device, code, in, inSize, out, outSize, returned, overlapped);
    return platform::devices::IoControlDevice(device, code, in, inSize, out, outSize, returned);
}
