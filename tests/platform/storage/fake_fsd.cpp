/*
 * Keeps a whole file system in memory behind the entry points a storage manager calls, and writes
 * a log line for the calls it gets. Install empties the shared State and registers the module;
 * MountDisk then hands the address of a Volume to FSDMGR_RegisterVolume, and later calls are
 * expected to bring that address back. Opening a file or starting a search makes a heap record,
 * whose address goes out through an FSDMGR handle call and comes back to the read, write, next and
 * close entries. Each address is looked up in State before it is used, so a mount must come before
 * any file call.
 */
#include "fake_fsd.h"

#include <algorithm>
#include <cstring>

#include "platform/modules.h"
#include "platform/storage.h"

namespace fakefs {
namespace {

// The words differ by type, so a live search record handed to a file entry is still caught,
// although its address is in the set of open records.
constexpr uint32_t kVolumeMagic = 0x564F4C31;  // "VOL1"
constexpr uint32_t kFileMagic = 0x46494C45;    // "FILE"
constexpr uint32_t kSearchMagic = 0x53524348;  // "SRCH"

// The magic word has to stay the first member here and in Search, because FreeEverything reads it
// before it knows which of the two it holds. The record keeps the folded key and not the text, so
// two opens of one path share their data but each has its own position.
struct File {
    uint32_t magic = kFileMagic;
    std::u16string path;
    size_t position = 0;
};

// The names are copied when the search starts, so files made or deleted later do not change a
// running search. The index is that of the name the next FindNextEntry call returns.
struct Search {
    uint32_t magic = kSearchMagic;
    std::vector<std::u16string> names;
    size_t next = 0;
};

// Keys in the files and directories of State are folded, so each lookup has to fold its path
// first: "/a.txt" and "\A.txt" both become "\A.TXT". Each UTF-16 unit is converted by itself.
std::u16string Fold(std::u16string s) {
    for (auto& c : s) c = c == u'/' ? u'\\' : towupper(c);
    return s;
}

void Log(const std::string& s) { S().log.push_back(s); }
// Logs the path as the caller passed it, before any folding, so a test can check the exact
// spelling that reached the driver.
void Log(const std::string& s, const char16_t* path) { Log(s + " " + platform::ToUtf8(path)); }

// The list is searched by address first, and the magic word is read only when the address is
// known, so a stray pointer is logged and not dereferenced. Sets no last error; that is left to
// the caller.
Volume* AsVolume(PVOLUME v) {
    auto* vol = reinterpret_cast<Volume*>(v);
    if (std::find(S().volumes.begin(), S().volumes.end(), vol) == S().volumes.end() || vol->magic != kVolumeMagic) {
        Log("BAD volume");
        return nullptr;
    }
    return vol;
}

// Set lookup comes before the read of the magic word, for the same reason as in AsVolume. The set
// holds void pointers made from File and Search pointers, so the cast back is exact once the magic
// word matches T.
template <typename T>
T* AsRecord(DWORD_PTR v, uint32_t magic) {
    void* p = reinterpret_cast<void*>(v);
    if (S().records.count(p) == 0 || static_cast<T*>(p)->magic != magic) {
        Log("BAD record");
        return nullptr;
    }
    return static_cast<T*>(p);
}

// Lets an entry set its error and return in one statement.
BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

BOOL DllEntry(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        if (!DisableThreadLibraryCalls(instance)) return Fail(ERROR_DLL_INIT_FAILED);
        S().attaches++;
    } else if (reason == DLL_PROCESS_DETACH) {
        S().detaches++;
    }
    return TRUE;
}

// Registers the volume first, then asks for the name it was really given, and lists it in State
// only when both worked. The clean mark is used up even by a mount that fails, so after one
// CloseVolumes only the next mount logs "mount clean".
BOOL MountDisk(HDSK disk) {
    Log(S().cleanOnFlash ? "mount clean" : "mount repair");
    S().cleanOnFlash = false;
    if (S().failMount != 0) return Fail(S().failMount);
    auto* vol = new Volume{kVolumeMagic, 0, u""};
    std::u16string name = S().names.empty() ? u"Fake Vol" : S().names.front();
    // The last name stays in the queue and is used again: with A and B queued, three mounts
    // register A, B and B.
    if (!S().names.empty() && S().names.size() > 1) S().names.pop_front();
    vol->handle = FSDMGR_RegisterVolume(disk, name.c_str(), reinterpret_cast<PVOLUME>(vol));
    if (vol->handle == 0) {
        delete vol;
        return Fail(ERROR_NOT_READY);
    }
    // The first call passes no buffer and only asks for the length, which does not count the
    // terminator: a length of 8 needs a buffer of 9, cut back to 8 afterwards. A negative length
    // is a failure and skips the second call.
    int length = FSDMGR_GetVolumeName(vol->handle, nullptr, 0);
    std::u16string full(length > 0 ? size_t(length) + 1 : 1, u'\0');
    if (length < 0 || FSDMGR_GetVolumeName(vol->handle, full.data(), length + 1) != length) {
        // Deregister before the delete, or the manager would be left with the address of a freed
        // record.
        FSDMGR_DeregisterVolume(vol->handle);
        delete vol;
        return Fail(ERROR_NOT_READY);
    }
    full.resize(size_t(length));
    vol->fullName = full;
    // From here on AsVolume accepts the address; a call arriving earlier would be logged as "BAD
    // volume".
    S().volumes.push_back(vol);
    return TRUE;
}

// Refuses and frees nothing; volumes stay listed until FreeEverything.
BOOL UnmountDisk(HDSK) { return FALSE; }

HANDLE CreateFileEntry(PVOLUME v, HANDLE process, LPCWSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES,
                       DWORD disposition, DWORD, HANDLE) {
    Log("CreateFileW", path);
    Volume* vol = AsVolume(v);
    if (vol == nullptr) return INVALID_HANDLE_VALUE;
    // An open of the volume itself: the handle carries the Volume's address in place of a File's,
    // which is why CloseFileEntry and IoControlEntry look in the volume list first. The name is
    // compared unfolded, so its case matters.
    if (access == 0 && disposition == OPEN_EXISTING && std::u16string(path) == u"\\VOL1:")
        return FSDMGR_CreateFileHandle(vol->handle, process, reinterpret_cast<PFILE>(vol));
    std::u16string key = Fold(path);
    bool exists = S().files.count(key) != 0;
    if (disposition == OPEN_EXISTING && !exists) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Reached by every disposition except OPEN_EXISTING on a missing file. CREATE_ALWAYS empties
    // what was there, and a missing file starts empty.
    if (!exists || disposition == CREATE_ALWAYS) S().files[key] = "";
    auto* f = new File{kFileMagic, key, 0};
    // The record is listed before the handle is made, so it is already valid if the manager calls
    // back during that call.
    S().records.insert(f);
    // A test picks this value to see what last error a successful open leaves behind. It is set
    // before the handle call, which may still replace it.
    SetLastError(S().createLastError);
    HANDLE h = FSDMGR_CreateFileHandle(vol->handle, process, reinterpret_cast<PFILE>(f));
    if (h == INVALID_HANDLE_VALUE) {  // refused: nothing stays open
        S().records.erase(f);
        delete f;
    }
    return h;
}

// Only the address is compared with the volumes, so passing a File here does no harm. Closing a
// volume handle frees nothing, since the Volume belongs to the mount and not to the handle.
BOOL CloseFileEntry(PFILE file) {
    auto* vol = reinterpret_cast<Volume*>(file);
    if (std::find(S().volumes.begin(), S().volumes.end(), vol) != S().volumes.end()) {
        Log("CloseFile volume");
        return TRUE;
    }
    File* f = AsRecord<File>(file, kFileMagic);
    if (f == nullptr) return Fail(ERROR_INVALID_HANDLE);
    // Has to come before the delete, as the path lives in the record.
    Log("CloseFile", f->path.c_str());
    S().records.erase(f);
    delete f;
    return TRUE;
}

BOOL ReadFileEntry(PFILE file, LPVOID buffer, DWORD bytes, LPDWORD read, LPOVERLAPPED) {
    File* f = AsRecord<File>(file, kFileMagic);
    if (f == nullptr) return Fail(ERROR_INVALID_HANDLE);
    Log("ReadFile", f->path.c_str());
    const std::string& data = S().files[f->path];
    // Limits the count to what is left: 5 bytes of data at position 3 with 10 asked for gives 2.
    // The comparison comes first because the unsigned subtraction would wrap for a position past
    // the end. At the end the read succeeds with 0 bytes.
    size_t n = std::min<size_t>(bytes, data.size() > f->position ? data.size() - f->position : 0);
    std::memcpy(buffer, data.data() + f->position, n);
    f->position += n;
    *read = DWORD(n);
    return TRUE;
}

BOOL WriteFileEntry(PFILE file, LPCVOID buffer, DWORD bytes, LPDWORD written, LPOVERLAPPED) {
    File* f = AsRecord<File>(file, kFileMagic);
    if (f == nullptr) return Fail(ERROR_INVALID_HANDLE);
    Log("WriteFile", f->path.c_str());
    std::string& data = S().files[f->path];
    // The test is on the size of this one request, not on what the volume holds, so a test chooses
    // the failure by writing exactly 13 bytes. Neither the data nor the position changes.
    if (bytes == 13) {  // a full volume: what fits, and the reason
        *written = 0;
        return Fail(ERROR_DISK_FULL);
    }
    // Grows the file but does not shrink it: 3 bytes at position 4 of a 10-byte file keep the size
    // at 10, and at position 9 make it 12. The copy needs the room to be there first.
    data.resize(std::max(data.size(), f->position + bytes));
    std::memcpy(data.data() + f->position, buffer, bytes);
    f->position += bytes;
    *written = bytes;
    SetLastError(S().writeLastError);
    return TRUE;
}

DWORD GetFileSizeEntry(PFILE file, LPDWORD high) {
    File* f = AsRecord<File>(file, kFileMagic);
    // The comma drops the FALSE from Fail, which would read as a size of 0, and returns the size
    // that marks an error.
    if (f == nullptr) return Fail(ERROR_INVALID_HANDLE), INVALID_FILE_SIZE;
    Log("GetFileSize", f->path.c_str());
    if (high != nullptr) *high = 0;
    return DWORD(S().files[f->path].size());
}

BOOL IoControlEntry(PFILE file, DWORD code, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) {
    auto* vol = reinterpret_cast<Volume*>(file);
    bool volume = std::find(S().volumes.begin(), S().volumes.end(), vol) != S().volumes.end();
    // The volume test comes first because AsRecord would log a volume's address as "BAD record".
    if (!volume && AsRecord<File>(file, kFileMagic) == nullptr) return Fail(ERROR_INVALID_HANDLE);
    Log("DeviceIoControl " + std::to_string(code) + (volume ? " volume" : " file"));
    return TRUE;
}

// Only folders made through CreateDirectoryEntry count as directories. A file at "\d\a.txt" does
// not make "\d" exist.
DWORD GetAttributesEntry(PVOLUME v, LPCWSTR path) {
    Log("GetFileAttributesW", path);
    if (AsVolume(v) == nullptr) return INVALID_FILE_ATTRIBUTES;
    std::u16string key = Fold(path);
    if (S().directories.count(key)) return FILE_ATTRIBUTE_DIRECTORY;
    if (S().files.count(key)) return FILE_ATTRIBUTE_ARCHIVE;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
}

BOOL CreateDirectoryEntry(PVOLUME v, LPCWSTR path, LPSECURITY_ATTRIBUTES) {
    Log("CreateDirectoryW", path);
    if (AsVolume(v) == nullptr) return Fail(ERROR_INVALID_HANDLE);
    S().directories.insert(Fold(path));
    return TRUE;
}

BOOL MoveFileEntry(PVOLUME v, LPCWSTR from, LPCWSTR to) {
    Log("MoveFileW " + platform::ToUtf8(from) + " " + platform::ToUtf8(to));
    if (AsVolume(v) == nullptr) return Fail(ERROR_INVALID_HANDLE);
    auto it = S().files.find(Fold(from));
    if (it == S().files.end()) return Fail(ERROR_FILE_NOT_FOUND);
    // Adding a key to a std::map leaves other iterators valid, so the source can still be read
    // here.
    S().files[Fold(to)] = it->second;
    S().files.erase(Fold(from));
    return TRUE;
}

// Only the call and its argument order are recorded; the stored files stay as they are, so a test
// has to look at the log for the effect.
BOOL DeleteAndRenameEntry(PVOLUME v, LPCWSTR destination, LPCWSTR source) {
    Log("DeleteAndRenameFileW " + platform::ToUtf8(destination) + " " + platform::ToUtf8(source));
    return AsVolume(v) != nullptr ? TRUE : Fail(ERROR_INVALID_HANDLE);
}

BOOL DeleteFileEntry(PVOLUME v, LPCWSTR path) {
    Log("DeleteFileW", path);
    if (AsVolume(v) == nullptr) return Fail(ERROR_INVALID_HANDLE);
    return S().files.erase(Fold(path)) != 0 ? TRUE : Fail(ERROR_FILE_NOT_FOUND);
}

// The pattern is logged but not applied: each file of the volume is listed, in key order and in
// folded spelling. Only the leading separator is cut, so "\D\A.TXT" is listed as "D\A.TXT".
HANDLE FindFirstEntry(PVOLUME v, HANDLE process, LPCWSTR pattern, PWIN32_FIND_DATAW data) {
    Log("FindFirstFileW", pattern);
    Volume* vol = AsVolume(v);
    if (vol == nullptr) return INVALID_HANDLE_VALUE;
    auto* s = new Search;
    for (auto& [path, text] : S().files) s->names.push_back(path.substr(1));
    if (s->names.empty()) {
        delete s;
        SetLastError(ERROR_NO_MORE_FILES);
        return INVALID_HANDLE_VALUE;
    }
    *data = WIN32_FIND_DATAW{};
    // The copy brings no terminator; the zeroed structure supplies it, so a name has to be shorter
    // than cFileName.
    std::copy(s->names[0].begin(), s->names[0].end(), data->cFileName);
    s->next = 1;
    S().records.insert(s);
    HANDLE h = FSDMGR_CreateSearchHandle(vol->handle, process, reinterpret_cast<PSEARCH>(s));
    if (h == INVALID_HANDLE_VALUE) {
        S().records.erase(s);
        delete s;
    }
    return h;
}

// FindFirstEntry has already given out name 0. With two names, the first call here returns name 1,
// and further calls fail without touching the caller's data.
BOOL FindNextEntry(PSEARCH search, PWIN32_FIND_DATAW data) {
    Search* s = AsRecord<Search>(search, kSearchMagic);
    if (s == nullptr) return Fail(ERROR_INVALID_HANDLE);
    Log("FindNextFileW");
    if (s->next >= s->names.size()) return Fail(ERROR_NO_MORE_FILES);
    *data = WIN32_FIND_DATAW{};
    std::copy(s->names[s->next].begin(), s->names[s->next].end(), data->cFileName);
    s->next++;
    return TRUE;
}

BOOL FindCloseEntry(PSEARCH search) {
    Search* s = AsRecord<Search>(search, kSearchMagic);
    if (s == nullptr) return Fail(ERROR_INVALID_HANDLE);
    Log("FindClose");
    // Taken out of the set before it is freed, so a second close with the same value is logged as
    // "BAD record" and reads no freed memory, as long as the address has not been used again.
    S().records.erase(s);
    delete s;
    return TRUE;
}

// One sector of 1024 bytes per cluster makes the byte counts easy to check: 0x500000 clusters are
// 5 GiB in total, more than 32 bits can hold.
BOOL FreeSpaceEntry(PVOLUME v, LPCWSTR path, PDWORD sectorsPerCluster, PDWORD bytesPerSector, PDWORD freeClusters,
                    PDWORD totalClusters) {
    Log("GetDiskFreeSpaceW", path);
    if (AsVolume(v) == nullptr) return Fail(ERROR_INVALID_HANDLE);
    *sectorsPerCluster = 1;
    *bytesPerSector = 1024;
    *freeClusters = 0x300000;  // 3 GiB: the product needs 64 bits
    *totalClusters = 0x500000;
    return TRUE;
}

BOOL VolumeInfoEntry(PVOLUME v, PCE_VOLUME_INFO info) {
    Log("GetVolumeInfo");
    if (AsVolume(v) == nullptr) return Fail(ERROR_INVALID_HANDLE);
    *info = CE_VOLUME_INFO{};
    info->cbSize = sizeof(CE_VOLUME_INFO);
    info->dwBlockSize = 1024;
    return TRUE;
}

// Holds one function, the last registered, for ReportChange to call.
BOOL RegisterFunctionEntry(PVOLUME v, PFN_FILE_CHANGE function) {
    Log("RegisterFileSystemFunction");
    if (AsVolume(v) == nullptr) return Fail(ERROR_INVALID_HANDLE);
    S().changeFunction = function;
    return TRUE;
}

// Each record has to be deleted as its own type for its strings to be released, so the magic word
// decides the cast. The log, the queued names, the counters and the clean mark are left alone.
void FreeEverything() {
    for (void* r : S().records) {
        if (static_cast<File*>(r)->magic == kFileMagic) delete static_cast<File*>(r);
        else delete static_cast<Search*>(r);
    }
    S().records.clear();
    for (Volume* v : S().volumes) delete v;
    S().volumes.clear();
    S().files.clear();
    S().directories.clear();
    S().changeFunction = nullptr;
}

// Leaves only the mark that the next MountDisk reads; volumes and open records stay until
// DropDriver.
void CloseVolumes() {
    Log("closeVolumes");
    S().cleanOnFlash = true;
}

// The stored files go too, but the clean mark survives, so a mount after CloseVolumes and
// DropDriver logs "mount clean", and one after DropDriver alone logs "mount repair".
void DropDriver() {
    Log("dropDriver");
    FreeEverything();
}

}  // namespace

