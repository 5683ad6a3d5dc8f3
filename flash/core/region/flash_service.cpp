// Requests to the kernel flash service.
#include "flash_service.h"

#include "driver_state.h"

FsStatus DeviceStatusToStatus(DWORD deviceStatus) {
    switch (deviceStatus) {
    case 0: return STATUS_SUCCESS;
    case 1: return 0x8906u;
    case 2: return 0x890Cu;
    case 3: return 0x890Du;
    case 4: return 0x8902u;
    case 5: return 0x8901u;
    case 6: return 0x890Eu;
    case 7: return 0x8900u;
    case 16: return 0x890Fu;
    case 17:
    case 19:
    case 22: return 0x8905u;
    case 18: return 0x8910u;
    case 20: return 0x8911u;
    case 21: return 0x8912u;
    case 38: return 0x890Au;
    case 39: return 0x8903u;
    case 40: return 0x8904u;
    default: break;
    }
    if (deviceStatus >= 23 && deviceStatus <= 34) return 0x8913u + (deviceStatus - 23);
    return STATUS_FAILURE;
}

static FsStatus Call(void* request, DWORD size) {
    DWORD deviceStatus = 0xFFFFFFFFu;
    if (!KernelIoControl(IOCTL_KERNEL_FLASH, request, size, &deviceStatus, sizeof(deviceStatus),
                         nullptr))
        return STATUS_FAILURE;
    return DeviceStatusToStatus(deviceStatus);
}

// Programs and erases go to the service one at a time with the image update
// tool, which holds "Flash Control" while it drives the chips itself.
static FsStatus CallUnderFlashControl(void* request, DWORD size) {
    HANDLE flashControl = GetDriverState()->flashControl;
    DWORD wait = WaitForSingleObject(flashControl, INFINITE);
    // An abandoned mutex is still ours; it must be released like any other.
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) return STATUS_FLASH_CONTROL_WAIT_FAILED;
    FsStatus status = Call(request, size);
    if (!ReleaseMutex(flashControl)) return STATUS_FLASH_CONTROL_RELEASE_FAILED;
    return status;
}

FsStatus FlashServiceOpen(LPCWSTR name, DWORD* handle, KFLASH_GEOMETRY* geometry) {
    KFLASH_OPEN_REQUEST request{KFLASH_OP_OPEN, name, handle, geometry};
    return Call(&request, sizeof(request));
}

FsStatus FlashServiceClose(DWORD handle) {
    KFLASH_CLOSE_REQUEST request{KFLASH_OP_CLOSE, handle};
    return Call(&request, sizeof(request));
}

FsStatus FlashServiceRead(DWORD handle, DWORD address, void* buffer, DWORD length) {
    KFLASH_TRANSFER_REQUEST request{KFLASH_OP_READ, handle, buffer, address, length};
    return Call(&request, sizeof(request));
}

FsStatus FlashServiceProgram(DWORD handle, DWORD address, const void* buffer, DWORD length,
                             DWORD logicalLength) {
    FsStatus status =
        PowerFailSimulationCount(&GetDriverState()->powerFail, handle, FALSE, logicalLength);
    if (status != STATUS_SUCCESS) return status;
    // The service only reads the bytes of a program.
    KFLASH_TRANSFER_REQUEST request{KFLASH_OP_PROGRAM, handle, const_cast<void*>(buffer), address,
                                    length};
    return CallUnderFlashControl(&request, sizeof(request));
}

FsStatus FlashServiceErase(DWORD handle, DWORD address) {
    FsStatus status = PowerFailSimulationCount(&GetDriverState()->powerFail, handle, TRUE, 0);
    if (status != STATUS_SUCCESS) return status;
    KFLASH_ERASE_REQUEST request{KFLASH_OP_ERASE, handle, address};
    return CallUnderFlashControl(&request, sizeof(request));
}
