// The storage manager's FSD side: loading an FSD for a disk, its volumes and
// the handles it hands out, the change records it reports, disks announced
// by block drivers, and the power cycles of the file systems.
#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "platform/faults.h"
#include "platform/modules.h"
#include "platform/storage.h"
#include "storage_internal.h"

namespace platform::storage {
namespace {

// Turns a LoadFSDEx call into mounted volumes and carries them until a power cycle. The call loads
// the module, binds its entries and either mounts at once or queues the load for DrainLoads.
// During the mount the FSD calls back into FSDMGR_RegisterVolume, which ties the new Mount to the
// FSD through t_mounting. Handles made later hold that Mount, so clearing its live flag cuts them
// off from the FSD. One State behind one mutex is shared by these steps, and the mutex is released
// before an FSD entry runs, since that entry may call back in here.
struct PendingLoad {
    std::shared_ptr<Fsd> fsd;
    HANDLE device;
};

// The fields are read and written with mu held. It is not recursive, so code holding it must not
// call a function that locks it, such as MountOf, nor an FSD entry that may register a volume or
// report a change.
struct State {
    std::mutex mu;
    std::map<HVOL, std::shared_ptr<Mount>> mounts;
    HVOL nextVolume = 0x00000C01;
    std::vector<std::shared_ptr<Fsd>> loaded;      // each holds one load of its module
    std::map<HDSK, std::shared_ptr<Fsd>> disks;    // the FSD last loaded for each disk
    std::deque<PendingLoad> pending;
    std::vector<Change> changes;
    BOOL changeResult = TRUE;
    std::map<std::u16string, FsdPowerHooks> hooks;  // by folded module name
    std::vector<HANDLE> diskHandles;                // devices opened as disks
    std::vector<DiskResult> diskResults;
};

// Allocated once and never destroyed, so a call made while static objects are torn down at exit
// still finds a usable mutex and maps.
State& S() {
    static State* s = new State;
    return *s;
}

// The FSD whose FSD_MountDisk runs on this thread.
thread_local const Fsd* t_mounting = nullptr;

// Works one UTF-16 unit at a time, so the length stays the same. The result serves as a key or for
// comparison; Mount::name keeps its registered spelling.
std::u16string Fold(std::u16string_view s) {
    std::u16string out(s);
    for (auto& c : out) c = towupper(c);
    return out;
}

// "\Windows\qorfsd.dll" -> "QORFSD.DLL": hooks are kept by module file name.
std::u16string ModuleKey(std::u16string_view dll) {
    size_t slash = dll.find_last_of(u"\\/");
    return Fold(slash == std::u16string_view::npos ? dll : dll.substr(slash + 1));
}

// The entries' prefix: the file name as given, without its extension, and '_'.
std::string PrefixOf(std::u16string_view dll) {
    size_t slash = dll.find_last_of(u"\\/");
    std::u16string_view base = slash == std::u16string_view::npos ? dll : dll.substr(slash + 1);
    // Only the last extension goes: "\Windows\qorfsd.dll" gives "qorfsd_", while "a.b.dll" gives
    // "a.b_". Case is kept because export names are case-sensitive.
    size_t dot = base.rfind(u'.');
    if (dot != std::u16string_view::npos) base = base.substr(0, dot);
    return ToUtf8(base) + "_";
}

// Looks up one optional entry. A module without it leaves null in `out`, which must be tested
// before a call. The last error is put back so that a missing entry does not show up as the error
// of the load.
template <typename T>
void Bind(HMODULE module, const std::string& name, T* out) {
    DWORD error = GetLastError();
    *out = reinterpret_cast<T>(GetProcAddressW(module, FromUtf8(name).c_str()));
    SetLastError(error);
}

// Returns null, with the last error set, when the module cannot be loaded or lacks FSD_MountDisk,
// the one entry required here. A returned Fsd stands for one load of the module; it has no
// destructor to free it, so Release or DropAll must.
std::shared_ptr<Fsd> Load(std::u16string_view dll) {
    auto fsd = std::make_shared<Fsd>();
    fsd->dll = dll;
    fsd->module = LoadLibraryW(fsd->dll.c_str());
    if (fsd->module == nullptr) return nullptr;
    HMODULE m = fsd->module;
    fsd->mountDisk = reinterpret_cast<PFN_FSD_MOUNTDISK>(GetProcAddressW(m, u"FSD_MountDisk"));
    if (fsd->mountDisk == nullptr) {
        FreeLibrary(m);
        // Set after FreeLibrary, which can change the last error itself.
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    const std::string p = PrefixOf(dll);
    Bind(m, "FSD_UnmountDisk", &fsd->unmountDisk);
    Bind(m, p + "CreateDirectoryW", &fsd->createDirectory);
    Bind(m, p + "RemoveDirectoryW", &fsd->removeDirectory);
    Bind(m, p + "GetFileAttributesW", &fsd->getFileAttributes);
    Bind(m, p + "SetFileAttributesW", &fsd->setFileAttributes);
    Bind(m, p + "CreateFileW", &fsd->createFile);
    Bind(m, p + "DeleteFileW", &fsd->deleteFile);
    Bind(m, p + "MoveFileW", &fsd->moveFile);
    Bind(m, p + "DeleteAndRenameFileW", &fsd->deleteAndRenameFile);
    Bind(m, p + "FindFirstFileW", &fsd->findFirstFile);
    Bind(m, p + "GetDiskFreeSpaceW", &fsd->getDiskFreeSpace);
    Bind(m, p + "GetVolumeInfo", &fsd->getVolumeInfo);
    Bind(m, p + "RegisterFileSystemFunction", &fsd->registerFileSystemFunction);
    Bind(m, p + "Notify", &fsd->notify);
    Bind(m, p + "CloseFile", &fsd->closeFile);
    Bind(m, p + "ReadFile", &fsd->readFile);
    Bind(m, p + "ReadFileWithSeek", &fsd->readFileWithSeek);
    Bind(m, p + "WriteFile", &fsd->writeFile);
    Bind(m, p + "WriteFileWithSeek", &fsd->writeFileWithSeek);
    Bind(m, p + "SetFilePointer", &fsd->setFilePointer);
    Bind(m, p + "GetFileSize", &fsd->getFileSize);
    Bind(m, p + "GetFileInformationByHandle", &fsd->getFileInformation);
    Bind(m, p + "FlushFileBuffers", &fsd->flushFileBuffers);
    Bind(m, p + "GetFileTime", &fsd->getFileTime);
    Bind(m, p + "SetFileTime", &fsd->setFileTime);
    Bind(m, p + "SetEndOfFile", &fsd->setEndOfFile);
    Bind(m, p + "DeviceIoControl", &fsd->deviceIoControl);
    Bind(m, p + "FindNextFileW", &fsd->findNextFile);
    Bind(m, p + "FindClose", &fsd->findClose);
    return fsd;
}

// Frees the storage manager's load of `fsd` unless a mount still uses it.
void Release(const std::shared_ptr<Fsd>& fsd) {
    {
        // A volume registered before its mount failed keeps the module loaded, as its Mount still
        // points at the module's entries. The test and the removal from the lists happen under one
        // lock, so they see the same set of mounts.
        std::lock_guard lock(S().mu);
        for (auto& [h, m] : S().mounts)
            if (m->fsd == fsd) return;
        std::erase(S().loaded, fsd);
        for (auto it = S().disks.begin(); it != S().disks.end();)
            it = it->second == fsd ? S().disks.erase(it) : std::next(it);
    }
    FreeLibrary(fsd->module);
}

// Handed to each FSD that exports RegisterFileSystemFunction. Records gather in order of arrival
// until TakeChanges fetches them, and the FSD gets back whatever SetChangeResult last set, TRUE by
// default.
BOOL ChangeFunction(PFILECHANGEINFO info) {
    if (info == nullptr) return FALSE;
    Change c{};
    c.size = info->cbSize;
    c.event = info->dwEvent;
    c.flags = info->dwFlags;
    if (info->pszPath1 != nullptr) c.path1 = info->pszPath1;
    c.hasPath2 = info->pszPath2 != nullptr;
    if (c.hasPath2) c.path2 = info->pszPath2;
    c.attributes = info->dwAttributes;
    // The high half is widened before the shift, or its bits would be lost: high 1 and low 2 give
    // 0x100000002.
    c.modified = (uint64_t(info->ftModified.dwHighDateTime) << 32) | info->ftModified.dwLowDateTime;
    c.fileSize = info->nFileSize;
    std::lock_guard lock(S().mu);
    S().changes.push_back(std::move(c));
    return S().changeResult;
}

// FSD_MountDisk for `device`, then the change function for each volume it
// registered there. The FSD's last error survives.
BOOL MountDisk(const std::shared_ptr<Fsd>& fsd, HANDLE device) {
    {
        // Recorded before the mount, so that a volume registered from another thread, where
        // t_mounting is null, can still find its FSD by disk.
        std::lock_guard lock(S().mu);
        S().disks[device] = fsd;
    }
    // Saved and put back rather than cleared: a mount started inside another one on this thread
    // must leave the outer FSD in place.
    const Fsd* outer = t_mounting;
    t_mounting = fsd.get();
    BOOL ok = fsd->mountDisk(device);
    t_mounting = outer;
    DWORD error = GetLastError();
    if (!ok) {
        Release(fsd);
        SetLastError(error);
        return FALSE;
    }
    // The values are collected first and used after the lock is gone, because an FSD may report a
    // change during registration and ChangeFunction takes the same mutex.
    std::vector<PVOLUME> values;
    {
        std::lock_guard lock(S().mu);
        for (auto& [h, m] : S().mounts)
            if (m->disk == device && m->fsd == fsd) values.push_back(m->value);
    }
    if (fsd->registerFileSystemFunction != nullptr)
        for (PVOLUME v : values) fsd->registerFileSystemFunction(v, ChangeFunction);
    SetLastError(error);
    return TRUE;
}

// The shared pointer keeps the Mount in memory even if the volume is deregistered as soon as the
// lock is released.
std::shared_ptr<Mount> MountOf(HVOL volume) {
    std::lock_guard lock(S().mu);
    auto it = S().mounts.find(volume);
    return it == S().mounts.end() ? nullptr : it->second;
}

HANDLE CreateHandle(HVOL volume, DWORD_PTR value, bool search) {
    auto mount = MountOf(volume);
    if (!mount) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    if (faults::ShouldFail(faults::Point::FsdHandle)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    using Tag = StorageObject::Tag;
    // A handle carrying the volume's own value stands for the volume itself: with mount->value
    // 0x50, a value of 0x50 gives FsdVolume and 0x60 gives FsdFile. Searches are decided first,
    // whatever their value.
    Tag tag = search ? Tag::FsdSearch : value == mount->value ? Tag::FsdVolume : Tag::FsdFile;
    return Insert(std::make_shared<FsdObject>(tag, mount, value));
}

// Picks the handles DropAll removes. Host files and host searches share the Storage kind but not
// these tags, so they are not selected.
bool IsFsdObject(const internal::KObject& o) {
    if (o.kind != internal::KObject::Kind::Storage) return false;
    auto tag = static_cast<const StorageObject&>(o).tag;
    return tag == StorageObject::Tag::FsdFile || tag == StorageObject::Tag::FsdVolume ||
           tag == StorageObject::Tag::FsdSearch;
}

// Everything the file systems held goes: mounts, their handles (never
// reaching the FSD again), the disks and the storage manager's loads.
void DropAll(bool restartModules) {
    std::vector<std::shared_ptr<Fsd>> loaded;
    std::vector<HANDLE> diskHandles;
    {
        std::lock_guard lock(S().mu);
        // Must come before the handles are dropped: FsdObject::Closed tests this flag and returns
        // without calling the FSD.
        for (auto& [h, m] : S().mounts) m->live = false;
        S().mounts.clear();
        S().disks.clear();
        S().pending.clear();
        // Moved out under the lock and released below without it, since closing a device or
        // unloading a module can run code that needs the mutex.
        loaded.swap(S().loaded);
        diskHandles.swap(S().diskHandles);
    }
    {
        std::lock_guard lock(internal::KernelMutex());
        internal::DropHandles(IsFsdObject);
    }
    for (HANDLE h : diskHandles) CloseHandle(h);
    std::vector<std::u16string> modules;
    for (auto& fsd : loaded) {
        // Each entry holds its own load, but a name is noted once. A module loaded for two disks
        // under one spelling is freed twice and restarted at most once, and only if some other
        // load remains.
        FreeLibrary(fsd->module);
        if (std::find(modules.begin(), modules.end(), fsd->dll) == modules.end()) modules.push_back(fsd->dll);
    }
    if (restartModules)
        for (auto& dll : modules)
            if (modules::LoadCount(dll) > 0) modules::RestartEntry(dll);
}

// Returns copies, so the hooks run without the lock. Keys are made unique first: an FSD loaded for
// two disks has its hooks called once.
std::vector<FsdPowerHooks> HooksOfLoaded() {
    std::lock_guard lock(S().mu);
    std::vector<std::u16string> keys;
    for (auto& fsd : S().loaded) {
        auto key = ModuleKey(fsd->dll);
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
    std::vector<FsdPowerHooks> hooks;
    for (auto& key : keys) {
        auto it = S().hooks.find(key);
        if (it != S().hooks.end()) hooks.push_back(it->second);
    }
    return hooks;
}

bool NamesBlockClass(HKEY key) {
    WCHAR buffer[512] = {};
    // Two characters of the zeroed buffer are held back, so at most 1020 of its 1024 bytes are
    // filled and the text ends in zero even if the stored value does not.
    DWORD size = sizeof buffer - 2 * sizeof(WCHAR), type = 0;
    if (RegQueryValueExW(key, u"IClass", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_MULTI_SZ))
        return false;
    // Each string is a class GUID, optionally followed by "=" and a name.
    const std::u16string wanted = Fold(BLOCK_DRIVER_GUID);
    size_t chars = size / sizeof(WCHAR);
    // For the list "{A}=x", "{B}" the offset goes 0, 6, 10 and the parts compared are "{A}" and
    // "{B}"; without '=' the whole string is compared. An empty string ends the list, and a REG_SZ
    // value stops after its first.
    for (size_t at = 0; at < chars && buffer[at] != 0;) {
        std::u16string s(buffer + at);
        at += s.size() + 1;
        if (Fold(s.substr(0, s.find(u'='))) == wanted) return true;
        if (type == REG_SZ) break;
    }
    return false;
}

}  // namespace

// At most one mount matches, because FSDMGR_RegisterVolume refuses a name that differs only in
// case.
std::shared_ptr<Mount> MountNamed(std::u16string_view name) {
    std::u16string folded = Fold(name);
    std::lock_guard lock(S().mu);
    for (auto& [h, m] : S().mounts)
        if (Fold(m->name) == folded) return m;
    return nullptr;
}

// Leaves the last error to the caller; Expect sets it. The kind test is what makes the downcast
// valid. Liveness is not looked at, so Owns stays true for a handle whose volume is gone.
std::shared_ptr<StorageObject> Lookup(HANDLE h) {
    std::lock_guard lock(internal::KernelMutex());
    auto object = internal::LookupHandle(h);
    if (!object || object->kind != internal::KObject::Kind::Storage) return nullptr;
    return std::static_pointer_cast<StorageObject>(object);
}

HANDLE Insert(std::shared_ptr<StorageObject> object) {
    std::lock_guard lock(internal::KernelMutex());
    return internal::InsertHandle(std::move(object));
}

bool Owns(HANDLE h) { return Lookup(h) != nullptr; }

// Volume handles close through closeFile just as files do; only searches use findClose. Once the
// volume is no longer live, the FSD is not called at all.
BOOL FsdObject::Closed() {
    if (!mount->live) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const Fsd* fsd = mount->fsd.get();
    if (tag == Tag::FsdSearch) {
        if (fsd == nullptr || fsd->findClose == nullptr) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
        }
        return fsd->findClose(value);
    }
    if (fsd == nullptr || fsd->closeFile == nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    return fsd->closeFile(value);
}

// Does nothing for a device without a name or without the block class in its key. Past those tests
// one DiskResult is recorded, also when the open or the load fails.
void DeviceActivated(const std::u16string& key, const std::u16string& name) {
    if (name.empty()) return;
    HKEY k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, 0, &k) != ERROR_SUCCESS) return;
    bool disk = NamesBlockClass(k);
    RegCloseKey(k);
    if (!disk) return;
    DiskResult result{name, FALSE, 0};
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        result.error = GetLastError();
    } else {
        // The disk's information and name are asked as a block device is;
        // the answers are not needed here.
        BYTE info[64] = {};
        WCHAR diskName[32] = {};
        DWORD returned = 0;
        ::DeviceIoControl(h, 1, nullptr, 0, info, sizeof info, &returned, nullptr);
        ::DeviceIoControl(h, 9, nullptr, 0, diskName, sizeof diskName, &returned, nullptr);
        struct {
            HANDLE device;
        } load{h};
        result.loaded = ::DeviceIoControl(h, 15, &load, sizeof load, nullptr, 0, &returned, nullptr);
        if (!result.loaded) {
            // Read before CloseHandle, which can overwrite it.
            result.error = GetLastError();
            CloseHandle(h);
        }
    }
    std::lock_guard lock(S().mu);
    // The handle of a loaded disk stays open until DropAll closes it.
    if (result.loaded) S().diskHandles.push_back(h);
    S().diskResults.push_back(result);
}

// Takes each load off the queue before mounting it, without the lock, so a load queued by a mount
// also runs in this call. The count includes mounts that failed.
size_t DrainLoads() {
    size_t ran = 0;
    for (;;) {
        PendingLoad next;
        {
            std::lock_guard lock(S().mu);
            if (S().pending.empty()) return ran;
            next = S().pending.front();
            S().pending.pop_front();
        }
        MountDisk(next.fsd, next.device);
        ran++;
    }
}

size_t PendingLoads() {
    std::lock_guard lock(S().mu);
    return S().pending.size();
}

std::vector<MountInfo> Mounts() {
    std::lock_guard lock(S().mu);
    std::vector<MountInfo> out;
    for (auto& [h, m] : S().mounts) out.push_back({h, m->name, m->fsd ? m->fsd->dll : u"", m->disk});
    return out;
}

// The swap leaves the list empty, so a record is handed out once.
std::vector<Change> TakeChanges() {
    std::lock_guard lock(S().mu);
    std::vector<Change> out;
    out.swap(S().changes);
    return out;
}

void SetChangeResult(BOOL result) {
    std::lock_guard lock(S().mu);
    S().changeResult = result;
}

std::vector<DiskResult> Disks() {
    std::lock_guard lock(S().mu);
    return S().diskResults;
}

// May come before the module is loaded. The folder is ignored, and a later registration for the
// same file name replaces the earlier one.
void RegisterPowerHooks(const std::u16string& dll, FsdPowerHooks hooks) {
    std::lock_guard lock(S().mu);
    S().hooks[ModuleKey(dll)] = hooks;
}

// The hooks are gathered before DropAll empties the list they are found through. In a clean
// shutdown every closeVolumes hook runs before the first dropDriver.
void CyclePower(PowerCycle mode) {
    auto hooks = HooksOfLoaded();
    if (mode == PowerCycle::CleanShutdown)
        for (auto& h : hooks)
            if (h.closeVolumes != nullptr) h.closeVolumes();
    for (auto& h : hooks)
        if (h.dropDriver != nullptr) h.dropDriver();
    DropAll(true);
}

// Unlike CyclePower, this closes no volumes and restarts no modules. Registered power hooks and
// the volume counter are kept.
void Reset() {
    for (auto& h : HooksOfLoaded())
        if (h.dropDriver != nullptr) h.dropDriver();
    DropAll(false);
    std::lock_guard lock(S().mu);
    S().changes.clear();
    S().changeResult = TRUE;
    S().diskResults.clear();
    SetHostRoot("");
}

}  // namespace platform::storage

