// The volume's name cache: created at mount, filled from the whole tree once
// the volume is consistent, and kept in step by the directory-entry
// operations. Until it is filled it serves no lookup and takes no word, so
// the fill never meets a word twice; every word it holds carries the
// directory-cached flag.
#include "directory_entry.h"
#include "directory_layout.h"
#include "meta_io.h"
#include "names.h"
#include "object_header.h"
#include "value_record.h"

// The created flag goes up only once the buckets exist. With the filled flag at zero, adds and
// removals succeed without touching the cache until FillNameCache has finished.
FsStatus CreateNameCache(VolumeContext* ctx) {
    if (ctx == nullptr || ctx->metadata == nullptr) return STATUS_INVALID_ARGUMENT;
    MetadataState* m = Meta(ctx);
    m->nameCacheFilled = 0;
    m->nameCache.ctx = ctx;
    FsStatus status = NameCacheInit(&m->nameCache, NAME_CACHE_BUCKETS);
    if (status != STATUS_SUCCESS) return status;
    m->nameCacheCreated = 1;
    return STATUS_SUCCESS;
}

FsStatus DestroyNameCache(VolumeContext* ctx) {
    if (ctx == nullptr || ctx->metadata == nullptr) return STATUS_INVALID_ARGUMENT;
    MetadataState* m = Meta(ctx);
    m->nameCacheFilled = 0;
    NameCacheFree(&m->nameCache);
    m->nameCacheCreated = 0;
    return STATUS_SUCCESS;
}

// Calling it again after a completed fill costs nothing. A failed fill leaves the filled flag
// clear, so CacheInUse still answers false.
FsStatus FillNameCache(VolumeContext* ctx) {
    if (!MetaReady(ctx)) return STATUS_INVALID_ARGUMENT;
    MetadataState* m = Meta(ctx);
    if (m->nameCacheFilled) return STATUS_SUCCESS;
    if (!m->nameCacheCreated) return STATUS_INVALID_ARGUMENT;
    ObjectId data;
    DWORD size = 0;
    FsStatus status = ReadDirectoryData(ctx, &m->rootId, &data, &size);
    // A root with no data id has no entries; the walk is skipped and the empty cache still counts
    // as filled.
    if (status == STATUS_SUCCESS && !IsNone(data)) status = CacheDirectoryEntries(ctx, &data, size);
    if (status == STATUS_SUCCESS) m->nameCacheFilled = 1;
    return status;
}

namespace {

// A directory's entries are taken a chunk at a time, each chunk in one
// read: the fill writes nothing.
struct WalkFrame {
    ObjectId data;
    DWORD size;
    // Number of entries in this directory. PushFrame leaves it 0 and the walk sets it through
    // EntryCount.
    DWORD count;
    DWORD next;
    DirectoryEntry* chunk;  // the primary entries of the chunk of `next`
};

// The frame is written before the allocation, so its chunk is null if memory runs out and the
// walk's cleanup can treat it like any other frame.
FsStatus PushFrame(VolumeContext* ctx, WalkFrame* f, const ObjectId& data, DWORD size) {
    *f = WalkFrame{data, size, 0, 0, nullptr};
    f->chunk = static_cast<DirectoryEntry*>(MetaAlloc(Layout(ctx).entriesPerChunk * sizeof(DirectoryEntry)));
    return f->chunk == nullptr ? STATUS_NO_MEMORY : STATUS_SUCCESS;
}

// Indexes must come in rising order from 0, because a chunk is read only at its first index. With
// 10 entries per chunk, index 20 reads chunk 2 and 21 to 29 take slots 1 to 9 of it. Each frame
// has its own buffer, so a parent's chunk survives the walk of a child.
FsStatus FrameEntry(VolumeContext* ctx, WalkFrame* f, DWORD i, ObjectId* child, DWORD* hash) {
    const DWORD perChunk = Layout(ctx).entriesPerChunk;
    if (i % perChunk == 0) {
        FsStatus status = ReadChunkEntries(ctx, &f->data, f->size, i / perChunk, f->chunk);
        if (status != STATUS_SUCCESS) return status;
    }
    return ResolveDirectoryEntry(ctx, child, hash, f->chunk[i % perChunk], &f->data, f->size, i);
}

// Directory data ids met so far: a directory met twice is a damaged tree.
struct SeenSet {
    ObjectId* ids = nullptr;
    DWORD count = 0;
    DWORD capacity = 0;

