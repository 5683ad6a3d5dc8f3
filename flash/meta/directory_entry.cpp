// Directory entries: each names a child by the id its header first had and
// carries the child's name hash; newer ids are chained through overflow
// copies of the same chunk. Entries change only by clearing bits.
#include "directory_entry.h"

#include <cstring>

#include "directory_layout.h"
#include "meta_io.h"
#include "names.h"

// Finds the index of the entry that names a child in the directory data given, asking the name
// cache first and falling back to a full scan. The cache is used only when it is both created and
// filled. Its hits and its errors are returned at once, and only a miss goes on to the scan.
FsStatus FindChildEntry(VolumeContext* ctx, const ObjectId* data, const ObjectId* child, DWORD size,
                        DWORD* index) {
    MetadataState* m = Meta(ctx);
    if (m->nameCacheCreated && m->nameCacheFilled) {
        WORD n = 0;
        FsStatus status = FindNameCacheEntry(ctx, child, data, size, &n);
        if (status == STATUS_SUCCESS) *index = n;
        // A miss is confirmed by a scan, which also reports a broken chain
        // that the cache's check could only pass over.
        if (status != STATUS_NO_SUCH_ENTRY) return status;
    }
    *index = 0;
    // The scan takes its starting index from the caller's variable, hence the zero set just
    // before. With a child given it compares ids, so no hash is needed.
    return FindDirectoryEntry(ctx, child, nullptr, index, data, size);
}

// Counts entry positions, used or free, in whole chunks only: with 64 entries per chunk, a size of
// three chunks and a bit gives 192. The overflow copies in a chunk are not counted.
DWORD DirectoryEntryCount(VolumeContext* ctx, DWORD size) {
    const ObjectLayout& l = Layout(ctx);
    return (size / l.chunk) * l.entriesPerChunk;
}

// The memo stands for one chunk of one directory at one size. The region's change counter is part
// of the key, so once it has moved on the copy no longer matches and the chunk is read again.
static bool MemoHolds(VolumeContext* ctx, const ObjectId* data, DWORD size, DWORD chunk) {
    const MetadataState* m = Meta(ctx);
    return m->entryMemoOn && m->entryMemoValid && SameId(m->entryMemoData, *data) && m->entryMemoSize == size &&
           m->entryMemoChunk == chunk && m->entryMemoChanges == ctx->region.changes.load();
}

// Fills the caller's buffer, which must hold entriesPerChunk entries, from the memo if it matches
// and otherwise from the medium. While the memo is on, a chunk read this way replaces the one
// remembered.
FsStatus ReadChunkEntries(VolumeContext* ctx, const ObjectId* data, DWORD size, DWORD chunk,
                          DirectoryEntry* out) {
    MetadataState* m = Meta(ctx);
    const ObjectLayout& l = Layout(ctx);
    const DWORD area = l.entriesPerChunk * sizeof(DirectoryEntry);
    if (MemoHolds(ctx, data, size, chunk)) {
        memcpy(out, m->entryMemo, area);
        return STATUS_SUCCESS;
    }
    // Taken before the read: a change during it leaves the copy unused.
    const DWORD changes = ctx->region.changes.load();
    FsStatus status = MetaRead(ctx, out, data, chunk * l.chunk, area, size, 0);
    if (status != STATUS_SUCCESS || !m->entryMemoOn) return status;
    // The buffer is allocated at the first use and kept until EndEntryMemo. If the allocation
    // fails, only the memo is lost: the caller already has its entries and still gets success.
    if (m->entryMemo == nullptr) m->entryMemo = static_cast<BYTE*>(MetaAlloc(area));
    m->entryMemoValid = m->entryMemo != nullptr;
    if (m->entryMemoValid) {
        memcpy(m->entryMemo, out, area);
        m->entryMemoData = *data;
        m->entryMemoSize = size;
        m->entryMemoChunk = chunk;
        m->entryMemoChanges = changes;
    }
    return STATUS_SUCCESS;
}

// Copies a single entry out of the memo and never reads the medium; false tells the caller to read
// it. With 64 entries per chunk, index 130 is entry 2 of chunk 2. The test for zero comes first
// because it guards the division.
bool MemoEntry(VolumeContext* ctx, const ObjectId* data, DWORD size, DWORD index, DirectoryEntry* out) {
    const ObjectLayout& l = Layout(ctx);
    if (l.entriesPerChunk == 0 || !MemoHolds(ctx, data, size, index / l.entriesPerChunk)) return false;
    memcpy(out, Meta(ctx)->entryMemo + (index % l.entriesPerChunk) * sizeof(DirectoryEntry), sizeof(*out));
    return true;
}

