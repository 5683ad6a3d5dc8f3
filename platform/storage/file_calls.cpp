// The application's file calls: each path goes to the FSD of the volume it
// names, or to the host root folder; each handle to whoever made it. Results
// and last errors are the FSD's own.
#include "platform/storage.h"
#include "storage_internal.h"

namespace platform::storage {
namespace {

using Tag = StorageObject::Tag;

// The process value handed to the FSDs: every caller is this one process.
const HANDLE kProcess = reinterpret_cast<HANDLE>(uintptr_t{0x42});

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// Looks one function up in the volume's table by member pointer. A mount with no table and a table
// with an empty slot end the same way, with nullptr and ERROR_NOT_SUPPORTED, so callers only have
// to return their own failure value and must not set another error.
template <typename Fn>
Fn EntryOf(const Mount& m, Fn Fsd::*member) {
    Fn f = m.fsd ? (*m.fsd).*member : nullptr;
    if (f == nullptr) SetLastError(ERROR_NOT_SUPPORTED);
    return f;
}

// RoutePath fills in the mount for exactly these two kinds, so r.mount may be used only when this
// holds.
bool OnVolume(const Route& r) { return r.kind == Route::Kind::Volume || r.kind == Route::Kind::VolumeFolder; }

// Sets the error and yields the result in one expression, which lets a lambda or a conditional
// fail in a single return.
template <typename R>
R Fail(DWORD error, R result) {
    SetLastError(error);
    return result;
}

// The FSD entry `member` for a handle of one of `tags` (host tags handled
// by `onHost`); the handle's checks come first, so that a bad handle never
// reaches the FSD.
template <typename R, typename Fn, typename FsdCall, typename HostCall>
R OnHandle(HANDLE h, R fail, std::initializer_list<Tag> tags, Fn Fsd::*member, FsdCall fsdCall, HostCall onHost) {
    auto o = Expect<StorageObject>(h, tags);
    if (!o) return fail;
    // Host objects have no mount and must leave before the cast below. They get this far only if
    // the caller listed a host tag.
    if (o->tag == Tag::HostFile || o->tag == Tag::HostSearch) return onHost(*o);
    // The cast is unchecked: it relies on every tag in the callers' lists that is not a host tag
    // belonging to an FsdObject. A new kind of object needs its own branch above.
    auto& f = static_cast<FsdObject&>(*o);
    Fn entry = EntryOf(*f.mount, member);
    // The FSD is given the value stored in the object, never the caller's handle.
    return entry != nullptr ? fsdCall(entry, f.value) : fail;
}

}  // namespace

// Splits a path into its first component and the rest. With a volume mounted as Card,
// "\Card\a\b.txt" gives that mount and the rest "\a\b.txt"; with no such mount the same path is a
// host path, "Card\a\b.txt". Only a null path comes back with the kind None, its error already
// set, so callers return at once without touching the last error.
Route RoutePath(LPCWSTR path) {
    Route r;
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return r;
    }
    std::u16string p(path);
    // All leading separators are skipped, so "Card\a", "\Card\a" and "\\Card\a" name the same
    // file. There is no current directory: a path without a leading separator also starts at the
    // root.
    size_t start = 0;
    while (start < p.size() && IsSeparator(p[start])) start++;
    size_t end = start;
    while (end < p.size() && !IsSeparator(p[end])) end++;
    // An empty path, or one made of separators alone, has no first component. It skips the lookup
    // and becomes the host root, with an empty hostPath.
    if (end > start) {
        if (auto m = MountNamed(std::u16string_view(p).substr(start, end - start))) {
            r.mount = m;
            std::u16string rest = p.substr(end);
            // Stays true when the rest is empty or only separators, so "\Card" and "\Card\" both
            // count as the volume's folder.
            bool folder = true;
            for (char16_t c : rest) folder = folder && IsSeparator(c);
            r.kind = folder ? Route::Kind::VolumeFolder : Route::Kind::Volume;
            // The folder is always passed on as a single backslash, so an FSD never sees an empty
            // path. Any other rest keeps its leading separator and its slashes as the caller wrote
            // them.
            r.rest = folder ? u"\\" : rest;
            return r;
        }
    }
    r.kind = Route::Kind::Host;
    r.hostPath = p.substr(start);
    return r;
}

// Two host paths match, and so do two paths on one mount, whether folder or file. A route of kind
// None matches nothing, so callers test for it first; otherwise ERROR_NOT_SAME_DEVICE would
// replace the error RoutePath set.
bool SameDevice(const Route& a, const Route& b) {
    if ((a.kind == Route::Kind::Host && b.kind == Route::Kind::Host) ||
        (OnVolume(a) && OnVolume(b) && a.mount == b.mount))
        return true;
    SetLastError(ERROR_NOT_SAME_DEVICE);
    return false;
}

