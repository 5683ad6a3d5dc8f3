// Requests to the kernel flash service.
#include "flash_service.h"

#include "driver_state.h"

// The service's device statuses that have a status of their own; every
// other value is a plain failure.
namespace {
struct DeviceStatusRow {
    DWORD device;
    FsStatus status;
};
constexpr DeviceStatusRow kDeviceStatuses[] = {
    {0, STATUS_SUCCESS}, {1, 0x8906u},  {2, 0x890Cu},  {3, 0x890Du},  {4, 0x8902u},
    {5, 0x8901u},        {6, 0x890Eu},  {7, 0x8900u},  {16, 0x890Fu}, {17, 0x8905u},
    {18, 0x8910u},       {19, 0x8905u}, {20, 0x8911u}, {21, 0x8912u}, {22, 0x8905u},
    {38, 0x890Au},       {39, 0x8903u}, {40, 0x8904u},
};
// 23 to 34 map one to one onto a run of codes.
constexpr DWORD kDeviceRunFirst = 23, kDeviceRunLast = 34;
constexpr FsStatus kStatusRunFirst = 0x8913u;
}  // namespace

FsStatus DeviceStatusToStatus(DWORD deviceStatus) {
    for (const DeviceStatusRow& row : kDeviceStatuses)
        if (row.device == deviceStatus) return row.status;
    if (deviceStatus >= kDeviceRunFirst && deviceStatus <= kDeviceRunLast)
        return kStatusRunFirst + (deviceStatus - kDeviceRunFirst);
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
