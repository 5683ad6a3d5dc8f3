// Inside the storage manager: the mounts, the handles it puts into the
// platform's handle table, path routing and the host folder's calls.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <fsdmgr.h>

#include "../core/kobjects_internal.h"
#include "file_owners.h"

namespace platform::storage {

// The entries of one loaded FSD, bound by its prefix.
struct Fsd {
    std::u16string dll;  // as given to LoadFSDEx
    HMODULE module = nullptr;
    PFN_FSD_MOUNTDISK mountDisk = nullptr;
    PFN_FSD_UNMOUNTDISK unmountDisk = nullptr;
    PFN_FSD_CREATEDIRECTORYW createDirectory = nullptr;
    PFN_FSD_REMOVEDIRECTORYW removeDirectory = nullptr;
    PFN_FSD_GETFILEATTRIBUTESW getFileAttributes = nullptr;
    PFN_FSD_SETFILEATTRIBUTESW setFileAttributes = nullptr;
    PFN_FSD_CREATEFILEW createFile = nullptr;
    PFN_FSD_DELETEFILEW deleteFile = nullptr;
    PFN_FSD_MOVEFILEW moveFile = nullptr;
    PFN_FSD_DELETEANDRENAMEFILEW deleteAndRenameFile = nullptr;
    PFN_FSD_FINDFIRSTFILEW findFirstFile = nullptr;
    PFN_FSD_GETDISKFREESPACEW getDiskFreeSpace = nullptr;
    PFN_FSD_GETVOLUMEINFO getVolumeInfo = nullptr;
    PFN_FSD_REGISTERFILESYSTEMFUNCTION registerFileSystemFunction = nullptr;
    PFN_FSD_NOTIFY notify = nullptr;
    PFN_FSD_CLOSEFILE closeFile = nullptr;
    PFN_FSD_READFILE readFile = nullptr;
    PFN_FSD_READFILEWITHSEEK readFileWithSeek = nullptr;
    PFN_FSD_WRITEFILE writeFile = nullptr;
    PFN_FSD_WRITEFILEWITHSEEK writeFileWithSeek = nullptr;
    PFN_FSD_SETFILEPOINTER setFilePointer = nullptr;
    PFN_FSD_GETFILESIZE getFileSize = nullptr;
    PFN_FSD_GETFILEINFORMATIONBYHANDLE getFileInformation = nullptr;
    PFN_FSD_FLUSHFILEBUFFERS flushFileBuffers = nullptr;
    PFN_FSD_GETFILETIME getFileTime = nullptr;
    PFN_FSD_SETFILETIME setFileTime = nullptr;
    PFN_FSD_SETENDOFFILE setEndOfFile = nullptr;
    PFN_FSD_DEVICEIOCONTROL deviceIoControl = nullptr;
    PFN_FSD_FINDNEXTFILEW findNextFile = nullptr;
    PFN_FSD_FINDCLOSE findClose = nullptr;
};

// A volume as registered; `fsd` is null when its disk came from no LoadFSDEx.
struct Mount {
    HVOL handle = 0;
    HDSK disk = nullptr;
    std::u16string name;  // "Flash Disk"
    PVOLUME value = 0;
    std::shared_ptr<const Fsd> fsd;
    std::atomic<bool> live{true};  // false once deregistered or power-cycled
};

// The mounted volume named `name` (without regard to case), or null.
std::shared_ptr<Mount> MountNamed(std::u16string_view name);

// Every handle the storage manager hands out is one of these in the
// platform's handle table; its tag decides which calls it serves.
struct StorageObject : internal::KObject {
    enum class Tag { FsdFile, FsdVolume, FsdSearch, HostFile, HostSearch };
    explicit StorageObject(Tag t) : KObject(Kind::Storage), tag(t) {}
    virtual bool Live() const { return true; }
    const Tag tag;
};

struct FsdObject : StorageObject {
    FsdObject(Tag t, std::shared_ptr<Mount> m, DWORD_PTR v) : StorageObject(t), mount(std::move(m)), value(v) {}
    BOOL Closed() override;  // the FSD's CloseFile or FindClose, once
    bool Live() const override { return mount->live; }
    const std::shared_ptr<Mount> mount;
    const DWORD_PTR value;
};

// The object behind a handle when it carries `tag`; null (ERROR_INVALID_HANDLE
// set) for a closed, forged or other handle.
std::shared_ptr<StorageObject> Lookup(HANDLE h);
template <typename T>
std::shared_ptr<T> Expect(HANDLE h, std::initializer_list<StorageObject::Tag> tags) {
    auto object = Lookup(h);
    if (object && object->Live())
        for (auto t : tags)
            if (object->tag == t) return std::static_pointer_cast<T>(object);
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}
HANDLE Insert(std::shared_ptr<StorageObject> object);

// Where a path goes.
struct Route {
    enum class Kind { Volume, VolumeFolder, Host, None } kind = Kind::None;
    std::shared_ptr<Mount> mount;  // Volume, VolumeFolder
    std::u16string rest;           // Volume: the path inside it, from its separator
    std::u16string hostPath;       // Host: the device path below the root ("Windows\\a.txt")
};
Route RoutePath(LPCWSTR path);
// Both paths on one volume (or both on the host); else ERROR_NOT_SAME_DEVICE is set.
bool SameDevice(const Route& a, const Route& b);

// The host folder's side of the file calls (host_folder.cpp); `path` is a
// Route's hostPath.
namespace host {
// The name rules of a device path (its leading separator kept): 0 or the
// Win32 error; wildcards only where a search allows them.
DWORD CheckPath(const std::u16string& path, size_t maximum, bool wildcards);
// Opens `relative` ('/'-separated, "" for `base` itself) below the folder
// `base` as openat does; a symbolic link that leads out of it is not
// followed (-1, errno EXDEV or ELOOP).
int OpenBeneath(int base, const std::string& relative, int flags, mode_t mode);

HANDLE CreateFile(const std::u16string& path, DWORD access, DWORD disposition, DWORD flags);
// The host file CreateFile opens, as a descriptor (-1, last error set).
int OpenFile(const std::u16string& path, DWORD access, DWORD disposition, bool* existed);
HANDLE FindFirst(const std::u16string& pattern, LPWIN32_FIND_DATAW data);
BOOL CreateDirectory(const std::u16string& path);
BOOL RemoveDirectory(const std::u16string& path);
BOOL DeleteFile(const std::u16string& path);
BOOL Move(const std::u16string& from, const std::u16string& to, bool replace);
DWORD GetAttributes(const std::u16string& path);
BOOL SetAttributes(const std::u16string& path, DWORD attributes);
BOOL GetFreeSpace(PULARGE_INTEGER freeToCaller, PULARGE_INTEGER total, PULARGE_INTEGER totalFree);

// Calls on a host file or search handle (the object is of that tag).
BOOL Read(StorageObject& file, LPVOID buffer, DWORD bytes, LPDWORD read);
BOOL Write(StorageObject& file, LPCVOID buffer, DWORD bytes, LPDWORD written);
BOOL Seek(StorageObject& file, LONGLONG offset);  // from the start
DWORD SetPointer(StorageObject& file, LONG distance, PLONG distanceHigh, DWORD method);
BOOL SetEnd(StorageObject& file);
BOOL Flush(StorageObject& file);
DWORD GetSize(StorageObject& file, LPDWORD high);
BOOL GetTimes(StorageObject& file, LPFILETIME creation, LPFILETIME access, LPFILETIME write);
BOOL SetTimes(StorageObject& file, const FILETIME* creation, const FILETIME* access, const FILETIME* write);
BOOL GetInformation(StorageObject& file, LPBY_HANDLE_FILE_INFORMATION info);
BOOL FindNext(StorageObject& search, LPWIN32_FIND_DATAW data);
}  // namespace host

}  // namespace platform::storage