HANDLE OpenFile(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition, DWORD flags,
                HANDLE templateFile) {
    Route r = RoutePath(name);
    if (r.kind == Route::Kind::None) return INVALID_HANDLE_VALUE;
    // Share mode, security attributes and template file have no effect on host files; only the FSD
    // receives them.
    if (r.kind == Route::Kind::Host) return host::CreateFile(r.hostPath, access, disposition, flags);
    auto f = EntryOf(*r.mount, &Fsd::createFile);
    return f != nullptr ? f(r.mount->value, kProcess, r.rest.c_str(), access, share, sa, disposition, flags, templateFile)
                        : INVALID_HANDLE_VALUE;
}

// The overlapped pointer reaches only the FSD; a host read is made without it. WriteFile does the
// same.
BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD bytes, LPDWORD read, LPOVERLAPPED overlapped) {
    return OnHandle(
        h, FALSE, {Tag::FsdFile, Tag::HostFile}, &Fsd::readFile,
        [&](auto e, PFILE v) { return e(v, buffer, bytes, read, overlapped); },
        [&](StorageObject& o) { return host::Read(o, buffer, bytes, read); });
}

BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD bytes, LPDWORD written, LPOVERLAPPED overlapped) {
    return OnHandle(
        h, FALSE, {Tag::FsdFile, Tag::HostFile}, &Fsd::writeFile,
        [&](auto e, PFILE v) { return e(v, buffer, bytes, written, overlapped); },
        [&](StorageObject& o) { return host::Write(o, buffer, bytes, written); });
}

// The failure value can also be the low half of a real position in the Windows API, so a caller
// using distanceHigh has to consult the last error too.
DWORD SetFilePointer(HANDLE h, LONG distance, PLONG distanceHigh, DWORD method) {
    return OnHandle(
        h, INVALID_SET_FILE_POINTER, {Tag::FsdFile, Tag::HostFile}, &Fsd::setFilePointer,
        [&](auto e, PFILE v) { return e(v, distance, distanceHigh, method); },
        [&](StorageObject& o) { return host::SetPointer(o, distance, distanceHigh, method); });
}

// The one call here that also takes a volume handle. Host files are in the list only so that they
// are refused with ERROR_NOT_SUPPORTED after the handle has passed its check.
BOOL DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                     LPOVERLAPPED overlapped) {
    return OnHandle(
        h, FALSE, {Tag::FsdFile, Tag::FsdVolume, Tag::HostFile}, &Fsd::deviceIoControl,
        [&](auto e, PFILE v) { return e(v, code, in, inSize, out, outSize, returned, overlapped); },
        [&](StorageObject&) { return Fail(ERROR_NOT_SUPPORTED, FALSE); });
}

}  // namespace platform::storage

using namespace platform::storage;

// An FSD does the seek and the read in one entry, and one that lacks the entry fails: there is no
// fallback to setFilePointer and readFile. On the host it is two steps, so the read starts from a
// moved file position, and a failed seek skips the read.
BOOL ReadFileWithSeek(HANDLE h, LPVOID buffer, DWORD bytes, LPDWORD read, LPOVERLAPPED overlapped, DWORD offsetLow,
                      DWORD offsetHigh) {
    return OnHandle(
        h, FALSE, {Tag::FsdFile, Tag::HostFile}, &Fsd::readFileWithSeek,
        [&](auto e, PFILE v) { return e(v, buffer, bytes, read, overlapped, offsetLow, offsetHigh); },
        [&](StorageObject& o) {
            // The high half is widened before the shift, since shifting a 32-bit value by 32 is
            // undefined. High 1 and low 0x10 give 0x100000010.
            return host::Seek(o, LONGLONG((uint64_t(offsetHigh) << 32) | offsetLow)) &&
                   host::Read(o, buffer, bytes, read);
        });
}

BOOL WriteFileWithSeek(HANDLE h, LPCVOID buffer, DWORD bytes, LPDWORD written, LPOVERLAPPED overlapped,
                       DWORD offsetLow, DWORD offsetHigh) {
    return OnHandle(
        h, FALSE, {Tag::FsdFile, Tag::HostFile}, &Fsd::writeFileWithSeek,
        [&](auto e, PFILE v) { return e(v, buffer, bytes, written, overlapped, offsetLow, offsetHigh); },
        [&](StorageObject& o) {
            // Seeking first matters more here: if it fails, nothing is written at the old
            // position.
            return host::Seek(o, LONGLONG((uint64_t(offsetHigh) << 32) | offsetLow)) &&
                   host::Write(o, buffer, bytes, written);
        });
}