// Starting discards what was remembered but keeps a buffer already allocated. Starts do not nest:
// a single EndEntryMemo switches the memo off and frees the buffer.
void StartEntryMemo(VolumeContext* ctx) {
    MetadataState* m = Meta(ctx);
    m->entryMemoOn = 1;
    m->entryMemoValid = 0;
}

void EndEntryMemo(VolumeContext* ctx) {
    MetadataState* m = Meta(ctx);
    m->entryMemoOn = 0;
    m->entryMemoValid = 0;
    MetaFree(m->entryMemo);
    m->entryMemo = nullptr;
}

// Gives the byte offset, not the index, of the first free entry. STATUS_NO_SUCH_ENTRY means there
// is no room, also when the directory has no data; Create answers that status by making room and
// trying again.
FsStatus FindFreeDirectoryEntry(VolumeContext* ctx, const ObjectId* data, DWORD size,
                                DWORD* offset) {
    if (!MetaReady(ctx) || data == nullptr || offset == nullptr) return STATUS_INVALID_ARGUMENT;
    if (IsNone(*data)) return STATUS_NO_SUCH_ENTRY;
    const ObjectLayout& l = Layout(ctx);
    DWORD area = l.entriesPerChunk * sizeof(DirectoryEntry);
    DirectoryEntry* entries = static_cast<DirectoryEntry*>(MetaAlloc(area));
    if (entries == nullptr) return STATUS_NO_MEMORY;
    FsStatus status = STATUS_NO_SUCH_ENTRY;
    DWORD chunks = size / l.chunk;
    for (DWORD j = 0; j < chunks && status == STATUS_NO_SUCH_ENTRY; j++) {
        // Indexes past the cache's 16 bits are never handed out.
        if (j * l.entriesPerChunk >= DIRECTORY_ENTRY_LIMIT) break;
        FsStatus read = ReadChunkEntries(ctx, data, size, j, entries);
        if (read != STATUS_SUCCESS) {
            status = read;
            break;
        }
        for (DWORD p = 0; p < l.entriesPerChunk; p++) {
            if (!PrimaryFree(entries[p])) continue;
            // This leaves only the inner loop with the status still a miss. The next chunk starts
            // past the limit as well, so the outer loop then ends.
            if (j * l.entriesPerChunk + p >= DIRECTORY_ENTRY_LIMIT) break;
            *offset = j * l.chunk + p * sizeof(DirectoryEntry);
            status = STATUS_SUCCESS;
            break;
        }
    }
    MetaFree(entries);
    return status;
}

// Returns STATUS_METADATA_CHANGED, not STATUS_SUCCESS, once the entry is written and the name
// cache has taken it. A failure in either part deletes the entry again and returns the first
// error.
FsStatus AddDirectoryEntry(VolumeContext* ctx, const ObjectId* data, const ObjectId* child,
                           DWORD hash, DWORD size) {
    if (!MetaReady(ctx) || data == nullptr || child == nullptr) return STATUS_INVALID_ARGUMENT;
    DWORD offset = 0;
    FsStatus status = FindFreeDirectoryEntry(ctx, data, size, &offset);
    if (status != STATUS_SUCCESS) return status;
    // The order matters: claimed flags, then id and hash, then written flags. The written mark
    // thus goes only on an entry whose two fields were both programmed without error.
    status = ProgramFlags(ctx, data, size, offset, ENTRY_FLAGS_CLAIMED);
    if (status != STATUS_SUCCESS) return status;
    status = MetaProgram(ctx, child, data, offset, sizeof(*child), size);
    if (status == STATUS_SUCCESS) status = MetaProgram(ctx, &hash, data, offset + 8, 4, size);
    if (status == STATUS_SUCCESS) status = ProgramFlags(ctx, data, size, offset, ENTRY_FLAGS_WRITTEN);
    if (status == STATUS_SUCCESS) {
        const ObjectLayout& l = Layout(ctx);
        // Turns the byte offset back into an index for the cache. With 64 entries per chunk, the
        // second entry of chunk 2 gives 2 * 64 + 1 = 129.
        DWORD n = (offset / l.chunk) * l.entriesPerChunk +
                  (offset % l.chunk) / sizeof(DirectoryEntry);
        status = AddNameCacheEntry(ctx, child, n);
        if (status == STATUS_SUCCESS) return STATUS_METADATA_CHANGED;
    }
    // An entry the cache does not know, or one left half-written, is
    // deleted so that no lookup or retry meets it.
    ProgramFlags(ctx, data, size, offset, WORD(ENTRY_FLAGS_CLAIMED & ENTRY_FLAGS_DELETE));
    return status;
}

