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
    // A directory without a data object has no entries, so the component is missing before the
    // cache or a scan is tried.
    if (IsNone(*data)) return STATUS_NO_SUCH_ENTRY;
    EntryNameQuery q{component, *data, size};
    MetadataState* m = Meta(ctx);
    // Once the cache is marked filled its answer is final: a miss is returned without a scan. The
    // flag must therefore be set only when the cache holds the entries a scan would find.
    if (m->nameCacheCreated && m->nameCacheFilled) {
        DWORD value = 0;
        FsStatus status = NameCacheLookup(&m->nameCache, key, EntryHasName, &q, &value);
        // The entry index sits in the low 16 bits of the cached value, so 0x00020005 gives index
        // 5. On a miss *index is left as the caller set it.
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

// Where a walk over a path starts and which component is its last one
// (trailing separators passed over).
struct PathWalk {
    const WCHAR* first;
    // Points into the same string as `first`, because walks recognise the last component by
    // comparing pointers.
    const WCHAR* last;
    bool trailingSeparator;
};

static FsStatus PreparePath(const WCHAR* path, PathWalk* walk) {
    walk->first = path;
    // A leading separator makes the component at the start empty, so the walk begins one component
    // later. Without this step the walk would stop at once and answer with its starting object.
    if (IsComponentEnd(*path) && *path != 0)
        FindPathComponent(path, &walk->first, 1, PATH_FROM_START);
    walk->last = nullptr;
    FsStatus status = FindPathComponent(path, &walk->last, 0, PATH_FROM_END);
    if (status != STATUS_SUCCESS) return status;
    // Must be taken before the loop below moves `last` back. With a, b and a closing separator,
    // component 0 from the end is empty, so this is true and back = 1 then reaches b. The empty
    // path does not count.
    walk->trailingSeparator = *path != 0 && GetComponentLength(walk->last) == 0;
    // `back` counts from the end of the whole path, not from the previous `last`. When no named
    // component exists the search fails and `last` stays on an empty one.
    for (DWORD back = 1; GetComponentLength(walk->last) == 0; back++) {
        if (FindPathComponent(path, &walk->last, back, PATH_FROM_END) != STATUS_SUCCESS) break;
    }
    return STATUS_SUCCESS;
}

// On a missing entry *parentOut receives the directory where the search stopped, even in the
// middle of the path. Only with STATUS_FILE_NOT_FOUND is it the parent of the last component.
// Other failures leave both outputs at kNoObject.
FsStatus ResolvePath(VolumeContext* ctx, const WCHAR* path, ObjectId* parentOut,
                     ObjectId* objectOut) {
    if (!MetaReady(ctx) || path == nullptr) return STATUS_INVALID_ARGUMENT;
    if (parentOut != nullptr) *parentOut = kNoObject;
    if (objectOut != nullptr) *objectOut = kNoObject;
    MetadataState* m = Meta(ctx);

    PathWalk walk;
    FsStatus status = PreparePath(path, &walk);
    if (status != STATUS_SUCCESS) return status;
    const WCHAR* current = walk.first;
    const WCHAR* last = walk.last;
    const bool trailingSeparator = walk.trailingSeparator;

    ObjectId directory = m->rootId;
    ObjectId object = m->rootId;
    ObjectId data;
    DWORD size = 0;
    status = ReadDirectoryData(ctx, &directory, &data, &size);
    if (status != STATUS_SUCCESS) return status;
    for (;;) {
        WORD length = GetComponentLength(current);
        if (length == 0) break;  // the empty path and separators alone name the root
        // Compares positions, not text, so in a path of a followed by a the first one is not
        // mistaken for the last.
        const bool isLast = current == last;
        DWORD key = 0;
        status = HashName(current, length, &key);
        if (status != STATUS_SUCCESS) return status;
        DWORD index = 0;
        // `data` and `size` must describe `directory` here, which is why they are read again
        // whenever the walk descends.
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
        // A file can only end the walk: with components after it the path is missing, and with a
        // trailing separator it is refused as not a directory.
        if (type != OBJECT_TYPE_DIRECTORY) {
            if (!isLast) return STATUS_PATH_NOT_FOUND;
            if (trailingSeparator) return STATUS_NOT_A_DIRECTORY;
            object = candidate;
            break;
        }
        // Stops before `directory` moves on, so for a then b the parent is a and the object is b.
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

// The first entry of the directory matching the component (a pattern when
// the key is the wildcard one); in `directoriesOnly` mode files are passed
// over.
static FsStatus ScanDirectory(VolumeContext* ctx, const ObjectId* directory,
                              const WCHAR* component, DWORD key, bool directoriesOnly,
                              ObjectId* found, BYTE* foundType) {
    ObjectId data;
    DWORD size = 0;
    FsStatus status = ReadDirectoryData(ctx, directory, &data, &size);
    if (status != STATUS_SUCCESS) return status;
    if (IsNone(data)) return STATUS_NO_SUCH_ENTRY;
    DWORD count = DirectoryEntryCount(ctx, size);
    for (DWORD i = 0; i < count; i++) {
        DirectoryEntry entry;
        // ReadDirectoryEntry gives only the child and the hash; the remaining fields are set here
        // so the match gets a filled entry.
        entry.next = ENTRY_NEXT_NONE;
        entry.flags = ENTRY_FLAGS_WRITTEN;
        status = ReadDirectoryEntry(ctx, &entry.child, &entry.hash, &data, size, i);
        // An index without an entry is a gap, not the end, so the scan goes on; other read errors
        // stop it.
        if (status == STATUS_NO_SUCH_ENTRY) continue;
        if (status != STATUS_SUCCESS) return status;
        if (!EntryMatchesName(ctx, component, &entry, key)) continue;
        BYTE type = 0;
        status = ReadObjectType(ctx, &type, &entry.child);
        if (status != STATUS_SUCCESS) return status;
        // Checked after the match, so a file that fits a pattern does not hide a directory at a
        // later index.
        if (directoriesOnly && type != OBJECT_TYPE_DIRECTORY) continue;
        *found = entry.child;
        *foundType = type;
        return STATUS_SUCCESS;
    }
    return STATUS_NO_SUCH_ENTRY;
}

// Answers as ResolvePath does for the same path: a file or a directory
// without the component before the last one is a missing path.
FsStatus ScanPath(VolumeContext* ctx, ObjectId* out, const WCHAR* path, const ObjectId* start,
                  BYTE mode) {
    if (!MetaReady(ctx) || out == nullptr || path == nullptr || start == nullptr)
        return STATUS_INVALID_ARGUMENT;
    if (mode != SCAN_PATH_PARENT && mode != SCAN_PATH_OBJECT) return STATUS_INVALID_ARGUMENT;
    *out = kNoObject;
    PathWalk walk;
    FsStatus status = PreparePath(path, &walk);
    if (status != STATUS_SUCCESS) return status;
    // The walk begins at `start` even when the path opens with a separator, and a path without
    // components answers with `start` itself.
    ObjectId object = *start;
    BYTE type = 0;
    status = ReadObjectType(ctx, &type, &object);
    if (status != STATUS_SUCCESS) return status;
    for (const WCHAR* current = walk.first; GetComponentLength(current) != 0;) {
        const bool isLast = current == walk.last;
        // The last component is not looked up in parent mode: for a then b the answer is a, and
        // for b alone it is `start`.
        if (mode == SCAN_PATH_PARENT && isLast) break;
        // `type` belongs to `object`, set by the previous round's scan, so a file found in
        // mid-path is refused here.
        if (type != OBJECT_TYPE_DIRECTORY) return STATUS_PATH_NOT_FOUND;
        DWORD key = 0;
        status = HashPathComponent(current, &key);
        if (status != STATUS_SUCCESS) return status;
        ObjectId child;
        status = ScanDirectory(ctx, &object, current, key, mode == SCAN_PATH_PARENT, &child, &type);
        if (status == STATUS_NO_SUCH_ENTRY)
            return isLast ? STATUS_FILE_NOT_FOUND : STATUS_PATH_NOT_FOUND;
        if (status != STATUS_SUCCESS) return status;
        object = child;
        if (isLast) {
            if (type != OBJECT_TYPE_DIRECTORY && walk.trailingSeparator)
                return STATUS_NOT_A_DIRECTORY;
            break;
        }
        if (FindPathComponent(current, &current, 1, PATH_FROM_START) != STATUS_SUCCESS)
            return STATUS_PATH_NOT_FOUND;
    }
    *out = object;
    return STATUS_SUCCESS;
}