// Built at first use and not freed, so it stays valid while other static objects are destroyed at
// exit.
State& S() {
    static State* s = new State;
    return *s;
}

void Install() {
    // Must come before the assignment below, which would overwrite the lists of raw pointers and
    // leak what they point to.
    FreeEverything();
    S() = State{};
    using platform::modules::Proc;
    // The entries under the prefix in lower case, as the module's name is given.
    platform::modules::Register(kDll,
                                {
                                    {"FSD_MountDisk", Proc(MountDisk)},
                                    {"FSD_UnmountDisk", Proc(UnmountDisk)},
                                    {"fakefs_CreateFileW", Proc(CreateFileEntry)},
                                    {"fakefs_CloseFile", Proc(CloseFileEntry)},
                                    {"fakefs_ReadFile", Proc(ReadFileEntry)},
                                    {"fakefs_WriteFile", Proc(WriteFileEntry)},
                                    {"fakefs_GetFileSize", Proc(GetFileSizeEntry)},
                                    {"fakefs_DeviceIoControl", Proc(IoControlEntry)},
                                    {"fakefs_GetFileAttributesW", Proc(GetAttributesEntry)},
                                    {"fakefs_CreateDirectoryW", Proc(CreateDirectoryEntry)},
                                    {"fakefs_MoveFileW", Proc(MoveFileEntry)},
                                    {"fakefs_DeleteAndRenameFileW", Proc(DeleteAndRenameEntry)},
                                    {"fakefs_DeleteFileW", Proc(DeleteFileEntry)},
                                    {"fakefs_FindFirstFileW", Proc(FindFirstEntry)},
                                    {"fakefs_FindNextFileW", Proc(FindNextEntry)},
                                    {"fakefs_FindClose", Proc(FindCloseEntry)},
                                    {"fakefs_GetDiskFreeSpaceW", Proc(FreeSpaceEntry)},
                                    {"fakefs_GetVolumeInfo", Proc(VolumeInfoEntry)},
                                    {"fakefs_RegisterFileSystemFunction", Proc(RegisterFunctionEntry)},
                                },
                                DllEntry);
    platform::storage::RegisterPowerHooks(kDll, {CloseVolumes, DropDriver});
}

