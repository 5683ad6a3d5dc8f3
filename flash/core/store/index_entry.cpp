// Reading index entries along their chains of superseded copies, and the
// programming steps of a single entry.
#include "store_internal.h"

#include <cstring>

#include "fragment_api.h"

// Resolves a slot of an index node to its copy in force: the walk starts at the primary entry,
// follows the links through the overflow slots and keeps the last live copy it meets. Single
// lookups and node scans share that walk, which fetches entries through a NodeEntries that reads
// ahead in growing runs and serves bytes it already holds. Writing goes the other way, in ordered
// programs that clear flag bits, so that a copy counts only after its contents are in place.
FsStatus ReadRawEntry(VolumeContext* ctx, const FragmentAddress* node, WORD offset, IndexEntry* e) {
    return FragmentRead(ctx, node, offset, INDEX_ENTRY_SIZE, e, FALSE);
}

static FsStatus WriteFlags(VolumeContext* ctx, const FragmentAddress* node, WORD offset,
                           WORD flags) {
    return FragmentWrite(ctx, node, WORD(offset + INDEX_ENTRY_FLAGS_OFFSET), sizeof(flags), &flags);
}

// Keeps the pointers, so node and image must outlive the reader. An image must have room for all
// primary entries; null reads them one at a time. Bytes once fetched are served again, so entries
// programmed later may go unseen until the reader is started anew.
void StartNodeEntries(NodeEntries* n, VolumeContext* ctx, const FragmentAddress* node, BYTE* image) {
    n->ctx = ctx;
    n->node = node;
    n->image = image;
    n->loaded = 0;
    n->windowFirst = n->windowSlots = 0;
}

#define FIRST_RUN_SLOTS 4u

static FsStatus CopyAt(NodeEntries* n, WORD offset, IndexEntry* e) {
    const StoreGeometry* g = &n->ctx->store.geometry;
    const WORD slot = WORD((offset - g->overflowOffset) / INDEX_ENTRY_SIZE);
    if (g->overflowSlots > OVERFLOW_WINDOW_SLOTS || (offset - g->overflowOffset) % INDEX_ENTRY_SIZE != 0)
        return ReadRawEntry(n->ctx, n->node, offset, e);
    if (slot < n->windowFirst || slot >= n->windowFirst + n->windowSlots) {
        // The run doubles with each miss, so a short chain costs little and a long one few reads.
        // With 8 overflow slots, a walk through 0, 1, 2, 3 reads slot 0, then 1 to 2, then 3 to 6.
        WORD run = n->windowSlots == 0 ? WORD(1) : WORD(2 * n->windowSlots);
        if (run > g->overflowSlots - slot) run = WORD(g->overflowSlots - slot);
        if (run > OVERFLOW_WINDOW_SLOTS) run = WORD(OVERFLOW_WINDOW_SLOTS);
        FsStatus status = FragmentRead(n->ctx, n->node, offset, WORD(run * INDEX_ENTRY_SIZE), n->window, FALSE);
        if (status != STATUS_SUCCESS) return status;
        n->windowFirst = slot;
        n->windowSlots = run;
    }
    memcpy(e, n->window + (slot - n->windowFirst) * INDEX_ENTRY_SIZE, INDEX_ENTRY_SIZE);
    return STATUS_SUCCESS;
}

static FsStatus EntryAt(NodeEntries* n, WORD offset, IndexEntry* e) {
    const StoreGeometry* g = &n->ctx->store.geometry;
    if (offset >= g->overflowOffset) return CopyAt(n, offset, e);
    if (n->image == nullptr) return ReadRawEntry(n->ctx, n->node, offset, e);
    const WORD slot = WORD(offset / INDEX_ENTRY_SIZE);
    // The image fills as an unbroken prefix, so a high slot loads all those before it. For 20
    // entries the runs are 4, 4, 8 and a last one cut from 16 to 4.
    while (slot >= n->loaded) {
        WORD run = n->loaded < FIRST_RUN_SLOTS ? WORD(FIRST_RUN_SLOTS) : n->loaded;
        if (run > g->entriesPerNode - n->loaded) run = WORD(g->entriesPerNode - n->loaded);
        FsStatus status = FragmentRead(n->ctx, n->node, PrimaryOffset(n->loaded), WORD(run * INDEX_ENTRY_SIZE),
                                       n->image + PrimaryOffset(n->loaded), FALSE);
        if (status != STATUS_SUCCESS) return status;
        n->loaded = WORD(n->loaded + run);
    }
    memcpy(e, n->image + offset, INDEX_ENTRY_SIZE);
    return STATUS_SUCCESS;
}

