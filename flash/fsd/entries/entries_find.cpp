// The search entries.
#include <cstring>

#include "entry_support.h"

namespace {

// Both search calls fill the caller's record here once the lookup has succeeded and the volume
// lock is released, so a failed lookup leaves the caller's buffer as it was.
void ToFindData(const FindData& find, PWIN32_FIND_DATAW out) {
    std::memset(out, 0, sizeof(*out));
    out->dwFileAttributes = find.attributes;
    out->ftCreationTime = find.creationTime;
    out->ftLastAccessTime = find.accessTime;
    out->ftLastWriteTime = find.writeTime;
    out->nFileSizeHigh = 0;
    out->nFileSizeLow = find.size;
    out->dwOID = 0xFFFFFFFFu;
    static_assert(FIND_NAME_CHARACTERS < MAX_PATH, "a stored name and its terminator fit");
    // The stored name may fill its array with no terminator, so the scan stops at
    // FIND_NAME_CHARACTERS and the zero is added afterwards. An 8 character name copies 16 bytes
    // and puts the zero in cFileName[8].
    size_t n = wcsnlen(find.name, FIND_NAME_CHARACTERS);
    std::memcpy(out->cFileName, find.name, n * sizeof(WCHAR));
    out->cFileName[n] = 0;
}

}  // namespace

HANDLE QORFSD_FindFirstFileW(PVOLUME volume, HANDLE process, LPCWSTR pattern,
                             PWIN32_FIND_DATAW findData) {
    FlashVolume* v = VolumeOf(volume);
    if (v == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    // The first error found wins, and all of these checks come before the lock, so a refusal has
    // nothing to undo.
    DWORD error = CheckPath(pattern, v->bands.metadata.maxPathLength, TRUE);
    if (error == 0 && !FitsChangePath(v, pattern)) error = ERROR_FILENAME_EXCED_RANGE;
    if (error == 0 && findData == nullptr) error = ERROR_INVALID_PARAMETER;
    if (error != 0) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    if (!Lock(v)) {
        SetLastError(ERROR_SEM_OWNER_DIED);
        return INVALID_HANDLE_VALUE;
    }
    VolumeContext* ctx = v->ctx();
    SearchRecord* search = nullptr;
    FindData find;
    FsStatus status = FindFile(ctx, pattern, &search, &find, FIND_FIRST);
    // No search is kept after a failure, a missing match among them.
    if (status != STATUS_SUCCESS && search != nullptr) CloseSearch(search);
    BOOL released = Unlock(v);
    if (status != STATUS_SUCCESS || !released) {
        // The match was found but the unlock failed. The caller gets no handle, so the live search
        // has to be closed here.
        if (status == STATUS_SUCCESS) CloseSearch(search);
        SetLastError(status == STATUS_FILE_NOT_FOUND ? ERROR_NO_MORE_FILES
                     : status != STATUS_SUCCESS  ? StatusToWin32Error(status)
                                                 : ERROR_SEM_OWNER_DIED);
        return INVALID_HANDLE_VALUE;
    }
    ToFindData(find, findData);
    SetLastError(ERROR_SUCCESS);
    // Once this succeeds, the returned handle stands for the search and QORFSD_FindClose ends it.
    // If it is refused, nobody else could close the record. The error is saved first because
    // CloseSearch may overwrite it.
    HANDLE handle = FSDMGR_CreateSearchHandle(v->handle, process, PSEARCH(search));
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD refused = GetLastError();
        CloseSearch(search);
        SetLastError(refused);
    }
    return handle;
}

BOOL QORFSD_FindNextFileW(PSEARCH handle, PWIN32_FIND_DATAW findData) {
    FlashVolume* v = nullptr;
    SearchRecord* search = SearchOf(handle, &v);
    if (search == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (findData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (!Lock(v)) return Fail(ERROR_SEM_OWNER_DIED);
    FindData find;
    // No pattern is given: the search record itself has to say where to go on. Nothing here closes
    // the search on failure or at the end of the matches; that stays with QORFSD_FindClose.
    FsStatus status = FindFile(v->ctx(), nullptr, &search, &find, FIND_NEXT);
    if (!Unlock(v)) return Fail(ERROR_SEM_OWNER_DIED);
    if (status == STATUS_FILE_NOT_FOUND) return Fail(ERROR_NO_MORE_FILES);
    if (status != STATUS_SUCCESS) return Fail(StatusToWin32Error(status));
    ToFindData(find, findData);
    return TRUE;
}

BOOL QORFSD_FindClose(PSEARCH handle) {
    FlashVolume* v = nullptr;
    SearchRecord* search = SearchOf(handle, &v);
    if (search == nullptr) return Fail(ERROR_INVALID_HANDLE);
    // Closing takes the volume's gate in shared mode instead of the volume lock. Closes may
    // overlap, but none runs while another thread holds the gate exclusively.
    std::shared_lock gate(VolumeGate(v));
    FsStatus status = CloseSearch(search);
    if (status != STATUS_SUCCESS) return Fail(StatusToWin32Error(status));
    return TRUE;
}