// Reads one entry and follows its copies to the child's newest id. A free or deleted entry gives
// STATUS_NO_SUCH_ENTRY, as does an index past the end, and the scans below rely on this to skip
// gaps. A memo miss reads just this entry and leaves the memo as it was.
FsStatus ReadDirectoryEntry(VolumeContext* ctx, ObjectId* child, DWORD* hash, const ObjectId* data,
                            DWORD size, DWORD index) {
    if (!MetaReady(ctx) || child == nullptr || hash == nullptr || data == nullptr)
        return STATUS_INVALID_ARGUMENT;
    if (IsNone(*data) || index >= DirectoryEntryCount(ctx, size)) return STATUS_NO_SUCH_ENTRY;
    DirectoryEntry e;
    if (!MemoEntry(ctx, data, size, index, &e)) {
        FsStatus status = MetaRead(ctx, &e, data, EntryOffset(ctx, index), sizeof(e), size, 0);
        if (status != STATUS_SUCCESS) return status;
    }
    return ResolveDirectoryEntry(ctx, child, hash, e, data, size, index);
}

// Works on an entry already in memory and reads only the overflow copies, from the same chunk. The
// outputs are set only on success. The hash comes from the primary entry even when a copy supplies
// the id.
FsStatus ResolveDirectoryEntry(VolumeContext* ctx, ObjectId* child, DWORD* hash, const DirectoryEntry& e,
                               const ObjectId* data, DWORD size, DWORD index) {
    if (!EntryInUse(e.flags)) return STATUS_NO_SUCH_ENTRY;
    const ObjectLayout& l = Layout(ctx);
    FsStatus status = STATUS_SUCCESS;
    ObjectId id = e.child;
    WORD flags = e.flags;
    WORD next = e.next;
    DWORD chunk = index / l.entriesPerChunk;
    // Copy indexes only rise, so a sound chain ends within the chunk.
    DWORD floor = 0;
    // Say the entry points to copy 0, which is superseded and points to copy 2, which is not: the
    // id of copy 2 is the result. Had copy 2 been superseded and pointed to 1, that would be below
    // the floor of 3 and reported as corrupt, so a loop in the chain cannot hang the walk.
    while (EntrySuperseded(flags)) {
        if (next >= l.copiesPerChunk || next < floor) return STATUS_FILE_CORRUPT;
        OverflowCopy c;
        status = MetaRead(ctx, &c, data, CopyOffset(ctx, chunk, next), sizeof(c), size, 0);
        if (status != STATUS_SUCCESS) return status;
        // A copy that is not in use leaves the earlier id standing, yet its flags and next index
        // still steer the walk.
        if (EntryInUse(c.flags)) id = c.child;
        floor = DWORD(next) + 1;
        flags = c.flags;
        next = c.next;
    }
    *child = id;
    *hash = e.hash;
    return STATUS_SUCCESS;
}

// Searches from *index onwards. A hit sets *index to the match; a scan that runs to the end
// without one sets it to the last entry in use that it passed, or ENTRY_INDEX_NONE. An error, or a
// start out of range, leaves it unchanged.
FsStatus FindDirectoryEntry(VolumeContext* ctx, const ObjectId* child, const DWORD* hash,
                            DWORD* index, const ObjectId* data, DWORD size) {
    if (!MetaReady(ctx) || index == nullptr || data == nullptr) return STATUS_INVALID_ARGUMENT;
    DWORD count = DirectoryEntryCount(ctx, size);
    if (IsNone(*data) || *index >= count) return STATUS_NO_SUCH_ENTRY;
    DWORD last = ENTRY_INDEX_NONE;
    for (DWORD i = *index; i < count; i++) {
        ObjectId id;
        DWORD h = 0;
        FsStatus status = ReadDirectoryEntry(ctx, &id, &h, data, size, i);
        if (status == STATUS_NO_SUCH_ENTRY) continue;
        if (status != STATUS_SUCCESS) return status;
        last = i;
        // A child id takes precedence over a hash, and with neither given the first entry in use
        // matches. Different names can share a hash, so a hash match is only a candidate; a caller
        // can resume at the index after it.
        bool match = child != nullptr ? SameId(id, *child) : hash == nullptr || h == *hash;
        if (match) {
            *index = i;
            return STATUS_SUCCESS;
        }
    }
    *index = last;
    return STATUS_NO_SUCH_ENTRY;
}

