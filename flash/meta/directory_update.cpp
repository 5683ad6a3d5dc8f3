// A child's header moved: its entry keeps its position and the new id is
// chained through an overflow copy of the same chunk. Until the last program
// completes a reader gets the old id, afterwards the new one.
#include "directory_layout.h"

namespace {

#define CURRENT_IS_PRIMARY 0xFFFFFFFFu

// A copy is taken when it is not free or when a next field of the chunk
// names it: an update that stopped after "next := k" left copy k erased.
FsStatus FindUntakenCopy(VolumeContext* ctx, const ObjectId* data, DWORD size, DWORD chunk,
                         DWORD above, DWORD* copy) {
    const ObjectLayout& l = Layout(ctx);
    BYTE* bytes = static_cast<BYTE*>(MetaAlloc(l.chunk));
    if (bytes == nullptr) return STATUS_NO_MEMORY;
    FsStatus status = MetaRead(ctx, bytes, data, chunk * l.chunk, l.chunk, size, 0);
    if (status != STATUS_SUCCESS) {
        MetaFree(bytes);
        return status;
    }
    const auto* entries = reinterpret_cast<const DirectoryEntry*>(bytes);
    const auto* copies = reinterpret_cast<const OverflowCopy*>(bytes + l.copyOffset);
    // At most 16b copies; the layout allows chunks up to 32 KB (b = 64).
    bool named[16 * 64] = {};
    if (l.copiesPerChunk > sizeof(named)) {
        MetaFree(bytes);
        return STATUS_FILE_CORRUPT;
    }
    for (DWORD p = 0; p < l.entriesPerChunk; p++)
        if (entries[p].next < l.copiesPerChunk) named[entries[p].next] = true;
    for (DWORD k = 0; k < l.copiesPerChunk; k++)
        if (copies[k].next < l.copiesPerChunk) named[copies[k].next] = true;
    status = STATUS_NO_SUCH_ENTRY;
    for (DWORD k = above; k < l.copiesPerChunk; k++) {
        if (!CopyFree(copies[k]) || named[k]) continue;
        *copy = k;
        status = STATUS_SUCCESS;
        break;
    }
    MetaFree(bytes);
    return status;
}

}  // namespace

FsStatus UpdateDirectoryEntry(VolumeContext* ctx, DWORD* chunk, const ObjectId* data,
                              const ObjectId* newId, const ObjectId* oldId, DWORD size) {
    if (!MetaReady(ctx) || data == nullptr || newId == nullptr || oldId == nullptr)
        return STATUS_INVALID_ARGUMENT;
    const ObjectLayout& l = Layout(ctx);
    DWORD n = 0;
    FsStatus status = FindChildEntry(ctx, data, oldId, size, &n);
    if (status != STATUS_SUCCESS) return status;
    DWORD j = n / l.entriesPerChunk;
    if (chunk != nullptr) *chunk = j;
    DirectoryEntry e;
    DWORD offset = EntryOffset(ctx, n);
    status = MetaRead(ctx, &e, data, offset, sizeof(e), size, 0);
    if (status != STATUS_SUCCESS) return status;
    if (!EntryInUse(e.flags)) return STATUS_NO_SUCH_ENTRY;

    // The current one: the primary entry, or the last copy of its chain.
    DWORD current = CURRENT_IS_PRIMARY;
    DWORD currentOffset = offset;
    WORD flags = e.flags;
    WORD next = e.next;
    while (EntrySuperseded(flags)) {
        DWORD floor = current == CURRENT_IS_PRIMARY ? 0 : current + 1;
        if (next >= l.copiesPerChunk || next < floor) return STATUS_FILE_CORRUPT;
        OverflowCopy c;
        current = next;
        currentOffset = CopyOffset(ctx, j, current);
        status = MetaRead(ctx, &c, data, currentOffset, sizeof(c), size, 0);
        if (status != STATUS_SUCCESS) return status;
        // A chain that names a copy never written was cut off before its
        // new id went in: nothing is chained to it until the chunk is
        // compacted.
        if (!EntryWritten(c.flags)) return STATUS_FILE_CORRUPT;
        flags = c.flags;
        next = c.next;
    }
    if (EntryLinkPending(flags) || next != ENTRY_NEXT_NONE) return STATUS_FILE_CORRUPT;

    DWORD k = 0;
    status = FindUntakenCopy(ctx, data, size, j, current == CURRENT_IS_PRIMARY ? 0 : current + 1,
                             &k);
    if (status != STATUS_SUCCESS) return status;
    WORD linking = WORD(flags & ~ENTRY_PAIR_LINKING);
    WORD link = WORD(k);
    DWORD copy = CopyOffset(ctx, j, k);
    status = ProgramFlags(ctx, data, size, currentOffset, linking);
    if (status == STATUS_SUCCESS) status = MetaProgram(ctx, &link, data, currentOffset + 4, 2, size);
    if (status == STATUS_SUCCESS)
        status = ProgramFlags(ctx, data, size, currentOffset, WORD(linking & ~ENTRY_PAIR_SUPERSEDED));
    if (status == STATUS_SUCCESS) status = ProgramFlags(ctx, data, size, copy, ENTRY_FLAGS_CLAIMED);
    if (status == STATUS_SUCCESS) status = MetaProgram(ctx, newId, data, copy, sizeof(*newId), size);
    if (status == STATUS_SUCCESS) status = ProgramFlags(ctx, data, size, copy, ENTRY_FLAGS_WRITTEN);
    return status == STATUS_SUCCESS ? STATUS_METADATA_CHANGED : status;
}

FsStatus MarkDirectoryEntryMoved(VolumeContext* ctx, const ObjectId* data, DWORD size,
                                 DWORD index) {
    if (!MetaReady(ctx) || data == nullptr) return STATUS_INVALID_ARGUMENT;
    if (index >= DirectoryEntryCount(ctx, size)) return STATUS_NO_SUCH_ENTRY;
    return ProgramFlags(ctx, data, size, EntryOffset(ctx, index), WORD(~ENTRY_PAIR_MOVED));
}
