// Requests to the kernel flash service, with the device-status mapping, the
// power-fail simulation and "Flash Control" around programs and erases.
#pragma once

#include <kflash.h>
#include <windows.h>

#include "flash_device.h"
#include "fs_status.h"

FsStatus FlashServiceOpen(LPCWSTR name, DWORD* handle, KFLASH_GEOMETRY* geometry);
FsStatus FlashServiceClose(DWORD handle);
FsStatus FlashServiceRead(DWORD handle, DWORD address, void* buffer, DWORD length);
// `logicalLength` is what the power-fail simulation counts: the caller's
// range, whatever span of the array carries it.
FsStatus FlashServiceProgram(DWORD handle, DWORD address, const void* buffer, DWORD length,
                             DWORD logicalLength);
FsStatus FlashServiceErase(DWORD handle, DWORD address);
