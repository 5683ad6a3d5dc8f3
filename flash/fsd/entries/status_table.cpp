// The one translation of engine statuses into Win32 errors.
#include "namespace_ops.h"
#include "open_files.h"
#include "volume_engine.h"

namespace {

// Statuses the table translates that no layer raises by a name of its own:
// device statuses as DeviceStatusToStatus maps the service's (the service's
// status in the comment), and engine statuses kept for callers.
constexpr FsStatus kDeviceBadPointer = 0x8904u;    // 40, KFLASH_STATUS_BAD_POINTER
// Three service statuses share this value, so callers see ERROR_INVALID_ADDRESS without learning
// which of the three rules was broken.
constexpr FsStatus kDeviceOutOfRange = 0x8905u;    // 17, 19 and 22: out of range, unaligned, wraps
constexpr FsStatus kDeviceNoVolumeId = 0x8909u;    // none
constexpr FsStatus kDeviceShortRequest = 0x890Au;  // 38, KFLASH_STATUS_SHORT_REQUEST
// Shares ERROR_BAD_COMMAND with the next status; the two stay distinct inside the engine and merge
// only in the table.
constexpr FsStatus kDeviceBadOp = 0x890Cu;         // 2, KFLASH_STATUS_BAD_OP
constexpr FsStatus kDeviceBadCommand = 0x890Du;    // 3
constexpr FsStatus kDeviceIoError = 0x890Eu;       // 6
constexpr FsStatus kDeviceNoMemory = 0x8911u;      // 20
constexpr FsStatus kDeviceNoRegion = 0x8913u;      // 23, KFLASH_STATUS_NO_REGION
constexpr FsStatus kDeviceNotLocked = 0x8914u;     // 24, KFLASH_STATUS_NOT_LOCKED
constexpr FsStatus kDeviceBadDevice = 0x8916u;     // 26
// This and the next three are separate lock failures that all become ERROR_SEM_OWNER_DIED, the
// error the entries also give when their own lock calls fail.
constexpr FsStatus kLockFailed1 = 0xF014u;
constexpr FsStatus kLockFailed2 = 0xF015u;
constexpr FsStatus kLockFailed3 = 0xF016u;
constexpr FsStatus kLockFailed4 = 0xF017u;
// Reported as ERROR_NOT_ENOUGH_MEMORY, like the device's and the engine's own out-of-memory
// statuses.
constexpr FsStatus kNoResources = 0xF01Du;

// One translation. Several rows may carry the same error, so the way back from an error to its
// status is not unique.
struct Row {
    FsStatus status;
    DWORD error;
};

// Rows are searched from the top and the first match wins, so a status should stand here once; a
// second row for it would never be reached. The order is otherwise free, and rows are grouped by
// the error they give. A new status needs a row here, or callers will see it as an internal error.
const Row kTable[] = {
    {STATUS_SUCCESS, ERROR_SUCCESS},
    {STATUS_NOT_FOUND, ERROR_FILE_NOT_FOUND},
    {STATUS_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
    {STATUS_INVALID_ARGUMENT, ERROR_INVALID_PARAMETER},
    {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
    {kDeviceNoMemory, ERROR_NOT_ENOUGH_MEMORY},
    {kNoResources, ERROR_NOT_ENOUGH_MEMORY},
    {STATUS_MUTEX_FAILED, ERROR_SEM_OWNER_DIED},
    {STATUS_SEMAPHORE_FAILED, ERROR_SEM_OWNER_DIED},
    {kDeviceNotLocked, ERROR_SEM_OWNER_DIED},
    {kLockFailed1, ERROR_SEM_OWNER_DIED},
    {kLockFailed2, ERROR_SEM_OWNER_DIED},
    {kLockFailed3, ERROR_SEM_OWNER_DIED},
    {kLockFailed4, ERROR_SEM_OWNER_DIED},
    {STATUS_MUTEX_CREATE_FAILED, ERROR_SEM_OWNER_DIED},
    {STATUS_MUTEX_CLOSE_FAILED, ERROR_SEM_OWNER_DIED},
    {STATUS_MUTEX_WAIT_FAILED, ERROR_SEM_OWNER_DIED},
    {STATUS_MUTEX_RELEASE_FAILED, ERROR_SEM_OWNER_DIED},
    {STATUS_THREAD_FAILED, ERROR_SERVICE_NO_THREAD},
    {STATUS_COPIED_BY_RECLAIM, ERROR_BUSY},
    {STATUS_NAME_TOO_LONG, ERROR_FILENAME_EXCED_RANGE},
    {STATUS_BAD_PATH, ERROR_BAD_PATHNAME},
    {STATUS_MISSING_PATH, ERROR_BAD_PATHNAME},
    {STATUS_DEVICE_READ_FAULT, ERROR_READ_FAULT},
    {STATUS_DEVICE_WRITE_FAULT, ERROR_WRITE_FAULT},
    {STATUS_DEVICE_BAD_HANDLE, ERROR_INVALID_HANDLE},
    {STATUS_NOT_OPEN, ERROR_INVALID_HANDLE},
    {STATUS_BAD_HANDLE, ERROR_INVALID_HANDLE},
    {STATUS_NO_HANDLE_POINTER, ERROR_INVALID_HANDLE},
    {kDeviceBadPointer, ERROR_INVALID_USER_BUFFER},
    {kDeviceOutOfRange, ERROR_INVALID_ADDRESS},
    {kDeviceNoVolumeId, ERROR_NO_VOLUME_ID},
    {kDeviceShortRequest, ERROR_INVALID_BLOCK_LENGTH},
    {kDeviceBadOp, ERROR_BAD_COMMAND},
    {kDeviceBadCommand, ERROR_BAD_COMMAND},
    {kDeviceIoError, ERROR_IO_DEVICE},
    {kDeviceNoRegion, ERROR_BAD_DEVICE},
    {kDeviceBadDevice, ERROR_BAD_DEVICE},
    {STATUS_MEDIUM_UNRECOGNISED, ERROR_UNRECOGNIZED_MEDIA},
    {STATUS_MEDIUM_FULL, ERROR_DISK_FULL},
    {STATUS_BAD_UNIT_HEADER, ERROR_DISK_CORRUPT},
    {STATUS_TOO_MANY_VOLUME_STATES, ERROR_DISK_CORRUPT},
    {STATUS_TOO_MANY_ROOTS, ERROR_DISK_CORRUPT},
    {STATUS_BAD_FRAGMENT_ADDRESS, ERROR_INVALID_BLOCK},
    {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    {STATUS_DIRECTORY_NOT_EMPTY, ERROR_DIR_NOT_EMPTY},
    {STATUS_END_OF_FILE, ERROR_HANDLE_EOF},
    {STATUS_FILE_CORRUPT, ERROR_FILE_CORRUPT},
    {STATUS_ALREADY_EXISTS, ERROR_ALREADY_EXISTS},
    {STATUS_FILE_IS_OPEN, ERROR_SHARING_VIOLATION},
    {STATUS_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
    {STATUS_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
    {STATUS_NOT_A_DIRECTORY, ERROR_INVALID_NAME},
    {STATUS_NEGATIVE_SEEK, ERROR_NEGATIVE_SEEK},
    {STATUS_NOT_MOUNTED, ERROR_NOT_READY},
    {STATUS_TOO_MANY_OPEN_FILES, ERROR_TOO_MANY_OPEN_FILES},
};

}  // namespace

// A linear search, so 0x890C runs down to the kDeviceBadOp row and gives ERROR_BAD_COMMAND.
// Success translates to ERROR_SUCCESS, so callers test for success before they pass the result to
// Fail; otherwise they would return FALSE with a last error of 0. The function sets no last error
// itself.
DWORD StatusToWin32Error(FsStatus status) {
    for (const Row& r : kTable)
        if (status == r.status) return r.error;
    // A status without a row still counts as a failure and is never passed on raw, so engine
    // numbers do not leak out as if they were Win32 errors.
    return ERROR_INTERNAL_ERROR;
}
