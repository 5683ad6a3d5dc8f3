// The storage manager as a file-system driver (FSD) sees it: the calls an FSD
// makes to register its volumes and hand out handles, the entries the storage
// manager binds from the FSD by name, the change record, the volume
// information record, and LoadFSDEx, with which a block driver has the
// storage manager load an FSD for its device.
//
// Binding. LoadFSDEx(device, L"qorfsd.dll", ...) loads the module and binds
// "FSD_MountDisk" and "FSD_UnmountDisk", and every other entry by the
// module's file name without its extension, followed by '_' ("qorfsd_" +
// "CreateFileW"; names compare without regard to case). An entry the FSD
// lacks makes the matching application call fail with ERROR_NOT_SUPPORTED.
//
// Values. The FSD's values (PVOLUME, PFILE, PSEARCH) are opaque to the
// storage manager and handed back unchanged as the first argument of the
// entries. Its own handles (HVOL) are non-zero and fit in 32 bits; a disk
// handle (HDSK) is the device handle given to LoadFSDEx.
#pragma once

#include "windows.h"

typedef HANDLE HDSK;
typedef DWORD HVOL;
typedef DWORD_PTR PVOLUME;
typedef DWORD_PTR PFILE;
typedef DWORD_PTR PSEARCH;

// ---- Change notification --------------------------------------------------
// The record handed to the change function an FSD has registered. On the
// device it is 36 bytes with 32-bit path pointers at +12 and +16; here the
// two paths are pointer-sized in the same field order. Sizes are checked
// against sizeof(FILECHANGEINFO). The paths live only during the call.
struct FILECHANGEINFO {
    DWORD cbSize;
    DWORD dwEvent;
    DWORD dwFlags;
    LPCWSTR pszPath1;
    LPCWSTR pszPath2;  // nullptr when the event has one path
    DWORD dwAttributes;
    FILETIME ftModified;  // zero when none
    DWORD nFileSize;
};
typedef FILECHANGEINFO* PFILECHANGEINFO;
static_assert(sizeof(void*) != 4 || sizeof(FILECHANGEINFO) == 36);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(FILECHANGEINFO, pszPath1) == 12 && offsetof(FILECHANGEINFO, pszPath2) == 16);
static_assert(offsetof(FILECHANGEINFO, ftModified) == 24 && offsetof(FILECHANGEINFO, nFileSize) == 32);
#endif

// Events (the shell's change codes) and the flags the record carries.
#define SHCNE_RENAMEITEM 0x00000001u
#define SHCNE_CREATE 0x00000002u
#define SHCNE_DELETE 0x00000004u
#define SHCNE_MKDIR 0x00000008u
#define SHCNE_RMDIR 0x00000010u
#define SHCNE_UPDATEDIR 0x00001000u
#define SHCNE_UPDATEITEM 0x00002000u
#define SHCNE_RENAMEFOLDER 0x00020000u
#define SHCNF_PATH 0x00000001u
#define SHCNF_FLUSHNOWAIT 0x00002000u

// Non-zero: the change was taken.
typedef BOOL (*PFN_FILE_CHANGE)(PFILECHANGEINFO info);

// ---- Volume information ---------------------------------------------------
// 148 bytes, no pointers: the same layout on the device and here.
#define CE_VOLUME_NAME_CHARS 32
struct CE_VOLUME_INFO {
    DWORD cbSize;                             // +0   sizeof(CE_VOLUME_INFO)
    DWORD dwAttributes;                       // +4
    WCHAR szStoreName[CE_VOLUME_NAME_CHARS];  // +8
    WCHAR szFileSystemName[CE_VOLUME_NAME_CHARS];  // +72
    DWORD dwFlags;                            // +136
    DWORD dwBlockSize;                        // +140
    DWORD dwPartitions;                       // +144
};
typedef CE_VOLUME_INFO* PCE_VOLUME_INFO;
static_assert(sizeof(CE_VOLUME_INFO) == 148);
static_assert(offsetof(CE_VOLUME_INFO, szFileSystemName) == 72 && offsetof(CE_VOLUME_INFO, dwBlockSize) == 140);

enum CE_VOLUME_INFO_LEVEL { CeVolumeInfoLevelStandard = 0 };

// `root`: a path inside a mounted volume ("\\Flash Disk" or below); the
// volume's FSD fills the record.
BOOL CeGetVolumeInfoW(LPCWSTR root, CE_VOLUME_INFO_LEVEL level, PCE_VOLUME_INFO info);
#define CeGetVolumeInfo CeGetVolumeInfoW

// ---- Calls an FSD makes ---------------------------------------------------
// Mounts `volume` as the folder "\\" + name. 0 when refused (the name is
// already mounted, or the storage manager cannot take it).
HVOL FSDMGR_RegisterVolume(HDSK disk, LPCWSTR name, PVOLUME volume);
// The volume's full name ("\\" + name). With no buffer: its length in
// characters without the terminator. With a buffer of `chars` characters:
// the name and its terminator, and the same length. Negative on failure.
int FSDMGR_GetVolumeName(HVOL volume, LPWSTR buffer, int chars);
void FSDMGR_DeregisterVolume(HVOL volume);
// An application handle for an FSD file (or, with the volume's own value, a
// volume handle), INVALID_HANDLE_VALUE when refused. The last error is left
// as the FSD set it when the call succeeds.
HANDLE FSDMGR_CreateFileHandle(HVOL volume, HANDLE process, PFILE file);
HANDLE FSDMGR_CreateSearchHandle(HVOL volume, HANDLE process, PSEARCH search);