    bool Contains(const ObjectId& id) const {
        for (DWORD i = 0; i < count; i++)
            if (SameId(ids[i], id)) return true;
        return false;
    }
    // Does not look for duplicates; the walk asks Contains first. The capacity goes 16, 32, 64,
    // and the old array is freed only after the copy, so a failed allocation leaves the set
    // intact.
    FsStatus Add(const ObjectId& id) {
        if (count == capacity) {
            DWORD grown = capacity == 0 ? 16 : capacity * 2;
            ObjectId* bigger = static_cast<ObjectId*>(MetaAlloc(grown * sizeof(ObjectId)));
            if (bigger == nullptr) return STATUS_NO_MEMORY;
            for (DWORD i = 0; i < count; i++) bigger[i] = ids[i];
            MetaFree(ids);
            ids = bigger;
            capacity = grown;
        }
        ids[count++] = id;
        return STATUS_SUCCESS;
    }
    ~SeenSet() { MetaFree(ids); }
};

// The size comes from the medium, so a count over the limit is reported as damage before any entry
// is walked.
FsStatus EntryCount(VolumeContext* ctx, DWORD size, DWORD* count) {
    *count = DirectoryEntryCount(ctx, size);
    return *count > DIRECTORY_ENTRY_LIMIT ? STATUS_FILE_CORRUPT : STATUS_SUCCESS;
}

}  // namespace

// Walks depth first with its own stack instead of recursion. Each round takes one entry from the
// top frame; a subdirectory with data pushes a frame, and the parent later resumes at its saved
// `next`.
FsStatus CacheDirectoryEntries(VolumeContext* ctx, const ObjectId* data, DWORD size) {
    if (!MetaReady(ctx) || data == nullptr) return STATUS_INVALID_ARGUMENT;
    MetadataState* m = Meta(ctx);
    // Each nested level of a path needs at least a separator and one character, so a limit of 260
    // characters allows 130 levels. The minimum of 1 keeps a slot for the starting directory.
    DWORD depthLimit = m->maxPathLength / 2u;
    if (depthLimit == 0) depthLimit = 1;
    WalkFrame* stack = static_cast<WalkFrame*>(MetaAlloc(depthLimit * sizeof(WalkFrame)));
    if (stack == nullptr) return STATUS_NO_MEMORY;
    SeenSet seen;
    DWORD depth = 0;
    FsStatus status = seen.Add(*data);
    if (status == STATUS_SUCCESS) {
        // Counted before the push, so the cleanup at the end frees this frame's chunk even if the
        // count is refused.
        depth = 1;
        status = PushFrame(ctx, &stack[0], *data, size);
        if (status == STATUS_SUCCESS) status = EntryCount(ctx, size, &stack[0].count);
    }
    while (status == STATUS_SUCCESS && depth > 0) {
        WalkFrame* f = &stack[depth - 1];
        // Directory finished, or empty from the start: release its chunk and go back to the
        // parent.
        if (f->next >= f->count) {
            MetaFree(f->chunk);
            depth--;
            continue;
        }
        // Advanced before the entry is used, so that coming back from a subdirectory goes on with
        // the following entry.
        DWORD i = f->next++;
        ObjectId child;
        DWORD hash = 0;
        status = FrameEntry(ctx, f, i, &child, &hash);
        // A slot without an entry is not an error. The status is reset because the loop runs only
        // on success, and the slot still uses up its index.
        if (status == STATUS_NO_SUCH_ENTRY) {
            status = STATUS_SUCCESS;
            continue;
        }
        if (status != STATUS_SUCCESS) break;
        // The word holds the position within its own directory and not which directory that is.
        // Lookups by child or name therefore read the entry back through the directory data given
        // in their query.
        status = NameCacheInsert(&m->nameCache, hash, i | NAME_CACHE_DIRECTORY_CACHED);
        BYTE type = 0;
        if (status == STATUS_SUCCESS) status = ReadObjectType(ctx, &type, &child);
        // A failed status also leaves through `continue`; the loop condition then ends the walk.
        if (status != STATUS_SUCCESS || type != OBJECT_TYPE_DIRECTORY) continue;
        ObjectId childData;
        DWORD childSize = 0;
        status = ReadDirectoryData(ctx, &child, &childData, &childSize);
        if (status != STATUS_SUCCESS || IsNone(childData)) continue;
        // Must come before `stack[depth]` is used: at the limit there is no slot left. The seen
        // test stops a directory that leads back to itself from being walked forever.
        if (seen.Contains(childData) || depth >= depthLimit) {
            status = STATUS_FILE_CORRUPT;
            break;
        }
        status = seen.Add(childData);
        if (status != STATUS_SUCCESS) break;
        status = PushFrame(ctx, &stack[depth], childData, childSize);
        // Raised even when the push failed, since the cleanup loop expects every frame below
        // `depth` to be initialised, and PushFrame has done that.
        depth++;
        if (status == STATUS_SUCCESS) status = EntryCount(ctx, childSize, &stack[depth - 1].count);
    }
    while (depth > 0) MetaFree(stack[--depth].chunk);
    MetaFree(stack);
    return status;
}

