// The entries of the namespace: directories, attributes, delete, move and
// replace. Rename checks go by the objects the open handles name, not by
// how their paths were spelled.
#include <cstring>

#include "entry_support.h"
#include "meta_io.h"
#include "names.h"
#include "object_header.h"
#include "path_parts.h"
#include "value_record.h"

namespace {

// Returns 0 for a usable path. The entries call it before they lock, so a path too long to be
// reported with the volume's name in front is refused before anything changes. The length is
// measured after CheckPath has accepted the string.
DWORD PathError(FlashVolume* v, const WCHAR* path) {
    DWORD error = CheckPath(path, v->bands.metadata.maxPathLength, FALSE);
    if (error == 0 && !FitsChangePath(v, path)) error = ERROR_FILENAME_EXCED_RANGE;
    return error;
}

DWORD Xlate(FsStatus status) { return StatusToWin32Error(status); }

// Whether `object` is `directory` or lies below it, by the parent numbers.
FsStatus WithinDirectory(VolumeContext* ctx, ObjectId object, const ObjectId& directory, bool* within) {
    *within = false;
    const ObjectId root = Meta(ctx)->rootId;
    // A path of at most 260 characters has fewer levels than this.
    for (int depth = 0; depth < 300 && !IsNone(object); depth++) {
        // This comparison comes before the root test so that everything counts as within the root.
        // The object itself counts too. With directory \a and object \a\b\c, the climb visits c,
        // then b, and matches on a at the third turn.
        if (SameId(object, directory)) {
            *within = true;
            return STATUS_SUCCESS;
        }
        if (SameId(object, root)) return STATUS_SUCCESS;
        DWORD number = 0;
        // One step up: the header holds the parent's number, not its id, so the number has to be
        // looked up to get the next object. `object` is the function's own copy and is overwritten
        // on the way.
        FsStatus status = ReadHeaderBytes(ctx, &number, &object, HEADER_OFFSET_PARENT_NUMBER, 4);
        if (status == STATUS_SUCCESS) status = FindHeaderByNumber(ctx, &object, number);
        if (status != STATUS_SUCCESS) return status;
    }
    return STATUS_SUCCESS;
}

// Whether a handle of the volume has a file open inside the directory.
FsStatus OpenInside(FlashVolume* v, const ObjectId& directory, bool* open) {
    *open = false;
    VolumeContext* ctx = v->ctx();
    // The parent ids are copied out under the list lock and climbed after it is released, so the
    // header reads in WithinDirectory do not hold up other users of the handle lists.
    LockHandleLists();
    DWORD count = 0;
    for (FileHandleRecord* h = v->handles; h != nullptr; h = h->next) count++;
    // The extra element keeps the size above zero when the volume has no open handles, so a null
    // result can be read as a lack of memory.
    auto* parents = static_cast<ObjectId*>(LocalAlloc(LMEM_FIXED, (count + 1) * sizeof(ObjectId)));
    DWORD n = 0;
    if (parents != nullptr)
        for (FileHandleRecord* h = v->handles; h != nullptr; h = h->next) parents[n++] = h->record->parent;
    UnlockHandleLists();
    if (parents == nullptr) return STATUS_NO_MEMORY;
    // The loop ends at the first handle found inside or at the first failure. A file directly in
    // the directory is found too, because its parent is the directory itself.
    FsStatus status = STATUS_SUCCESS;
    for (DWORD i = 0; i < n && !*open && status == STATUS_SUCCESS; i++)
        status = WithinDirectory(ctx, parents[i], directory, open);
    LocalFree(parents);
    return status;
}

// Components of a path, separators of either kind.
DWORD ComponentCount(const WCHAR* path) {
    DWORD n = 0;
    for (const WCHAR* p = path; *p != 0;) {
        while (*p != 0 && IsComponentEnd(*p)) p++;
        if (*p == 0) break;
        n++;
        while (*p != 0 && !IsComponentEnd(*p)) p++;
    }
    return n;
}

// `newPrefix` followed by the components of `path` after its first `skip`,
// each after one '\\'.
WCHAR* Reprefix(const WCHAR* path, DWORD skip, const WCHAR* newPrefix) {
    const WCHAR* p = path;
    // Skipping by components makes the old prefix's case and doubled separators irrelevant. With
    // skip 2, \old\sub\f.txt leaves \f.txt, and the prefix \new turns it into \new\f.txt. If the
    // whole path is skipped, the result is the new prefix alone.
    for (DWORD i = 0; i < skip; i++) {
        while (*p != 0 && IsComponentEnd(*p)) p++;
        while (*p != 0 && !IsComponentEnd(*p)) p++;
    }
    size_t a = wcslen(newPrefix), b = wcslen(p);
    // Two characters beyond both lengths: one for the terminator, one for the separator written
    // before the first component when the rest of the path does not start with one, as can happen
    // with skip 0.
    auto* out = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, (a + b + 2) * sizeof(WCHAR)));
    if (out == nullptr) return nullptr;
    std::memcpy(out, newPrefix, a * sizeof(WCHAR));
    size_t at = a;
    while (*p != 0) {
        while (*p != 0 && IsComponentEnd(*p)) p++;
        if (*p == 0) break;
        out[at++] = u'\\';
        while (*p != 0 && !IsComponentEnd(*p)) out[at++] = *p++;
    }
    out[at] = 0;
    return out;
}