using namespace platform::storage;

HVOL FSDMGR_RegisterVolume(HDSK disk, LPCWSTR name, PVOLUME volume) {
    if (name == nullptr || name[0] == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string n(name);
    if (n.size() >= MAX_PATH || n.find_first_of(u"\\/:*?\"<>|") != std::u16string::npos) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    if (platform::faults::ShouldFail(platform::faults::Point::VolumeRegister)) {
        SetLastError(ERROR_GEN_FAILURE);
        return 0;
    }
    auto m = std::make_shared<platform::storage::Mount>();
    m->disk = disk;
    m->name = n;
    m->value = volume;
    // The name is checked and taken under one lock: two mounts racing for a
    // name cannot both have it.
    std::lock_guard lock(S().mu);
    const std::u16string folded = Fold(n);
    for (auto& [h, other] : S().mounts) {
        if (Fold(other->name) == folded) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return 0;
        }
    }
    // Inside a mount on this thread the FSD is the one being mounted, whatever `disk` is.
    // Otherwise it is the one last loaded for that disk, and with neither, fsd stays null.
    if (t_mounting != nullptr) {
        for (auto& f : S().loaded)
            if (f.get() == t_mounting) m->fsd = f;
    } else {
        auto it = S().disks.find(disk);
        if (it != S().disks.end()) m->fsd = it->second;
    }
    m->handle = S().nextVolume++;
    S().mounts[m->handle] = m;
    return m->handle;
}