static bool CacheInUse(VolumeContext* ctx) {
    return Meta(ctx)->nameCacheCreated && Meta(ctx)->nameCacheFilled;
}

FsStatus AddNameCacheEntry(VolumeContext* ctx, const ObjectId* child, DWORD index) {
    if (!MetaReady(ctx) || child == nullptr) return STATUS_INVALID_ARGUMENT;
    // The index shares the word with the flag and is read back with a 16-bit mask, so a larger one
    // would be cut.
    if (index > 0xFFFFu) return STATUS_INVALID_ARGUMENT;
    // Nothing is lost by skipping: a later fill takes the entry from the tree.
    if (!CacheInUse(ctx)) return STATUS_SUCCESS;
    DWORD key = 0;
    FsStatus status = ObjectNameHash(ctx, child, &key);
    if (status != STATUS_SUCCESS) return status;
    return NameCacheInsert(&Meta(ctx)->nameCache, key, index | NAME_CACHE_DIRECTORY_CACHED);
}

// Call it while the directory entry and the child's name can still be read: the name gives the
// key, and EntryHasChild reads the entry back to compare ids.
FsStatus RemoveNameCacheEntry(VolumeContext* ctx, const ObjectId* child, const ObjectId* data,
                              DWORD size) {
    if (!MetaReady(ctx) || child == nullptr || data == nullptr) return STATUS_INVALID_ARGUMENT;
    if (!CacheInUse(ctx)) return STATUS_SUCCESS;
    DWORD key = 0;
    FsStatus status = ObjectNameHash(ctx, child, &key);
    if (status != STATUS_SUCCESS) return status;
    EntryChildQuery q{*child, *data, size};
    return NameCacheRemove(&Meta(ctx)->nameCache, key, EntryHasChild, &q);
}

// Compares the index alone and reads nothing from the medium, so RemoveNameCacheIndex needs
// neither the child nor the directory data.
static bool ValueIsIndex(VolumeContext*, DWORD, DWORD value, const void* record) {
    return (value & 0xFFFFu) == *static_cast<const DWORD*>(record);
}

FsStatus RemoveNameCacheIndex(VolumeContext* ctx, DWORD hash, DWORD index) {
    if (!MetaReady(ctx)) return STATUS_INVALID_ARGUMENT;
    if (!CacheInUse(ctx)) return STATUS_SUCCESS;
    return NameCacheRemove(&Meta(ctx)->nameCache, hash, ValueIsIndex, &index);
}

// `index` is written only on success; the mask strips the flag from the word found.
FsStatus FindNameCacheEntry(VolumeContext* ctx, const ObjectId* child, const ObjectId* data,
                            DWORD size, WORD* index) {
    if (!MetaReady(ctx) || child == nullptr || data == nullptr || index == nullptr)
        return STATUS_INVALID_ARGUMENT;
    DWORD key = 0;
    FsStatus status = ObjectNameHash(ctx, child, &key);
    if (status != STATUS_SUCCESS) return status;
    EntryChildQuery q{*child, *data, size};
    DWORD value = 0;
    status = NameCacheLookup(&Meta(ctx)->nameCache, key, EntryHasChild, &q, &value);
    if (status == STATUS_SUCCESS) *index = WORD(value & 0xFFFFu);
    return status;
}

// Cache callback for lookups by name. An entry that cannot be read counts as no match, not as an
// error.
bool EntryHasName(VolumeContext* ctx, DWORD key, DWORD value, const void* record) {
    const EntryNameQuery* q = static_cast<const EntryNameQuery*>(record);
    if (ctx == nullptr || q == nullptr) return false;
    DirectoryEntry e{};
    if (ReadDirectoryEntry(ctx, &e.child, &e.hash, &q->data, q->size, value & 0xFFFFu) !=
        STATUS_SUCCESS)
        return false;
    return EntryMatchesName(ctx, q->component, &e, key);
}

// Both id and hash must agree, because the same index in another directory names a different
// child.
bool EntryHasChild(VolumeContext* ctx, DWORD key, DWORD value, const void* record) {
    const EntryChildQuery* q = static_cast<const EntryChildQuery*>(record);
    if (ctx == nullptr || q == nullptr) return false;
    ObjectId child;
    DWORD hash = 0;
    if (ReadDirectoryEntry(ctx, &child, &hash, &q->data, q->size, value & 0xFFFFu) !=
        STATUS_SUCCESS)
        return false;
    return SameId(child, q->child) && hash == key;
}