// ---- Loading an FSD for a device ------------------------------------------
// A stream driver whose key's "IClass" names this class is a disk: the
// storage manager opens it as it is activated, sends control codes 1 (disk
// information) and 9 (disk name), then 15 (load the FSD synchronously) with
// an input holding the open device handle (a HANDLE-sized record).
#define BLOCK_DRIVER_GUID TEXT("{A4E7EDDA-E575-4252-9D6B-4195D48BB865}")
#define LOADFSD_ASYNCH 0u
#define LOADFSD_SYNCH 1u
// Loads `dll`, binds its entries and calls its FSD_MountDisk with `device`
// as the disk: before returning (LOADFSD_SYNCH; FALSE when the mount
// failed, with the FSD's last error) or later from the storage manager's
// queue (LOADFSD_ASYNCH). Then registers the storage manager's change
// function with the FSD when it exports RegisterFileSystemFunction.
BOOL LoadFSDEx(HANDLE device, LPCWSTR dll, DWORD flags);

// ---- Entries the storage manager binds from an FSD ------------------------
typedef BOOL (*PFN_FSD_MOUNTDISK)(HDSK disk);
typedef BOOL (*PFN_FSD_UNMOUNTDISK)(HDSK disk);

// Volume entries.
typedef BOOL (*PFN_FSD_CREATEDIRECTORYW)(PVOLUME volume, LPCWSTR path, LPSECURITY_ATTRIBUTES sa);
typedef BOOL (*PFN_FSD_REMOVEDIRECTORYW)(PVOLUME volume, LPCWSTR path);
typedef DWORD (*PFN_FSD_GETFILEATTRIBUTESW)(PVOLUME volume, LPCWSTR path);
typedef BOOL (*PFN_FSD_SETFILEATTRIBUTESW)(PVOLUME volume, LPCWSTR path, DWORD attributes);
typedef HANDLE (*PFN_FSD_CREATEFILEW)(PVOLUME volume, HANDLE process, LPCWSTR path, DWORD access,
                                      DWORD shareMode, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                                      DWORD flagsAndAttributes, HANDLE templateFile);
typedef BOOL (*PFN_FSD_DELETEFILEW)(PVOLUME volume, LPCWSTR path);
typedef BOOL (*PFN_FSD_MOVEFILEW)(PVOLUME volume, LPCWSTR oldPath, LPCWSTR newPath);
typedef BOOL (*PFN_FSD_DELETEANDRENAMEFILEW)(PVOLUME volume, LPCWSTR destination, LPCWSTR source);
typedef HANDLE (*PFN_FSD_FINDFIRSTFILEW)(PVOLUME volume, HANDLE process, LPCWSTR pattern,
                                         PWIN32_FIND_DATAW findData);
typedef BOOL (*PFN_FSD_GETDISKFREESPACEW)(PVOLUME volume, LPCWSTR path, PDWORD sectorsPerCluster,
                                          PDWORD bytesPerSector, PDWORD freeClusters, PDWORD totalClusters);
typedef BOOL (*PFN_FSD_GETVOLUMEINFO)(PVOLUME volume, PCE_VOLUME_INFO info);
typedef BOOL (*PFN_FSD_REGISTERFILESYSTEMFUNCTION)(PVOLUME volume, PFN_FILE_CHANGE function);
typedef void (*PFN_FSD_NOTIFY)(PVOLUME volume, DWORD flags);

// File entries (a volume handle's value reaches CloseFile and DeviceIoControl only).
typedef BOOL (*PFN_FSD_CLOSEFILE)(PFILE file);
typedef BOOL (*PFN_FSD_READFILE)(PFILE file, LPVOID buffer, DWORD bytes, LPDWORD read, LPOVERLAPPED overlapped);
typedef BOOL (*PFN_FSD_READFILEWITHSEEK)(PFILE file, LPVOID buffer, DWORD bytes, LPDWORD read,
                                         LPOVERLAPPED overlapped, DWORD offsetLow, DWORD offsetHigh);
typedef BOOL (*PFN_FSD_WRITEFILE)(PFILE file, LPCVOID buffer, DWORD bytes, LPDWORD written,
                                  LPOVERLAPPED overlapped);
typedef BOOL (*PFN_FSD_WRITEFILEWITHSEEK)(PFILE file, LPCVOID buffer, DWORD bytes, LPDWORD written,
                                          LPOVERLAPPED overlapped, DWORD offsetLow, DWORD offsetHigh);
typedef DWORD (*PFN_FSD_SETFILEPOINTER)(PFILE file, LONG distance, PLONG distanceHigh, DWORD method);
typedef DWORD (*PFN_FSD_GETFILESIZE)(PFILE file, LPDWORD sizeHigh);
typedef BOOL (*PFN_FSD_GETFILEINFORMATIONBYHANDLE)(PFILE file, LPBY_HANDLE_FILE_INFORMATION info);
typedef BOOL (*PFN_FSD_FLUSHFILEBUFFERS)(PFILE file);
typedef BOOL (*PFN_FSD_GETFILETIME)(PFILE file, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite);
typedef BOOL (*PFN_FSD_SETFILETIME)(PFILE file, const FILETIME* creation, const FILETIME* lastAccess,
                                    const FILETIME* lastWrite);
typedef BOOL (*PFN_FSD_SETENDOFFILE)(PFILE file);
typedef BOOL (*PFN_FSD_DEVICEIOCONTROL)(PFILE file, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                                        DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped);

// Search entries.
typedef BOOL (*PFN_FSD_FINDNEXTFILEW)(PSEARCH search, PWIN32_FIND_DATAW findData);
typedef BOOL (*PFN_FSD_FINDCLOSE)(PSEARCH search);