BOOL SetEndOfFile(HANDLE h) {
    return OnHandle(
        h, FALSE, {Tag::FsdFile, Tag::HostFile}, &Fsd::setEndOfFile, [&](auto e, PFILE v) { return e(v); },
        [&](StorageObject& o) { return host::SetEnd(o); });
}

BOOL FlushFileBuffers(HANDLE h) {
    return OnHandle(
        h, FALSE, {Tag::FsdFile, Tag::HostFile}, &Fsd::flushFileBuffers, [&](auto e, PFILE v) { return e(v); },
        [&](StorageObject& o) { return host::Flush(o); });
}

DWORD GetFileSize(HANDLE h, LPDWORD sizeHigh) {
    return OnHandle(
        h, INVALID_FILE_SIZE, {Tag::FsdFile, Tag::HostFile}, &Fsd::getFileSize,
        [&](auto e, PFILE v) { return e(v, sizeHigh); }, [&](StorageObject& o) { return host::GetSize(o, sizeHigh); });
}

BOOL GetFileTime(HANDLE h, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite) {
    return OnHandle(
        h, FALSE, {Tag::FsdFile, Tag::HostFile}, &Fsd::getFileTime,
        [&](auto e, PFILE v) { return e(v, creation, lastAccess, lastWrite); },
        [&](StorageObject& o) { return host::GetTimes(o, creation, lastAccess, lastWrite); });
}

BOOL SetFileTime(HANDLE h, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite) {
    return OnHandle(
        h, FALSE, {Tag::FsdFile, Tag::HostFile}, &Fsd::setFileTime,
        [&](auto e, PFILE v) { return e(v, creation, lastAccess, lastWrite); },
        [&](StorageObject& o) { return host::SetTimes(o, creation, lastAccess, lastWrite); });
}

BOOL GetFileInformationByHandle(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info) {
    return OnHandle(
        h, FALSE, {Tag::FsdFile, Tag::HostFile}, &Fsd::getFileInformation, [&](auto e, PFILE v) { return e(v, info); },
        [&](StorageObject& o) { return host::GetInformation(o, info); });
}

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW findData) {
    Route r = RoutePath(pattern);
    if (r.kind == Route::Kind::None) return INVALID_HANDLE_VALUE;
    if (r.kind == Route::Kind::Host) {
        // Only the host search has its result pointer checked here; an FSD gets the pointer as it
        // came.
        if (findData == nullptr) return Fail(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
        return host::FindFirst(r.hostPath, findData);
    }
    auto f = EntryOf(*r.mount, &Fsd::findFirstFile);
    return f != nullptr ? f(r.mount->value, kProcess, r.rest.c_str(), findData) : INVALID_HANDLE_VALUE;
}

BOOL FindNextFileW(HANDLE h, LPWIN32_FIND_DATAW findData) {
    return OnHandle(
        h, FALSE, {Tag::FsdSearch, Tag::HostSearch}, &Fsd::findNextFile,
        [&](auto e, PSEARCH v) { return e(v, findData); },
        [&](StorageObject& o) {
            return findData != nullptr ? host::FindNext(o, findData) : Fail(ERROR_INVALID_PARAMETER, FALSE);
        });
}

BOOL FindClose(HANDLE h) {
    // Without this check, a file handle passed by mistake would be closed by the general
    // CloseHandle below.
    if (!Expect<StorageObject>(h, {Tag::FsdSearch, Tag::HostSearch})) return FALSE;
    return CloseHandle(h);  // the FSD's FindClose runs once, as the handle goes
}

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES sa) {
    Route r = RoutePath(path);
    if (r.kind == Route::Kind::None) return FALSE;
    if (r.kind == Route::Kind::Host) return host::CreateDirectory(r.hostPath);
    auto f = EntryOf(*r.mount, &Fsd::createDirectory);
    // The && turns any nonzero answer of the FSD into exactly TRUE. The other path calls that
    // return this way do the same.
    return f != nullptr && f(r.mount->value, r.rest.c_str(), sa);
}

BOOL RemoveDirectoryW(LPCWSTR path) {
    Route r = RoutePath(path);
    if (r.kind == Route::Kind::None) return FALSE;
    if (r.kind == Route::Kind::Host) return host::RemoveDirectory(r.hostPath);
    auto f = EntryOf(*r.mount, &Fsd::removeDirectory);
    return f != nullptr && f(r.mount->value, r.rest.c_str());
}

BOOL DeleteFileW(LPCWSTR path) {
    Route r = RoutePath(path);
    if (r.kind == Route::Kind::None) return FALSE;
    if (r.kind == Route::Kind::Host) return host::DeleteFile(r.hostPath);
    auto f = EntryOf(*r.mount, &Fsd::deleteFile);
    return f != nullptr && f(r.mount->value, r.rest.c_str());
}

