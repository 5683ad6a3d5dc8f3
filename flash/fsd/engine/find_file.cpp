// Searches of a directory by pattern, forward and back, and the lookup of
// one named object. A search reads the entries in index order, never past
// the data size stored in its record.
#include "directory_entry.h"
#include "meta_io.h"
#include "names.h"
#include "namespace_ops.h"
#include "path_parts.h"
#include "value_record.h"

namespace {

// Finds directory entries that match a pattern, stepping forward or back, or describes one object
// named by a path. FIND_FIRST creates a SearchRecord holding the pattern and directory; later
// calls look that record up, take a ScanState from it and let Scan find the next matching index.
// FindFile stores the index back in the record, fills the caller's FindData and goes on scanning
// while the name found is not listable. Record fields are read and updated under searchMutex,
// which is released during the scan itself.
FsStatus Hold(HANDLE mutex) {
    return WaitForSingleObject(mutex, INFINITE) == WAIT_OBJECT_0 ? STATUS_SUCCESS
                                                                 : STATUS_MUTEX_WAIT_FAILED;
}
// Releases the mutex and passes status through; a failed release is reported only when nothing
// failed earlier.
FsStatus Let(HANDLE mutex, FsStatus status) {
    if (!ReleaseMutex(mutex) && status == STATUS_SUCCESS) return STATUS_MUTEX_RELEASE_FAILED;
    return status;
}

// Call with searchMutex held. The handle is only compared, so an unknown pointer is not read
// through.
bool Listed(MetadataState* m, const SearchRecord* search) {
    for (SearchRecord* s = m->searches; s != nullptr; s = s->next)
        if (s == search) return true;
    return false;
}

// What a scan works from, copied under the search mutex.
struct ScanState {
    ObjectId directory;
    DWORD dataSize;
    // Index of the last match, or -1 before the first one.
    LONG position;
    // Points at the record's pattern, so the record has to outlive the scan.
    const WCHAR* pattern;
};

FsStatus Scan(VolumeContext* ctx, const ScanState& st, int step, BYTE kind, LONG* found,
              ObjectId* child) {
    ObjectId header = st.directory, data;
    DWORD size = 0;
    FsStatus status = ReadDirectoryData(ctx, &header, &data, &size);
    if (status != STATUS_SUCCESS) return status;
    if (IsNone(data)) return STATUS_FILE_NOT_FOUND;
    const LONG count = LONG(DirectoryEntryCount(ctx, st.dataSize));
    LONG start = 0;
    // After a match at 4, next starts at 5 and previous at 3. Previous from 0 starts at -1, so the
    // loop is not entered and the result is STATUS_FILE_NOT_FOUND; the index must stay signed for
    // this.
    if (kind == FIND_NEXT) start = st.position == -1 ? 0 : st.position + 1;
    if (kind == FIND_PREVIOUS) start = st.position - 1;
    DWORD key = 0;
    status = HashPathComponent(st.pattern, &key);
    if (status != STATUS_SUCCESS) return status;
    for (LONG i = start; i >= 0 && i < count; i += step) {
        DirectoryEntry entry{};
        DWORD hash = 0;
        status = ReadDirectoryEntry(ctx, &entry.child, &hash, &data, st.dataSize, DWORD(i));
        if (status == STATUS_NO_SUCH_ENTRY) continue;
        if (status != STATUS_SUCCESS) return status;
        entry.hash = hash;
        if (!EntryMatchesName(ctx, st.pattern, &entry, key)) continue;
        *found = i;
        *child = entry.child;
        return STATUS_SUCCESS;
    }
    return STATUS_FILE_NOT_FOUND;
}

// Holds openFilesMutex while the data is filled in. FindFile calls it after letting go of
// searchMutex, so it does not hold both.
FsStatus Describe(VolumeContext* ctx, FindData* find, const ObjectId* object) {
    MetadataState* m = Meta(ctx);
    FsStatus status = Hold(m->openFilesMutex);
    if (status != STATUS_SUCCESS) return status;
    return Let(m->openFilesMutex, FillFindData(ctx, find, nullptr, object));
}

// Whether the name just read is the whole stored name and one that a path
// can name: a damaged one could not be opened or deleted, and an empty one
// would list its parent's path again.
bool ListableName(VolumeContext* ctx, const FindData* find, const ObjectId* child) {
    WORD bytes = 0;
    if (ReadObjectNameLength(ctx, child, &bytes) != STATUS_SUCCESS) return false;
    // The stored length is in bytes: 10 bytes must read back as 5 characters. A zero character
    // inside the name ends the count early, say at 2, and 4 against 10 rejects it.
    const DWORD n = DWORD(wcsnlen(find->name, FIND_NAME_CHARACTERS));
    return bytes != 0 && n * sizeof(WCHAR) == bytes && StoredNameUsable(find->name, n);
}

}  // namespace