// After a move, every handle of the moved object or of a file below it
// takes a path under the new name.
void FollowRename(FlashVolume* v, const ObjectId& moved, bool directory, const WCHAR* oldPath,
                  const WCHAR* newPath) {
    // Handles may have been opened under another spelling of the same path, so the old name is
    // measured in components rather than characters.
    const DWORD skip = ComponentCount(oldPath);
    LockHandleLists();
    for (FileHandleRecord* h = v->handles; h != nullptr; h = h->next) {
        // `moved` is the id MoveObject handed back, so this match needs the open record to carry
        // the new id already. FollowRename must therefore run after the move.
        bool affected = SameId(h->record->file, moved);
        if (!affected && directory) WithinDirectory(v->ctx(), h->record->parent, moved, &affected);
        if (!affected) continue;
        WCHAR* path = Reprefix(h->path, skip, newPath);
        if (path == nullptr) continue;  // the old spelling stays; it names the object no more
        // The new path is allocated before the old one is freed, so the handle has a valid string
        // throughout. The swap happens under the list lock.
        LocalFree(h->path);
        h->path = path;
    }
    UnlockHandleLists();
}

// Open by nobody: STATUS_NOT_OPEN. Any open record (compatible or not) makes it busy.
DWORD OpenCheck(VolumeContext* ctx, const ObjectId& object) {
    // A null record and a read-write request with the new sharing mode turn this into a question
    // of whether anyone has the object open. The 0 for a free object lets callers assign and test
    // the result in one condition.
    FsStatus status = CheckOpenSharing(ctx, &object, nullptr, SHARING_T_READ_WRITE, SHARING_NEW_SHARE);
    if (status == STATUS_NOT_OPEN) return 0;
    if (status == STATUS_SUCCESS || status == STATUS_SHARING_VIOLATION) return ERROR_SHARING_VIOLATION;
    return Xlate(status);
}

// FILE_ATTRIBUTE_NORMAL is valid only on its own, so it goes when the archive bit is added: 0x80
// becomes 0x20, and 0x01 becomes 0x21. A value that already has the archive bit and not the normal
// one comes back unchanged, which callers use to skip a write.
DWORD Archived(DWORD attributes) {
    return (attributes | FILE_ATTRIBUTE_ARCHIVE) & ~DWORD(FILE_ATTRIBUTE_NORMAL);
}

}  // namespace

BOOL QORFSD_CreateDirectoryW(PVOLUME volume, LPCWSTR path, LPSECURITY_ATTRIBUTES) {
    FlashVolume* v = VolumeOf(volume);
    if (v == nullptr) return Fail(ERROR_INVALID_HANDLE);
    DWORD error = PathError(v, path);
    // The same access denied answer from the path check is reported differently by each operation:
    // already existing here, path not found for the two removals, and unchanged for setting
    // attributes and moving.
    if (error != 0) return Fail(error == ERROR_ACCESS_DENIED ? ERROR_ALREADY_EXISTS : error);
    if (!Lock(v)) return Fail(ERROR_SEM_OWNER_DIED);
    OpenRequest request{};
    request.attributes = FILE_ATTRIBUTE_DIRECTORY;
    request.openKind = OPEN_KIND_HANDLE;
    request.objectType = OBJECT_TYPE_DIRECTORY;
    request.existence = EXISTENCE_UNKNOWN;
    OpenFileRecord* record = nullptr;
    // Creation goes through the general open with a directory request. The security attributes are
    // ignored.
    FsStatus status = OpenObject(v->ctx(), path, &record, &request);
    if (!Unlock(v)) return Fail(ERROR_SEM_OWNER_DIED);
    if (status == STATUS_BAD_OBJECT_TYPE || status == STATUS_ALREADY_EXISTS)
        return Fail(ERROR_ALREADY_EXISTS);
    if (status != STATUS_SUCCESS) return Fail(Xlate(status));
    // Changes are reported after the lock is released and only when the operation has succeeded,
    // here as in the other entries.
    ReportChange(v, CHANGE_ADDED, CHANGE_KIND_DIRECTORY, nullptr, path, nullptr);
    return TRUE;
}