// Returns FALSE when no function is registered, which looks the same as a FALSE from the function
// itself.
BOOL ReportChange(DWORD event, const std::u16string& path1, const std::u16string* path2) {
    if (S().changeFunction == nullptr) return FALSE;
    // Zero-filled, so the copies below end in a terminator; each path has to be shorter than
    // MAX_PATH.
    WCHAR first[MAX_PATH] = {}, second[MAX_PATH] = {};
    std::copy(path1.begin(), path1.end(), first);
    if (path2 != nullptr) std::copy(path2->begin(), path2->end(), second);
    FILECHANGEINFO info{};
    info.cbSize = sizeof info;
    info.dwEvent = event;
    info.dwFlags = SHCNF_PATH | SHCNF_FLUSHNOWAIT;
    info.pszPath1 = first;
    info.pszPath2 = path2 != nullptr ? second : nullptr;
    info.dwAttributes = FILE_ATTRIBUTE_ARCHIVE;
    info.ftModified = FILETIME{0x89ABCDEFu, 0x01234567u};
    info.nFileSize = 77;
    BOOL result = S().changeFunction(&info);
    std::fill(std::begin(first), std::end(first), u'#');  // the buffers were temporary
    std::fill(std::begin(second), std::end(second), u'#');
    return result;
}

// Compares whole entries, so "CreateFileW" alone does not match "CreateFileW \a.txt".
bool Logged(const std::string& entry) {
    return std::find(S().log.begin(), S().log.end(), entry) != S().log.end();
}

}  // namespace fakefs
