// The file-system entries of QORFSD beside the mount: the handle values it
// gives the storage manager, the path check, the control codes and the
// change reports.
#pragma once

#include <fsdmgr.h>
#include <windows.h>

#include "namespace_ops.h"
#include "qorfsd.h"

// A file handle's value: the path as the caller gave it (kept up to date by
// renames), the open record, and the next handle of the volume.
struct FileHandleRecord {
    WCHAR* path;
    OpenFileRecord* record;
    FileHandleRecord* next;
};

// ERROR_SUCCESS or the Win32 error of a path that an entry refuses before any work.
DWORD CheckPath(const WCHAR* path, WORD maxLength, BOOL wildcards);

// The control codes.
#define DISK_IOCTL_FORMAT_MEDIA 6u
#define IOCTL_DISK_FORMAT_MEDIA 0x00079C14u
#define IOCTL_QORFSD_RECLAIM_STATUS 0x00093F8Cu
#define IOCTL_QORFSD_RECLAIM_NOW 0x00093F90u
#define IOCTL_QORFSD_VOLUME_STATISTICS 0x00093F94u
#define IOCTL_QORFSD_POWERFAIL_SIMULATION 0x00093F9Cu
#define IOCTL_QORFSD_FLASH_OPERATION 0x01013F88u

// Format input: both pointers may be null.
struct FormatVolumeInput {
    FormatSettings* format;
    VolumeSettings* settings;
};
// Power-fail input: names of the volumes whose flash counts, and N.
struct PowerFailInput {
    LPCWSTR* names;
    DWORD count;
    DWORD limit;
};
// Pass-through input.
struct FlashOperationInput {
    DWORD operation;
    DWORD address;  // or the operation's argument
    DWORD length;
    LPVOID buffer;
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(FormatVolumeInput) == 8 && sizeof(PowerFailInput) == 12);
static_assert(sizeof(FlashOperationInput) == 16);
#endif
#define RECLAIM_STATUS_VOLUME 0u
#define RECLAIM_STATUS_FILE 1u
#define RECLAIM_FLAGS_ALWAYS 2u
#define RECLAIM_FLAGS_TRANSFER 1u

// ---- Change reports -----------------------------------------------------------
#define CHANGE_ADDED 1u
#define CHANGE_REMOVED 2u
#define CHANGE_MOVED 4u
#define CHANGE_MODIFIED 8u
#define CHANGE_ATTRIBUTES 16u
#define CHANGE_KIND_FILE 1u
#define CHANGE_KIND_DIRECTORY 2u
#define NOTIFY_FILTER_DEFAULT 4u
// Characters of one change path with its terminator.
#define CHANGE_PATH_CHARACTERS 260u

struct ChangeRecord {
    BYTE action;
    BYTE kind;
    const WCHAR* volumeName;  // the full name; none while unknown
    const WCHAR* oldPath;
    const WCHAR* newPath;
    DWORD attributes;
    DWORD size;
    const FILETIME* writeTime;
};

DWORD RegisterNotification(PFN_FILE_CHANGE function, DWORD filter);
DWORD NotifyFileChange(const ChangeRecord* change);
BOOL SendFileChangeInfo(PFN_FILE_CHANGE function, const ChangeRecord* change);

// The driver's own records of mounted volumes go with a power cycle: every
// file handle record, the change function and the filter.
void DropQorfsdEntries();
void ResetNotification();

// ---- Entries ----------------------------------------------------------------------
BOOL QORFSD_CreateDirectoryW(PVOLUME volume, LPCWSTR path, LPSECURITY_ATTRIBUTES sa);
BOOL QORFSD_RemoveDirectoryW(PVOLUME volume, LPCWSTR path);
DWORD QORFSD_GetFileAttributesW(PVOLUME volume, LPCWSTR path);
BOOL QORFSD_SetFileAttributesW(PVOLUME volume, LPCWSTR path, DWORD attributes);
HANDLE QORFSD_CreateFileW(PVOLUME volume, HANDLE process, LPCWSTR path, DWORD access,
                          DWORD shareMode, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                          DWORD flagsAndAttributes, HANDLE templateFile);
BOOL QORFSD_DeleteFileW(PVOLUME volume, LPCWSTR path);
BOOL QORFSD_MoveFileW(PVOLUME volume, LPCWSTR oldPath, LPCWSTR newPath);
BOOL QORFSD_DeleteAndRenameFileW(PVOLUME volume, LPCWSTR destination, LPCWSTR source);
HANDLE QORFSD_FindFirstFileW(PVOLUME volume, HANDLE process, LPCWSTR pattern,
                             PWIN32_FIND_DATAW findData);
BOOL QORFSD_FindNextFileW(PSEARCH search, PWIN32_FIND_DATAW findData);
BOOL QORFSD_FindClose(PSEARCH search);
BOOL QORFSD_RegisterFileSystemFunction(PVOLUME volume, PFN_FILE_CHANGE function);
void QORFSD_Notify(PVOLUME volume, DWORD flags);

BOOL QORFSD_CloseFile(PFILE file);
BOOL QORFSD_ReadFile(PFILE file, LPVOID buffer, DWORD count, LPDWORD read, LPOVERLAPPED overlapped);
BOOL QORFSD_ReadFileWithSeek(PFILE file, LPVOID buffer, DWORD count, LPDWORD read,
                             LPOVERLAPPED overlapped, DWORD offsetLow, DWORD offsetHigh);
BOOL QORFSD_WriteFile(PFILE file, LPCVOID buffer, DWORD count, LPDWORD written,
                      LPOVERLAPPED overlapped);
BOOL QORFSD_WriteFileWithSeek(PFILE file, LPCVOID buffer, DWORD count, LPDWORD written,
                              LPOVERLAPPED overlapped, DWORD offsetLow, DWORD offsetHigh);
DWORD QORFSD_SetFilePointer(PFILE file, LONG distance, PLONG distanceHigh, DWORD method);
DWORD QORFSD_GetFileSize(PFILE file, LPDWORD sizeHigh);
BOOL QORFSD_GetFileInformationByHandle(PFILE file, LPBY_HANDLE_FILE_INFORMATION info);
BOOL QORFSD_FlushFileBuffers(PFILE file);
BOOL QORFSD_GetFileTime(PFILE file, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite);
BOOL QORFSD_SetFileTime(PFILE file, const FILETIME* creation, const FILETIME* lastAccess,
                        const FILETIME* lastWrite);
BOOL QORFSD_SetEndOfFile(PFILE file);
BOOL QORFSD_DeviceIoControl(PFILE file, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                            DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped);