BOOL QORFSD_RemoveDirectoryW(PVOLUME volume, LPCWSTR path) {
    FlashVolume* v = VolumeOf(volume);
    if (v == nullptr) return Fail(ERROR_INVALID_HANDLE);
    DWORD error = PathError(v, path);
    if (error != 0) return Fail(error == ERROR_ACCESS_DENIED ? ERROR_PATH_NOT_FOUND : error);
    if (!Lock(v)) return Fail(ERROR_SEM_OWNER_DIED);
    FsStatus status = RemoveObject(v->ctx(), path, OBJECT_TYPE_DIRECTORY);
    if (!Unlock(v)) return Fail(ERROR_SEM_OWNER_DIED);
    // The path exists but does not name a directory, which callers can tell apart from a path that
    // is missing.
    if (status == STATUS_BAD_OBJECT_TYPE) return Fail(ERROR_DIRECTORY);
    if (status == STATUS_FILE_NOT_FOUND) return Fail(ERROR_PATH_NOT_FOUND);
    if (status != STATUS_SUCCESS) return Fail(Xlate(status));
    ReportChange(v, CHANGE_REMOVED, CHANGE_KIND_DIRECTORY, path, nullptr, nullptr);
    return TRUE;
}

DWORD QORFSD_GetFileAttributesW(PVOLUME volume, LPCWSTR path) {
    FlashVolume* v = VolumeOf(volume);
    if (v == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0xFFFFFFFFu;
    }
    DWORD error = PathError(v, path);
    if (error != 0) {
        SetLastError(error);
        return 0xFFFFFFFFu;
    }
    if (!Lock(v)) {
        SetLastError(ERROR_SEM_OWNER_DIED);
        return 0xFFFFFFFFu;
    }
    DWORD attributes = 0;
    ObjectTarget t{path, nullptr, OBJECT_RESOLVE, nullptr, nullptr};
    FsStatus status = GetObjectAttributes(v->ctx(), &t, &attributes);
    // A failed unlock replaces the lookup's own status, so both kinds of failure leave through the
    // one exit below, and attributes are returned only when both steps worked.
    if (!Unlock(v)) status = STATUS_MUTEX_RELEASE_FAILED;
    if (status != STATUS_SUCCESS) {
        SetLastError(Xlate(status));
        return 0xFFFFFFFFu;
    }
    return attributes;
}