// Gives the copy in force, the live copy before it and the offset of the former. The previous
// entry is cleared first, so it stays cleared on failure or when there is no older live copy.
static FsStatus ResolveEntry(NodeEntries* n, IndexEntry* out, IndexEntry* previous, WORD* copyOffset,
                             WORD slot) {
    const StoreGeometry* g = &n->ctx->store.geometry;
    if (previous != nullptr) IndexEntryClear(previous);
    if (slot >= g->entriesPerNode) return STATUS_INVALID_ARGUMENT;

    IndexEntry current;
    FsStatus status = EntryAt(n, PrimaryOffset(slot), &current);
    if (status != STATUS_SUCCESS) return status;
    // A primary entry that is not live makes the whole slot empty; its chain is not followed.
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
    // If live A leads to unwritten B and B to live C, the result is C with A as previous. If the
    // chain ends at B, A stays in force. With 3 overflow slots, a fourth link is refused.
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
    NodeEntries entries;
    // Without an image a lone lookup reads one primary entry instead of a run.
    StartNodeEntries(&entries, ctx, node, nullptr);
    return ResolveEntry(&entries, out, previous, copyOffset, slot);
}

FsStatus ReadNodeEntry(NodeEntries* entries, IndexEntry* out, IndexEntry* previous, WORD slot) {
    if (entries == nullptr || out == nullptr || !GeometryReady(entries->ctx)) return STATUS_INVALID_ARGUMENT;
    return ResolveEntry(entries, out, previous, nullptr, slot);
}

// The same answer as reading slots 0, 1, ... one by one, from a few runs of
// primary slots.
FsStatus FindLastEntry(VolumeContext* ctx, IndexEntry* out, WORD* index,
                       const FragmentAddress* node) {
    if (ctx == nullptr || out == nullptr || index == nullptr || node == nullptr ||
        !GeometryReady(ctx))
        return STATUS_INVALID_ARGUMENT;
    const StoreGeometry* g = &ctx->store.geometry;
    BYTE local[1024];
    BYTE* image = g->overflowOffset <= sizeof(local) ? local : static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, g->overflowOffset));
    if (image == nullptr) return STATUS_NO_MEMORY;
    NodeEntries entries;
    StartNodeEntries(&entries, ctx, node, image);
    FsStatus status = STATUS_SUCCESS;
    bool found = false;
    for (WORD i = 0; i < g->entriesPerNode && status == STATUS_SUCCESS; i++) {
        // Resolved into a local because an empty slot clears its output, which would wipe the last
        // entry found.
        IndexEntry e;
        status = ResolveEntry(&entries, &e, nullptr, nullptr, i);
        // The first empty slot ends the search, so entries behind a gap are not seen: slots 0 to 4
        // in use and 5 empty give index 4.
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
    // A read error wins over entries already found, so the outputs count only on success.
    if (status != STATUS_SUCCESS) return status;
    return found ? STATUS_SUCCESS : STATUS_NODE_EMPTY;
}

// The flags must be those read from this same offset.
FsStatus MarkEntryDeleted(VolumeContext* ctx, const FragmentAddress* node, WORD offset,
                          WORD flags) {
    // Keep every bit already cleared: programming a 1 over a 0 does nothing
    // on NOR and is refused by a strict device.
    return WriteFlags(ctx, node, offset, WORD(flags & ~INDEX_PAIR_DELETED));
}

// Marking the primary copy is enough to empty the slot, since ResolveEntry stops there before it
// looks at newer copies.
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
    // Cleared last, in a program of its own: if an earlier step fails or is cut short, the copy
    // stays unwritten and readers pass over it.
    e.flags = WORD(e.flags & ~INDEX_PAIR_WRITTEN);
    return FragmentWrite(ctx, node, offset, INDEX_ENTRY_SIZE, &e);
}
