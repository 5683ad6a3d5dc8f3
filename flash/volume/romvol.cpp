// Romvol: device contexts, open records, the disk control codes and the
// binding of the file system's control entry.
#include "romvol.h"

#include <cstring>
#include <mutex>

#include <fsdmgr.h>

namespace {

struct OpenRecord;

struct DeviceContext {
    OpenRecord* openList;   // oldest first
    HANDLE lock;            // auto-reset event, signalled while free
    LPWSTR registryPath;    // copy of the active key, or none
    HANDLE disk;            // the device handle of the last accepted load, for the format forward
    DeviceContext* nextLive;
};

struct OpenRecord {
    DeviceContext* owner;
    OpenRecord* next;
};

// Every live context, and through their open lists every live open record.
// A record or context is looked up here before it is touched, so that a
// stale one (closed twice, or after Deinit) is refused instead of read.
// Each entry that changes a list holds this lock and then the context's own.
std::mutex g_liveLock;
DeviceContext* g_live = nullptr;

// Process-wide binding of the file system's control entry.
typedef BOOL (*PFN_FSD_IOCONTROL)(PVOID handle, DWORD code, PVOID in, DWORD inSize, PVOID out,
                                  DWORD outSize, PDWORD returned, OVERLAPPED* overlapped);
std::mutex g_bindLock;
HMODULE g_fsdLibrary = nullptr;
PFN_FSD_IOCONTROL g_fsdIoControl = nullptr;

constexpr WCHAR kDiskName[] = u"XQOR";
constexpr DWORD kDiskNameBytes = sizeof kDiskName;  // with the terminator
static_assert(kDiskNameBytes == 10);

// Holds g_liveLock.
bool IsLive(const DeviceContext* context) {
    for (DeviceContext* c = g_live; c != nullptr; c = c->nextLive)
        if (c == context) return true;
    return false;
}

// Holds g_liveLock. The owner of a live record; nullptr for anything else.
// Compares addresses only: `record` is never read unless it is found.
DeviceContext* LiveOwner(const OpenRecord* record) {
    if (record == nullptr) return nullptr;
    for (DeviceContext* c = g_live; c != nullptr; c = c->nextLive)
        for (OpenRecord* r = c->openList; r != nullptr; r = r->next)
            if (r == record) return c;
    return nullptr;
}

bool TakeLock(DeviceContext* context) { return WaitForSingleObject(context->lock, INFINITE) == WAIT_OBJECT_0; }
void GiveLock(DeviceContext* context) { SetEvent(context->lock); }

void CopyPath(DeviceContext* context, LPCWSTR path) {
    LPCWSTR mapped =
        static_cast<LPCWSTR>(MapPtrToProcess(const_cast<LPWSTR>(path), GetCallerProcess()));
    if (mapped == nullptr) return;
    size_t length = wcslen(mapped);
    if (length >= 0x7FFFFFFFu / sizeof(WCHAR)) return;
    UINT bytes = UINT((length + 1) * sizeof(WCHAR));
    LPWSTR copy = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, bytes));
    if (copy == nullptr) return;
    std::memcpy(copy, mapped, bytes);
    context->registryPath = copy;
}