BOOL QORFSD_SetFileAttributesW(PVOLUME volume, LPCWSTR path, DWORD attributes) {
    FlashVolume* v = VolumeOf(volume);
    if (v == nullptr) return Fail(ERROR_INVALID_HANDLE);
    DWORD error = PathError(v, path);
    if (error != 0) return Fail(error);
    VolumeContext* ctx = v->ctx();
    if (!Lock(v)) return Fail(ERROR_SEM_OWNER_DIED);
    ObjectId object = kNoObject, parent = kNoObject;
    // OBJECT_RESOLVE looks the path up and fills in both ids. The second target, `given`, passes 0
    // and reuses those ids, so the write and the reread work on the object whose attributes were
    // just read.
    ObjectTarget t{path, nullptr, OBJECT_RESOLVE, &object, &parent};
    DWORD current = 0;
    FsStatus status = GetObjectAttributes(ctx, &t, &current);
    if (status != STATUS_SUCCESS) return UnlockFail(v, Xlate(status));
    DWORD wanted;
    const bool directory = (current & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // The directory bit comes from the stored object, never from the caller, so a file cannot be
    // turned into a directory or back. For a file, 0 becomes FILE_ATTRIBUTE_NORMAL, and 0x81
    // becomes 0x01 because the normal bit must stand alone. A directory asked for 0 keeps just
    // 0x10.
    if (directory) {
        wanted = (attributes & 0x1B7u) | FILE_ATTRIBUTE_DIRECTORY;
    } else {
        wanted = attributes & 0x1A7u;
        if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
        if (wanted != FILE_ATTRIBUTE_NORMAL) wanted &= ~DWORD(FILE_ATTRIBUTE_NORMAL);
    }
    // Nothing would change, so there is no write and no change report.
    if (wanted == current) return Unlock(v) ? TRUE : Fail(ERROR_SEM_OWNER_DIED);
    ObjectTarget given{path, nullptr, 0, &object, &parent};
    status = SetObjectInfo(ctx, &given, &wanted, nullptr, nullptr);
    FindData find;
    // Read back after the write so that the report carries what is now stored.
    if (status == STATUS_SUCCESS) status = GetObjectInfo(ctx, &given, &find);
    if (status != STATUS_SUCCESS) return UnlockFail(v, Xlate(status));
    if (!Unlock(v)) return Fail(ERROR_SEM_OWNER_DIED);
    ReportChange(v, CHANGE_ATTRIBUTES, directory ? CHANGE_KIND_DIRECTORY : CHANGE_KIND_FILE, path,
                 nullptr, &find);
    return TRUE;
}

BOOL QORFSD_DeleteFileW(PVOLUME volume, LPCWSTR path) {
    FlashVolume* v = VolumeOf(volume);
    if (v == nullptr) return Fail(ERROR_INVALID_HANDLE);
    DWORD error = PathError(v, path);
    if (error != 0) return Fail(error == ERROR_ACCESS_DENIED ? ERROR_PATH_NOT_FOUND : error);
    VolumeContext* ctx = v->ctx();
    if (!Lock(v)) return Fail(ERROR_SEM_OWNER_DIED);
    DWORD attributes = 0;
    ObjectTarget t{path, nullptr, OBJECT_RESOLVE, nullptr, nullptr};
    FsStatus status = GetObjectAttributes(ctx, &t, &attributes);
    if (status != STATUS_SUCCESS) return UnlockFail(v, Xlate(status));
    // Checked under the same lock as the removal, so the attribute cannot be changed through
    // another entry in between. This refusal must come first because nothing after RemoveObject
    // could bring the file back.
    if (attributes & FILE_ATTRIBUTE_READONLY) return UnlockFail(v, ERROR_ACCESS_DENIED);
    status = RemoveObject(ctx, path, OBJECT_TYPE_FILE);
    if (!Unlock(v)) return Fail(ERROR_SEM_OWNER_DIED);
    // Deleting a directory through the file call is answered with access denied, unlike the
    // ERROR_DIRECTORY of the opposite mistake in QORFSD_RemoveDirectoryW.
    if (status == STATUS_BAD_OBJECT_TYPE) return Fail(ERROR_ACCESS_DENIED);
    if (status != STATUS_SUCCESS) return Fail(Xlate(status));
    ReportChange(v, CHANGE_REMOVED, CHANGE_KIND_FILE, path, nullptr, nullptr);
    return TRUE;
}

BOOL QORFSD_MoveFileW(PVOLUME volume, LPCWSTR oldPath, LPCWSTR newPath) {
    FlashVolume* v = VolumeOf(volume);
    if (v == nullptr) return Fail(ERROR_INVALID_HANDLE);
    DWORD error = PathError(v, oldPath);
    if (error == 0) error = PathError(v, newPath);
    if (error != 0) return Fail(error);
    VolumeContext* ctx = v->ctx();
    if (!Lock(v)) return Fail(ERROR_SEM_OWNER_DIED);
    ObjectId parent, object;
    FsStatus status = PathToObject(ctx, oldPath, &parent, &object);
    if (status != STATUS_SUCCESS) return UnlockFail(v, Xlate(status));
    // A driver-wide setting. When it is zero, an open object, or a directory with an open file
    // below it, refuses the move. When it is set, both checks are skipped and FollowRename gives
    // the open handles their new paths.
    const bool keepOpen = GetQorfsdDriver()->renameOpenFile.load() != 0;
    if (!keepOpen && (error = OpenCheck(ctx, object)) != 0) return UnlockFail(v, error);
    FindData find;
    ObjectTarget old{oldPath, nullptr, 0, &object, &parent};
    status = GetObjectInfo(ctx, &old, &find);
    if (status != STATUS_SUCCESS) return UnlockFail(v, Xlate(status));
    const bool directory = (find.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // OpenCheck looked at the directory object alone; files open further down are found by walking
    // the handles.
    if (directory && !keepOpen) {
        bool open = false;
        status = OpenInside(v, object, &open);
        if (status != STATUS_SUCCESS) return UnlockFail(v, Xlate(status));
        if (open) return UnlockFail(v, ERROR_SHARING_VIOLATION);
    }
    ObjectId newParent = parent, target = kNoObject;
    // When the paths differ at most in case, looking up the new one would find the object being
    // moved and report that it already exists. The lookup is skipped and the parent stays the
    // same.
    if (!SameTextNoCase(oldPath, newPath)) {
        status = PathToObject(ctx, newPath, &newParent, &target);
        // Success is the refusal here: the name is taken. The move goes on only with
        // STATUS_FILE_NOT_FOUND, and then uses the parent this lookup delivered.
        if (status == STATUS_SUCCESS) return UnlockFail(v, ERROR_ALREADY_EXISTS);
        if (status != STATUS_FILE_NOT_FOUND) return UnlockFail(v, Xlate(status));
        bool into = false;
        // A directory must not end up below itself, or its parent chain would never reach the
        // root. Moving \a to \a\b\c gives the new parent \a\b, whose climb meets \a, so the move
        // is refused.
        status = WithinDirectory(ctx, newParent, object, &into);
        if (status != STATUS_SUCCESS) return UnlockFail(v, Xlate(status));
        if (into) return UnlockFail(v, ERROR_INVALID_PARAMETER);
    } else {
        DWORD length = 0;
        const WCHAR* name = LastPathComponent(newPath, &length);
        // The new last component is compared with the stored name, not with oldPath. If file.txt
        // is stored, a move to File.txt goes on as a change of case; if File.txt is already
        // stored, there is nothing to do.
        if (wcslen(find.name) == length && std::memcmp(find.name, name, length * sizeof(WCHAR)) == 0)
            return Unlock(v) ? TRUE : Fail(ERROR_SEM_OWNER_DIED);
    }
    ObjectId moved = kNoObject;
    status = MoveObject(ctx, &parent, &newParent, &object, &moved, newPath);
    if (status != STATUS_SUCCESS) return UnlockFail(v, Xlate(status));
    // The move hands back the object's id, so the later steps use `moved` and `newParent` rather
    // than the ids found before it.
    ObjectTarget now{newPath, nullptr, 0, &moved, &newParent};
    // A moved file gets its archive bit set; directories are left alone, and so is a file that
    // needs no change.
    if (!directory && Archived(find.attributes) != find.attributes) {
        DWORD archived = Archived(find.attributes);
        status = SetObjectInfo(ctx, &now, &archived, nullptr, nullptr);
        if (status != STATUS_SUCCESS) return UnlockFail(v, Xlate(status));
    }
    status = GetObjectInfo(ctx, &now, &find);
    if (status != STATUS_SUCCESS) return UnlockFail(v, Xlate(status));
    // Done while the volume is still locked, so the parent climbs see the namespace just as the
    // move left it.
    FollowRename(v, moved, directory, oldPath, newPath);
    if (!Unlock(v)) return Fail(ERROR_SEM_OWNER_DIED);
    ReportChange(v, CHANGE_MOVED, directory ? CHANGE_KIND_DIRECTORY : CHANGE_KIND_FILE, oldPath,
                 newPath, &find);
    return TRUE;
}

// The source takes over the destination's name, and the destination must already exist. Every
// check and the space reservation come before the removal, the first step that changes the
// namespace. Open files are refused whatever the driver's rename setting is.
BOOL QORFSD_DeleteAndRenameFileW(PVOLUME volume, LPCWSTR destination, LPCWSTR source) {
    FlashVolume* v = VolumeOf(volume);
    if (v == nullptr) return Fail(ERROR_INVALID_HANDLE);
    DWORD error = PathError(v, destination);
    if (error == 0) error = PathError(v, source);
    if (error != 0) return Fail(error);
    VolumeContext* ctx = v->ctx();
    if (!Lock(v)) return Fail(ERROR_SEM_OWNER_DIED);
    ObjectId sParent, sObject, dParent, dObject;
    DWORD attributes = 0;
    ObjectTarget s{source, nullptr, OBJECT_RESOLVE, &sObject, &sParent};
    FsStatus status = GetObjectAttributes(ctx, &s, &attributes);
    if (status != STATUS_SUCCESS) return UnlockFail(v, Xlate(status));
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return UnlockFail(v, ERROR_ACCESS_DENIED);
    if ((error = OpenCheck(ctx, sObject)) != 0) return UnlockFail(v, error);
    if (SameTextNoCase(source, destination)) return UnlockFail(v, ERROR_INVALID_PARAMETER);
    ObjectTarget d{destination, nullptr, OBJECT_RESOLVE, &dObject, &dParent};
    // `attributes` now describes the destination, which is why the source's are read again further
    // down. The read-only bit blocks the call on the destination only; a read-only source may
    // still be moved.
    status = GetObjectAttributes(ctx, &d, &attributes);
    if (status != STATUS_SUCCESS) return UnlockFail(v, Xlate(status));
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))
        return UnlockFail(v, ERROR_ACCESS_DENIED);
    if ((error = OpenCheck(ctx, dObject)) != 0) return UnlockFail(v, error);
    // The move's fragments are promised before the destination goes: a
    // full volume refuses the replace with nothing changed.
    DWORD length = 0;
    // Only the length of the new name is wanted, for sizing the reservation.
    LastPathComponent(destination, &length);
    DWORD reserved = 0;
    status = ReserveMoveFragments(ctx, &sObject, length, &reserved);
    if (status != STATUS_SUCCESS) return UnlockFail(v, Xlate(status));
    // From here until MoveObjectHolding is called, every early exit has to give the reservation
    // back, or the space would stay promised to nobody.
    status = RemoveObject(ctx, destination, OBJECT_TYPE_FILE);
    if (status != STATUS_SUCCESS) {
        ReleaseReservation(ctx, reserved);
        return UnlockFail(v, Xlate(status));
    }
    ObjectId target = kNoObject;
    // The ids found before the removal are not relied on. Both paths are looked up again: the
    // source must still be there and the destination must now be missing, with its parent known
    // for the move.
    if (PathToObject(ctx, source, &sParent, &sObject) != STATUS_SUCCESS ||
        PathToObject(ctx, destination, &dParent, &target) != STATUS_FILE_NOT_FOUND) {
        ReleaseReservation(ctx, reserved);
        return UnlockFail(v, ERROR_INTERNAL_ERROR);
    }
    DWORD sourceAttributes = 0;
    ObjectTarget sNow{source, nullptr, 0, &sObject, &sParent};
    status = GetObjectAttributes(ctx, &sNow, &sourceAttributes);
    ObjectId moved = kNoObject;
    // MoveObjectHolding takes the reservation over, so it is released here only when that call is
    // not made.
    if (status == STATUS_SUCCESS)
        status = MoveObjectHolding(ctx, &sParent, &dParent, &sObject, &moved, destination, reserved);
    else
        ReleaseReservation(ctx, reserved);
    if (status != STATUS_SUCCESS) return UnlockFail(v, Xlate(status));
    ObjectTarget now{destination, nullptr, 0, &moved, &dParent};
    if (Archived(sourceAttributes) != sourceAttributes) {
        DWORD archived = Archived(sourceAttributes);
        status = SetObjectInfo(ctx, &now, &archived, nullptr, nullptr);
    }
    FindData find;
    if (status == STATUS_SUCCESS) status = GetObjectInfo(ctx, &now, &find);
    if (status != STATUS_SUCCESS) return UnlockFail(v, Xlate(status));
    if (!Unlock(v)) return Fail(ERROR_SEM_OWNER_DIED);
    // Two reports in the order of the changes: the old destination goes first, then the source
    // arrives under its name. A listener never sees the name taken twice.
    ReportChange(v, CHANGE_REMOVED, CHANGE_KIND_FILE, destination, nullptr, nullptr);
    ReportChange(v, CHANGE_MOVED, CHANGE_KIND_FILE, source, destination, &find);
    return TRUE;
}