// Has the same results as FindDirectoryEntry, but reads each chunk's entries once into a buffer
// instead of one by one. Overflow copies are still read singly as chains are followed.
FsStatus FindDirectoryEntryByChunks(VolumeContext* ctx, const ObjectId* child, const DWORD* hash,
                                    DWORD* index, const ObjectId* data, DWORD size) {
    if (!MetaReady(ctx) || index == nullptr || data == nullptr) return STATUS_INVALID_ARGUMENT;
    DWORD count = DirectoryEntryCount(ctx, size);
    if (IsNone(*data) || *index >= count) return STATUS_NO_SUCH_ENTRY;
    const ObjectLayout& l = Layout(ctx);
    auto* entries = static_cast<DirectoryEntry*>(MetaAlloc(l.entriesPerChunk * sizeof(DirectoryEntry)));
    if (entries == nullptr) return STATUS_NO_MEMORY;
    // Nothing is written during the scan: the entries of a chunk read at its
    // first one are the ones each read of its own would find.
    FsStatus status = STATUS_NO_SUCH_ENTRY;
    DWORD last = ENTRY_INDEX_NONE, loaded = ENTRY_INDEX_NONE;
    for (DWORD i = *index; i < count; i++) {
        const DWORD chunk = i / l.entriesPerChunk;
        // A start in the middle of a chunk loads that whole chunk too, since entries are picked by
        // their position within it.
        if (chunk != loaded) {
            FsStatus read = ReadChunkEntries(ctx, data, size, chunk, entries);
            if (read != STATUS_SUCCESS) {
                status = read;
                break;
            }
            loaded = chunk;
        }
        ObjectId id;
        DWORD h = 0;
        FsStatus found = ResolveDirectoryEntry(ctx, &id, &h, entries[i % l.entriesPerChunk], data, size, i);
        if (found == STATUS_NO_SUCH_ENTRY) continue;
        if (found != STATUS_SUCCESS) {
            status = found;
            break;
        }
        last = i;
        bool match = child != nullptr ? SameId(id, *child) : hash == nullptr || h == *hash;
        if (match) {
            *index = i;
            status = STATUS_SUCCESS;
            break;
        }
    }
    MetaFree(entries);
    if (status == STATUS_NO_SUCH_ENTRY) *index = last;
    return status;
}

// Marks the child's entry deleted, drops its cache word and then looks at what is left. Both
// STATUS_SUCCESS and STATUS_METADATA_CHANGED mean the entry is gone; the second adds that the
// final chunk has no entry in use.
FsStatus RemoveDirectoryEntry(VolumeContext* ctx, const ObjectId* data, const ObjectId* child,
                              DWORD size) {
    if (!MetaReady(ctx) || data == nullptr || child == nullptr) return STATUS_INVALID_ARGUMENT;
    DWORD n = 0;
    FsStatus status = FindChildEntry(ctx, data, child, size, &n);
    if (status != STATUS_SUCCESS) return status;
    ObjectId id;
    DWORD hash = 0;
    // The hash is needed to find the cache word and must be fetched before the delete flag is
    // programmed, because afterwards this read would report no such entry.
    status = ReadDirectoryEntry(ctx, &id, &hash, data, size, n);
    if (status != STATUS_SUCCESS) return status;
    status = ProgramFlags(ctx, data, size, EntryOffset(ctx, n), ENTRY_FLAGS_DELETE);
    if (status != STATUS_SUCCESS) return status;
    // The word goes by the index found: the entry no longer reads as in use.
    status = RemoveNameCacheIndex(ctx, hash, n);
    if (status != STATUS_SUCCESS && status != STATUS_NO_SUCH_ENTRY) return status;

    DWORD last = 0;
    // Searching for the empty id serves two ends. A match means an entry in use names no object,
    // which is a failure; the expected miss leaves the index of the last entry in use.
    ObjectId none = kNoObject;
    status = FindDirectoryEntry(ctx, &none, nullptr, &last, data, size);
    if (status == STATUS_SUCCESS) return STATUS_FAILURE;
    if (status != STATUS_NO_SUCH_ENTRY) return status;
    const ObjectLayout& l = Layout(ctx);
    DWORD count = DirectoryEntryCount(ctx, size);
    if (last == ENTRY_INDEX_NONE) return STATUS_METADATA_CHANGED;
    if (last >= count) return STATUS_FAILURE;
    // With 64 entries per chunk and 192 in all, a last used index of 128 or more lies in the final
    // chunk and gives STATUS_SUCCESS, while 127 gives STATUS_METADATA_CHANGED.
    if (count >= l.entriesPerChunk && last >= count - l.entriesPerChunk) return STATUS_SUCCESS;
    return STATUS_METADATA_CHANGED;
}
