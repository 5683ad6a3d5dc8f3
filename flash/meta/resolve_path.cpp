// Path resolution: from the root, one component at a time, through the name
// cache once it is filled, else by a scan of the directory's entries.
#include "directory_entry.h"
#include "meta_io.h"
#include "names.h"
#include "object_header.h"
#include "value_record.h"

// The entry index of the component in a directory's data.
static FsStatus LookupComponent(VolumeContext* ctx, const WCHAR* component, DWORD key,
                                const ObjectId* data, DWORD size, DWORD* index) {
    if (IsNone(*data)) return STATUS_NO_SUCH_ENTRY;
    EntryNameQuery q{component, *data, size};
    MetadataState* m = Meta(ctx);
    if (m->nameCacheCreated && m->nameCacheFilled) {
        DWORD value = 0;
        FsStatus status = NameCacheLookup(&m->nameCache, key, EntryHasName, &q, &value);
        if (status == STATUS_SUCCESS) *index = value & 0xFFFFu;
        return status;
    }
    DWORD count = DirectoryEntryCount(ctx, size);
    for (DWORD i = 0; i < count; i++) {
        if (EntryHasName(ctx, key, i, &q)) {
            *index = i;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NO_SUCH_ENTRY;
}

FsStatus ResolvePath(VolumeContext* ctx, const WCHAR* path, ObjectId* parentOut,
                     ObjectId* objectOut) {
    if (!MetaReady(ctx) || path == nullptr) return STATUS_INVALID_ARGUMENT;
    if (parentOut != nullptr) *parentOut = kNoObject;
    if (objectOut != nullptr) *objectOut = kNoObject;
    MetadataState* m = Meta(ctx);

    const WCHAR* current = path;
    if (IsComponentEnd(*path) && *path != 0) FindPathComponent(path, &current, 1, PATH_FROM_START);
    // The last component, with trailing separators dropped.
    const WCHAR* last = nullptr;
    FsStatus status = FindPathComponent(path, &last, 0, PATH_FROM_END);
    if (status != STATUS_SUCCESS) return status;
    const bool trailingSeparator = *path != 0 && GetComponentLength(last) == 0;
    for (DWORD back = 1; GetComponentLength(last) == 0; back++) {
        if (FindPathComponent(path, &last, back, PATH_FROM_END) != STATUS_SUCCESS) break;
    }

    ObjectId directory = m->rootId;
    ObjectId object = m->rootId;
    ObjectId data;
    DWORD size = 0;
    status = ReadDirectoryData(ctx, &directory, &data, &size);
    if (status != STATUS_SUCCESS) return status;
    for (;;) {
        WORD length = GetComponentLength(current);
        if (length == 0) break;  // the empty path and separators alone name the root
        const bool isLast = current == last;
        DWORD key = 0;
        status = HashName(current, length, &key);
        if (status != STATUS_SUCCESS) return status;
        DWORD index = 0;
        status = LookupComponent(ctx, current, key, &data, size, &index);
        if (status == STATUS_NO_SUCH_ENTRY) {
            if (parentOut != nullptr) *parentOut = directory;
            return isLast ? STATUS_FILE_NOT_FOUND : STATUS_PATH_NOT_FOUND;
        }
        if (status != STATUS_SUCCESS) return status;
        ObjectId candidate;
        DWORD hash = 0;
        status = ReadDirectoryEntry(ctx, &candidate, &hash, &data, size, index);
        if (status != STATUS_SUCCESS) return status;
        BYTE type = 0;
        status = ReadObjectType(ctx, &type, &candidate);
        if (status != STATUS_SUCCESS) return status;
        if (type != OBJECT_TYPE_DIRECTORY) {
            if (!isLast) return STATUS_PATH_NOT_FOUND;
            if (trailingSeparator) return STATUS_NOT_A_DIRECTORY;
            object = candidate;
            break;
        }
        if (isLast) {
            object = candidate;
            break;
        }
        directory = candidate;
        status = ReadDirectoryData(ctx, &directory, &data, &size);
        if (status != STATUS_SUCCESS) return status;
        status = FindPathComponent(current, &current, 1, PATH_FROM_START);
        if (status != STATUS_SUCCESS) return STATUS_PATH_NOT_FOUND;
    }
    if (parentOut != nullptr) *parentOut = directory;
    if (objectOut != nullptr) *objectOut = object;
    return STATUS_SUCCESS;
}