// Both paths are routed before anything moves. A move from "\Card\a" to a host path fails with
// ERROR_NOT_SAME_DEVICE; it is not turned into a copy and a delete.
BOOL MoveFileW(LPCWSTR oldPath, LPCWSTR newPath) {
    Route a = RoutePath(oldPath);
    if (a.kind == Route::Kind::None) return FALSE;
    Route b = RoutePath(newPath);
    if (b.kind == Route::Kind::None || !SameDevice(a, b)) return FALSE;
    if (a.kind == Route::Kind::Host) return host::Move(a.hostPath, b.hostPath, false);
    auto f = EntryOf(*a.mount, &Fsd::moveFile);
    return f != nullptr && f(a.mount->value, a.rest.c_str(), b.rest.c_str());
}

// The destination comes first here and in the FSD's entry, but host::Move takes the source first,
// so the two are swapped for the host.
BOOL DeleteAndRenameFile(LPCWSTR destination, LPCWSTR source) {
    Route d = RoutePath(destination);
    if (d.kind == Route::Kind::None) return FALSE;
    Route s = RoutePath(source);
    if (s.kind == Route::Kind::None || !SameDevice(d, s)) return FALSE;
    if (d.kind == Route::Kind::Host) return host::Move(s.hostPath, d.hostPath, true);
    auto f = EntryOf(*d.mount, &Fsd::deleteAndRenameFile);
    return f != nullptr && f(d.mount->value, d.rest.c_str(), s.rest.c_str());
}

DWORD GetFileAttributesW(LPCWSTR path) {
    Route r = RoutePath(path);
    switch (r.kind) {
        case Route::Kind::None: return INVALID_FILE_ATTRIBUTES;
        case Route::Kind::Host: return host::GetAttributes(r.hostPath);
        // Answered without the FSD, so it works even when the volume has no getFileAttributes
        // entry. On Windows CE, a directory that is also marked temporary is how programs
        // recognise a mounted volume.
        case Route::Kind::VolumeFolder: return FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_TEMPORARY;
        case Route::Kind::Volume: break;
    }
    auto f = EntryOf(*r.mount, &Fsd::getFileAttributes);
    return f != nullptr ? f(r.mount->value, r.rest.c_str()) : INVALID_FILE_ATTRIBUTES;
}

BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes) {
    Route r = RoutePath(path);
    if (r.kind == Route::Kind::None) return FALSE;
    if (r.kind == Route::Kind::Host) return host::SetAttributes(r.hostPath, attributes);
    auto f = EntryOf(*r.mount, &Fsd::setFileAttributes);
    return f != nullptr && f(r.mount->value, r.rest.c_str(), attributes);
}

BOOL GetDiskFreeSpaceExW(LPCWSTR path, PULARGE_INTEGER freeToCaller, PULARGE_INTEGER total,
                         PULARGE_INTEGER totalFree) {
    // A null path stands for the root and so reports the host's space. The host's answer does not
    // depend on which host path was given.
    Route r = RoutePath(path != nullptr ? path : u"\\");
    if (r.kind == Route::Kind::None) return FALSE;
    if (r.kind == Route::Kind::Host) return host::GetFreeSpace(freeToCaller, total, totalFree);
    auto f = EntryOf(*r.mount, &Fsd::getDiskFreeSpace);
    if (f == nullptr) return FALSE;
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
    if (!f(r.mount->value, r.rest.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters))
        return FALSE;
    // Widened to 64 bits so that the products below cannot wrap at 4 GB. With 8 sectors of 512
    // bytes a cluster is 4096 bytes, and 2,000,000 free clusters make 8,192,000,000 bytes.
    const uint64_t cluster = uint64_t(sectorsPerCluster) * bytesPerSector;
    // The FSD reports a single free count, so the caller's share and the total free space are
    // equal. Each of the three outputs may be null.
    if (freeToCaller != nullptr) freeToCaller->QuadPart = cluster * freeClusters;
    if (total != nullptr) total->QuadPart = cluster * totalClusters;
    if (totalFree != nullptr) totalFree->QuadPart = cluster * freeClusters;
    return TRUE;
}

BOOL CeGetVolumeInfoW(LPCWSTR root, CE_VOLUME_INFO_LEVEL level, PCE_VOLUME_INFO info) {
    // Checked before the path is routed, so a wrong level or null info is reported whatever the
    // root is.
    if (level != CeVolumeInfoLevelStandard || info == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    Route r = RoutePath(root);
    if (r.kind == Route::Kind::None) return FALSE;
    if (r.kind == Route::Kind::Host) return Fail(ERROR_NOT_SUPPORTED, FALSE);
    auto f = EntryOf(*r.mount, &Fsd::getVolumeInfo);
    // Only the mount is passed on, so any path on a volume asks about the whole volume.
    return f != nullptr && f(r.mount->value, info);
}