// Returns the length without the terminator, also for a null buffer: "Flash Disk" becomes "\Flash
// Disk", length 11, and needs room for 12 characters.
int FSDMGR_GetVolumeName(HVOL volume, LPWSTR buffer, int chars) {
    if (platform::faults::ShouldFail(platform::faults::Point::VolumeName)) {
        SetLastError(ERROR_GEN_FAILURE);
        return -1;
    }
    auto m = MountOf(volume);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    std::u16string full = u"\\" + m->name;
    int length = int(full.size());
    if (buffer == nullptr) return length;
    if (chars <= length) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return -1;
    }
    std::copy(full.begin(), full.end(), buffer);
    buffer[length] = 0;
    return length;
}

void FSDMGR_DeregisterVolume(HVOL volume) {
    std::lock_guard lock(S().mu);
    auto it = S().mounts.find(volume);
    if (it == S().mounts.end()) return;
    // Open handles still share this Mount; the cleared flag makes Expect refuse them.
    it->second->live = false;
    S().mounts.erase(it);
}

HANDLE FSDMGR_CreateFileHandle(HVOL volume, HANDLE, PFILE file) { return CreateHandle(volume, file, false); }

HANDLE FSDMGR_CreateSearchHandle(HVOL volume, HANDLE, PSEARCH search) { return CreateHandle(volume, search, true); }

BOOL LoadFSDEx(HANDLE device, LPCWSTR dll, DWORD flags) {
    if (dll == nullptr || dll[0] == 0 || flags > LOADFSD_SYNCH) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto fsd = Load(dll);
    if (!fsd) return FALSE;
    {
        std::lock_guard lock(S().mu);
        // Listed before the mount, because FSDMGR_RegisterVolume searches this list for the FSD
        // being mounted.
        S().loaded.push_back(fsd);
        if (flags == LOADFSD_ASYNCH) {
            // TRUE here means only that the load is queued; a mount that fails later in DrainLoads
            // is not reported to this caller.
            S().pending.push_back({fsd, device});
            return TRUE;
        }
    }
    return MountDisk(fsd, device);
}