void Unlink(DeviceContext* context) {
    for (DeviceContext** p = &g_live; *p != nullptr; p = &(*p)->nextLive) {
        if (*p == context) {
            *p = context->nextLive;
            return;
        }
    }
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Binds the control entry once the library loads; a library that loaded
// without the export stays loaded and the export is not looked up again.
PFN_FSD_IOCONTROL BindFsd(DWORD* error) {
    std::lock_guard<std::mutex> guard(g_bindLock);
    if (g_fsdLibrary == nullptr) {
        g_fsdLibrary = LoadLibraryW(u"QORFSD.DLL");
        if (g_fsdLibrary != nullptr)
            g_fsdIoControl = reinterpret_cast<PFN_FSD_IOCONTROL>(
                GetProcAddressW(g_fsdLibrary, u"QORFSD_DeviceIoControl"));
    }
    if (g_fsdLibrary == nullptr) *error = ERROR_MOD_NOT_FOUND;
    else if (g_fsdIoControl == nullptr) *error = ERROR_PROC_NOT_FOUND;
    return g_fsdIoControl;
}

void DropFsdBinding() {
    std::lock_guard<std::mutex> guard(g_bindLock);
    if (g_fsdLibrary != nullptr) FreeLibrary(g_fsdLibrary);
    g_fsdLibrary = nullptr;
    g_fsdIoControl = nullptr;
}

BOOL LoadFsd(DeviceContext* context, PBYTE in, DWORD inSize, DWORD flags) {
    if (in == nullptr || inSize < sizeof(HANDLE)) return Fail(ERROR_INVALID_PARAMETER);
    HANDLE disk;
    std::memcpy(&disk, in, sizeof disk);
    // No lock is held across the load: a synchronous one mounts the volume
    // before it returns.
    if (!LoadFSDEx(disk, u"qorfsd.dll", flags)) return Fail(ERROR_NOT_READY);
    std::lock_guard<std::mutex> guard(g_liveLock);
    if (IsLive(context)) context->disk = disk;
    return TRUE;
}

// Forwarded with the disk's handle: the file system knows its mounted
// volumes by the disk they were mounted on.
BOOL ForwardFormat(HANDLE disk, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize, PDWORD returned) {
    DWORD error = 0;
    PFN_FSD_IOCONTROL forward = BindFsd(&error);
    if (forward == nullptr) return Fail(error);
    if (disk == nullptr) return Fail(ERROR_NOT_READY);  // no file system was loaded for the device
    if (!forward(disk, DISK_IOCTL_FORMAT_MEDIA, in, inSize, out, outSize, returned, nullptr))
        return Fail(ERROR_NOT_READY);
    return TRUE;
}

BOOL GetName(PBYTE out, DWORD outSize, PDWORD returned) {
    if (out == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (returned != nullptr) *returned = kDiskNameBytes;
    if (outSize < kDiskNameBytes) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(out, kDiskName, kDiskNameBytes);
    return TRUE;
}

}  // namespace

namespace romvol {

BOOL DllMain(HANDLE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(static_cast<HMODULE>(instance));
    if (reason == DLL_PROCESS_DETACH) DropFsdBinding();
    return TRUE;
}

}  // namespace romvol

DWORD_PTR QOR_Init(LPCWSTR activeKey, LPCVOID) {
    DeviceContext* context = static_cast<DeviceContext*>(LocalAlloc(LPTR, sizeof(DeviceContext)));
    if (context == nullptr) return 0;
    context->lock = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    if (context->lock == nullptr) {
        LocalFree(context);
        return 0;
    }
    if (activeKey != nullptr) CopyPath(context, activeKey);
    std::lock_guard<std::mutex> guard(g_liveLock);
    context->nextLive = g_live;
    g_live = context;
    return reinterpret_cast<DWORD_PTR>(context);
}

BOOL QOR_Deinit(DWORD_PTR handle) {
    DeviceContext* context = reinterpret_cast<DeviceContext*>(handle);
    std::lock_guard<std::mutex> guard(g_liveLock);
    if (context == nullptr || !IsLive(context)) return Fail(ERROR_INVALID_HANDLE);
    if (!TakeLock(context)) return FALSE;
    Unlink(context);
    for (OpenRecord* r = context->openList; r != nullptr;) {
        OpenRecord* next = r->next;
        LocalFree(r);
        r = next;
    }
    if (context->registryPath != nullptr) LocalFree(context->registryPath);
    CloseHandle(context->lock);
    LocalFree(context);
    return TRUE;
}

DWORD_PTR QOR_Open(DWORD_PTR handle, DWORD, DWORD) {
    DeviceContext* context = reinterpret_cast<DeviceContext*>(handle);
    std::lock_guard<std::mutex> guard(g_liveLock);
    if (context == nullptr || !IsLive(context)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (!TakeLock(context)) return 0;
    OpenRecord** tail = &context->openList;
    while (*tail != nullptr) tail = &(*tail)->next;
    OpenRecord* record = static_cast<OpenRecord*>(LocalAlloc(LPTR, sizeof(OpenRecord)));
    if (record != nullptr) {
        record->owner = context;
        *tail = record;
    }
    GiveLock(context);
    return reinterpret_cast<DWORD_PTR>(record);
}

BOOL QOR_Close(DWORD_PTR handle) {
    OpenRecord* record = reinterpret_cast<OpenRecord*>(handle);
    std::lock_guard<std::mutex> guard(g_liveLock);
    DeviceContext* context = LiveOwner(record);
    if (context == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (!TakeLock(context)) return FALSE;
    for (OpenRecord** p = &context->openList; *p != nullptr; p = &(*p)->next) {
        if (*p == record) {
            *p = record->next;
            break;
        }
    }
    LocalFree(record);
    GiveLock(context);
    return TRUE;
}

// A volume driver moves no data of its own.
DWORD QOR_Read(DWORD_PTR, LPVOID, DWORD) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0xFFFFFFFFu;
}

DWORD QOR_Write(DWORD_PTR, LPCVOID, DWORD) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0xFFFFFFFFu;
}

DWORD QOR_Seek(DWORD_PTR, LONG, DWORD) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0xFFFFFFFFu;
}

void QOR_PowerUp(DWORD_PTR) {}
void QOR_PowerDown(DWORD_PTR) {}

BOOL QOR_IOControl(DWORD_PTR handle, DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize,
                   PDWORD returned) {
    DeviceContext* context;
    HANDLE disk;
    {
        std::lock_guard<std::mutex> guard(g_liveLock);
        context = LiveOwner(reinterpret_cast<OpenRecord*>(handle));
        if (context == nullptr) return Fail(ERROR_INVALID_HANDLE);
        disk = context->disk;
    }
    switch (code) {
    case DISK_IOCTL_GETINFO:
        // The caller would otherwise read its own uninitialised bytes as disk information.
        if (out != nullptr) std::memset(out, 0, outSize);
        if (returned != nullptr) *returned = out != nullptr ? outSize : 0;
        return TRUE;
    case DISK_IOCTL_SETINFO:
        return TRUE;
    case DISK_IOCTL_INITIALIZED:
        return LoadFsd(context, in, inSize, LOADFSD_ASYNCH);
    case IOCTL_ROMVOL_LOAD_SYNCHRONOUS:
        return LoadFsd(context, in, inSize, LOADFSD_SYNCH);
    case DISK_IOCTL_FORMAT_MEDIA:
        return ForwardFormat(disk, in, inSize, out, outSize, returned);
    case DISK_IOCTL_GETNAME:
        return GetName(out, outSize, returned);
    default:
        return Fail(ERROR_INVALID_PARAMETER);
    }
}
