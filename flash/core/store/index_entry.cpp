// Reading index entries along their chains of superseded copies, and the
// programming steps of a single entry.
#include "store_internal.h"

#include <cstring>

#include "fragment_api.h"

FsStatus ReadRawEntry(VolumeContext* ctx, const FragmentAddress* node, WORD offset, IndexEntry* e) {
    return FragmentRead(ctx, node, offset, INDEX_ENTRY_SIZE, e, FALSE);
}

static FsStatus WriteFlags(VolumeContext* ctx, const FragmentAddress* node, WORD offset,
                           WORD flags) {
    return FragmentWrite(ctx, node, WORD(offset + INDEX_ENTRY_FLAGS_OFFSET), sizeof(flags), &flags);
}

// Where a walk takes a node's entries from: the flash, one entry per read,
// or an image of the node read in bulk (the primary half at once, the
// overflow half once a chain needs it).
struct NodeEntries {
    VolumeContext* ctx;
    const FragmentAddress* node;
    BYTE* image;  // null: read each entry from the flash
    bool overflowRead;
};

static FsStatus EntryAt(NodeEntries* n, WORD offset, IndexEntry* e) {
    if (n->image == nullptr) return ReadRawEntry(n->ctx, n->node, offset, e);
    const StoreGeometry* g = &n->ctx->store.geometry;
    if (offset >= g->overflowOffset && !n->overflowRead) {
        FsStatus status = FragmentRead(n->ctx, n->node, g->overflowOffset, g->overflowOffset,
                                       n->image + g->overflowOffset, FALSE);
        if (status != STATUS_SUCCESS) return status;
        n->overflowRead = true;
    }
    memcpy(e, n->image + offset, INDEX_ENTRY_SIZE);
    return STATUS_SUCCESS;
}

static FsStatus ResolveEntry(NodeEntries* n, IndexEntry* out, IndexEntry* previous, WORD* copyOffset,
                             WORD slot) {
    const StoreGeometry* g = &n->ctx->store.geometry;
    if (previous != nullptr) IndexEntryClear(previous);
    if (slot >= g->entriesPerNode) return STATUS_INVALID_ARGUMENT;

    IndexEntry current;
    FsStatus status = EntryAt(n, PrimaryOffset(slot), &current);
    if (status != STATUS_SUCCESS) return status;
    if (!IndexEntryLive(&current)) {
        IndexEntryClear(out);
        return STATUS_NO_ENTRY;
    }
    WORD currentOffset = PrimaryOffset(slot);
    IndexEntry before;
    IndexEntryClear(&before);

    // A copy counts once it is written; one that is not, or that was deleted,
    // is passed over when it is itself superseded. The chain runs through
    // distinct overflow slots, so more than E links means a cycle.
    IndexEntry probe = current;
    for (WORD links = 0; IndexEntrySuperseded(&probe); links++) {
        if (links >= g->overflowSlots || probe.next >= g->overflowSlots) return STATUS_TREE_CORRUPT;
        WORD offset = OverflowOffset(g, probe.next);
        status = EntryAt(n, offset, &probe);
        if (status != STATUS_SUCCESS) return status;
        if (IndexEntryLive(&probe)) {
            before = current;
            current = probe;
            currentOffset = offset;
        }
    }
    *out = current;
    if (previous != nullptr) *previous = before;
    if (copyOffset != nullptr) *copyOffset = currentOffset;
    return STATUS_SUCCESS;
}

FsStatus ReadIndexEntry(VolumeContext* ctx, IndexEntry* out, IndexEntry* previous, WORD* copyOffset,
                        const FragmentAddress* node, WORD slot) {
    if (ctx == nullptr || out == nullptr || node == nullptr || !GeometryReady(ctx))
        return STATUS_INVALID_ARGUMENT;
    NodeEntries entries{ctx, node, nullptr, false};
    return ResolveEntry(&entries, out, previous, copyOffset, slot);
}

// The same answer as reading slots 0, 1, ... one by one, from one read of
// the primary slots (and one of the overflow slots when a chain goes there).
FsStatus FindLastEntry(VolumeContext* ctx, IndexEntry* out, WORD* index,
                       const FragmentAddress* node) {
    if (ctx == nullptr || out == nullptr || index == nullptr || node == nullptr ||
        !GeometryReady(ctx))
        return STATUS_INVALID_ARGUMENT;
    const StoreGeometry* g = &ctx->store.geometry;
    BYTE local[2048];
    BYTE* image = g->splitChunk <= sizeof(local) ? local : static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, g->splitChunk));
    if (image == nullptr) return STATUS_NO_MEMORY;
    NodeEntries entries{ctx, node, image, false};
    FsStatus status = FragmentRead(ctx, node, 0, g->overflowOffset, image, FALSE);
    bool found = false;
    for (WORD i = 0; i < g->entriesPerNode && status == STATUS_SUCCESS; i++) {
        IndexEntry e;
        status = ResolveEntry(&entries, &e, nullptr, nullptr, i);
        if (status == STATUS_NO_ENTRY) {
            status = STATUS_SUCCESS;
            break;
        }
        if (status != STATUS_SUCCESS) break;
        *out = e;
        *index = i;
        found = true;
    }
    if (image != local) LocalFree(image);
    if (status != STATUS_SUCCESS) return status;
    return found ? STATUS_SUCCESS : STATUS_NODE_EMPTY;
}

FsStatus MarkEntryDeleted(VolumeContext* ctx, const FragmentAddress* node, WORD offset,
                          WORD flags) {
    // Keep every bit already cleared: programming a 1 over a 0 does nothing
    // on NOR and is refused by a strict device.
    return WriteFlags(ctx, node, offset, WORD(flags & ~INDEX_PAIR_DELETED));
}

FsStatus DeleteIndexEntry(VolumeContext* ctx, const FragmentAddress* node, WORD slot) {
    if (ctx == nullptr || node == nullptr || !GeometryReady(ctx)) return STATUS_INVALID_ARGUMENT;
    if (slot >= ctx->store.geometry.entriesPerNode) return STATUS_INVALID_ARGUMENT;
    IndexEntry e;
    FsStatus status = ReadRawEntry(ctx, node, PrimaryOffset(slot), &e);
    if (status != STATUS_SUCCESS) return status;
    return MarkEntryDeleted(ctx, node, PrimaryOffset(slot), e.flags);
}

FsStatus ProgramEntry(VolumeContext* ctx, const FragmentAddress* node, WORD offset,
                      const FragmentAddress* child, BOOL claimFirst, WORD flags) {
    IndexEntry e;
    IndexEntryClear(&e);
    e.flags = flags;
    FsStatus status;
    if (claimFirst) {
        e.flags = WORD(e.flags & ~INDEX_PAIR_CLAIMED);
        status = FragmentWrite(ctx, node, offset, INDEX_ENTRY_SIZE, &e);
        if (status != STATUS_SUCCESS) return status;
    }
    // The contents keep the claim: the flags only ever lose bits.
    e.unit = child->unit;
    e.fragment = child->fragment;
    status = FragmentWrite(ctx, node, offset, INDEX_ENTRY_SIZE, &e);
    if (status != STATUS_SUCCESS) return status;
    e.flags = WORD(e.flags & ~INDEX_PAIR_WRITTEN);
    return FragmentWrite(ctx, node, offset, INDEX_ENTRY_SIZE, &e);
}