FsStatus FindFile(VolumeContext* ctx, const WCHAR* path, SearchRecord** search, FindData* find,
                  BYTE kind) {
    FsStatus status = EngineReady(ctx);
    if (status != STATUS_SUCCESS) return status;
    if (kind > FIND_ONE) return STATUS_INVALID_ARGUMENT;
    if (path == nullptr && kind != FIND_NEXT && kind != FIND_PREVIOUS) return STATUS_INVALID_ARGUMENT;
    if (search == nullptr && kind != FIND_ONE) return STATUS_NO_HANDLE_POINTER;
    if (find == nullptr) return STATUS_INVALID_ARGUMENT;
    DWORD length = 0;
    const WCHAR* last = path != nullptr ? LastPathComponent(path, &length) : nullptr;
    if (path != nullptr && (length == 0 || EndsWithSeparator(path))) return STATUS_NOT_A_DIRECTORY;
    MetadataState* m = Meta(ctx);

    if (kind == FIND_ONE) {
        if (HasWildcard(path)) return STATUS_MISSING_PATH;
        ObjectId object;
        status = ScanPath(ctx, &object, path, &m->rootId, SCAN_PATH_OBJECT);
        if (status != STATUS_SUCCESS) return status;
        return Describe(ctx, find, &object);
    }

    ScanState st{};
    SearchRecord* record = nullptr;
    int step = kind == FIND_PREVIOUS ? -1 : 1;
    if (kind == FIND_FIRST) {
        *search = nullptr;
        ObjectId directory;
        status = ScanPath(ctx, &directory, path, &m->rootId, SCAN_PATH_PARENT);
        // Keeps a missing parent apart from a search without matches; RemoveDirectoryObject takes
        // STATUS_FILE_NOT_FOUND to mean the directory is empty.
        if (status == STATUS_FILE_NOT_FOUND) status = STATUS_PATH_NOT_FOUND;
        if (status != STATUS_SUCCESS) return status;
        WCHAR pattern[MAX_NAME_CHARACTERS + 1];
        if (length > MAX_NAME_CHARACTERS) return STATUS_NAME_TOO_LONG;
        wcsncpy(pattern, last, length);
        // wcsncpy adds no terminator when it copies the full length; the array has one extra
        // element for it.
        pattern[length] = 0;
        status = CreateSearchRecord(ctx, &record, pattern, &directory, -1);
        if (status != STATUS_SUCCESS) return status;
        *search = record;
        status = Hold(m->searchMutex);
        if (status != STATUS_SUCCESS) return status;
        st = ScanState{record->directory, record->dataSize, record->position, record->pattern};
        status = Let(m->searchMutex, STATUS_SUCCESS);
    } else {
        record = *search;
        status = Hold(m->searchMutex);
        if (status != STATUS_SUCCESS) return status;
        bool listed = record != nullptr && Listed(m, record);
        if (listed) st = ScanState{record->directory, record->dataSize, record->position, record->pattern};
        status = Let(m->searchMutex, listed ? STATUS_SUCCESS : STATUS_BAD_HANDLE);
        if (status != STATUS_SUCCESS) return status;
        // Its directory was removed: the search has ended for good.
        if (IsNone(st.directory)) return STATUS_BAD_HANDLE;
        if (kind == FIND_PREVIOUS && st.position == -1) return STATUS_INVALID_ARGUMENT;
    }
    if (status != STATUS_SUCCESS) return status;

    for (;;) {
        LONG found = -1;
        ObjectId child;
        status = Scan(ctx, st, step, kind, &found, &child);
        if (status != STATUS_SUCCESS) return status;
        status = Hold(m->searchMutex);
        if (status != STATUS_SUCCESS) return status;
        // Stored before the entry is described, so a later call moves on from this entry even if
        // describing it fails.
        record->position = found;
        status = Let(m->searchMutex, STATUS_SUCCESS);
        if (status != STATUS_SUCCESS) return status;
        status = Describe(ctx, find, &child);
        if (status != STATUS_SUCCESS || ListableName(ctx, find, &child)) return status;
        // A damaged name that no path reaches is passed over.
        OutputDebugStringW(u"QORFSD: an entry whose stored name no path can name is left out of a listing\r\n");
        st.position = found;
        // FIND_FIRST makes Scan start at 0 and would meet the same entry again without end; as
        // FIND_NEXT, a skipped entry 3 leads to 4.
        if (kind == FIND_FIRST) kind = FIND_NEXT;
    }
}

// Needed after a FIND_FIRST that matched nothing as well, since the record is handed out before
// the scan. FIND_ONE creates no record.
FsStatus CloseSearch(SearchRecord* search) {
    if (search == nullptr) return STATUS_NO_HANDLE_POINTER;
    return FreeSearchRecord(search);
}
