// Removing parts of an index tree: a whole object, everything after a
// chunk, the top of the leftmost path; and the search for the chunk that
// holds an offset. Each step leaves a tree that the mount-time checks
// accept, and a step retried after a failure finishes the job: a child that
// is no longer live is neither entered nor discarded again.
#include "store_internal.h"

#include "fragment_api.h"

static FsStatus InUse(VolumeContext* ctx, const FragmentAddress* address, bool* inUse) {
    BYTE state = 0;
    FsStatus status = QueryState(ctx, address, &state);
    *inUse = status == STATUS_SUCCESS && StateInUse(state);
    return status;
}

FsStatus FindLeafNode(VolumeContext* ctx, FragmentAddress* node, DWORD offset, BYTE levels,
                      BYTE plain) {
    if (ctx == nullptr || node == nullptr || !GeometryReady(ctx)) return STATUS_INVALID_ARGUMENT;
    const StoreGeometry* g = &ctx->store.geometry;
    if (levels > g->maxDepth) return STATUS_INVALID_ARGUMENT;
    plain = plain ? 1 : 0;
    // An offset beyond what the top node covers would wrap to another chunk.
    if (levels > 0 && (static_cast<unsigned long long>(offset) >> EntryShift(g, levels, plain)) >=
                          g->entriesPerNode)
        return STATUS_INVALID_ARGUMENT;
    FragmentAddress at = *node;
    for (BYTE j = levels; j > 0; j--) {
        WORD i = WORD((offset >> EntryShift(g, j, plain)) & (g->entriesPerNode - 1));
        IndexEntry e;
        FsStatus status = ReadIndexEntry(ctx, &e, nullptr, nullptr, &at, i);
        if (status != STATUS_SUCCESS) return status;
        at = EntryChild(&e);
    }
    *node = at;
    return STATUS_SUCCESS;
}

// A delete cut short can leave an entry's deleted pair with its high bit
// cleared and its low bit set. Every reader already takes it as deleted, so
// the walk passes over it; the pair is completed on flash here, so that no
// later reader (the mount's scan of the same node) finds a pair to complete
// after the walk said the tree was consistent.
static FsStatus CompleteTornDelete(VolumeContext* ctx, const FragmentAddress* node, WORD slot) {
    IndexEntry e;
    FsStatus status = ReadRawEntry(ctx, node, PrimaryOffset(slot), &e);
    if (status != STATUS_SUCCESS) return status;
    if ((e.flags & INDEX_PAIR_DELETED) != (INDEX_PAIR_DELETED & ~INDEX_PAIR_HIGH_BITS))
        return STATUS_SUCCESS;
    return MarkEntryDeleted(ctx, node, PrimaryOffset(slot), e.flags);
}

static FsStatus CompleteTornDeletes(VolumeContext* ctx, const FragmentAddress* node) {
    const WORD count = ctx->store.geometry.entriesPerNode;
    FsStatus status = STATUS_SUCCESS;
    for (WORD i = 0; i < count && status == STATUS_SUCCESS; i++)
        status = CompleteTornDelete(ctx, node, i);
    return status;
}

FsStatus DeleteSubtree(VolumeContext* ctx, const FragmentAddress* node, const FragmentAddress* stop,
                       BYTE level) {
    bool haveStop = stop != nullptr && !FragmentAddressIsNone(stop);
    if (level == 0)
        return haveStop && SameFragment(node, stop) ? STATUS_SUCCESS : STATUS_NODE_RELOCATED;
    bool inUse = false;
    FsStatus status = InUse(ctx, node, &inUse);
    if (status != STATUS_SUCCESS) return status;
    // Discarded by an earlier, interrupted delete: its entries were gone first.
    if (!inUse) return STATUS_NODE_RELOCATED;
    status = CompleteTornDeletes(ctx, node);
    if (status != STATUS_SUCCESS) return status;

    IndexEntry last;
    WORD m = 0;
    status = FindLastEntry(ctx, &last, &m, node);
    if (status == STATUS_NODE_EMPTY) return STATUS_NODE_RELOCATED;
    if (status != STATUS_SUCCESS) return status;
    for (int i = m; i >= 0; i--) {
        IndexEntry e;
        status = ReadIndexEntry(ctx, &e, nullptr, nullptr, node, WORD(i));
        if (status == STATUS_NO_ENTRY) continue;
        if (status != STATUS_SUCCESS) return status;
        FragmentAddress child = EntryChild(&e);
        status = DeleteSubtree(ctx, &child, stop, BYTE(level - 1));
        // The stop is inside: this entry and all before it stay.
        if (status != STATUS_NODE_RELOCATED) return status;
        status = DiscardIfLive(ctx, &child);
        if (status == STATUS_SUCCESS) status = DeleteIndexEntry(ctx, node, WORD(i));
        if (status != STATUS_SUCCESS) return status;
    }
    return STATUS_NODE_RELOCATED;
}

FsStatus DeleteObject(VolumeContext* ctx, const FragmentAddress* root, BYTE depth) {
    if (ctx == nullptr || root == nullptr || !GeometryReady(ctx)) return STATUS_INVALID_ARGUMENT;
    if (depth > ctx->store.geometry.maxDepth) return STATUS_INVALID_ARGUMENT;
    if (FragmentAddressIsNone(root)) return STATUS_SUCCESS;
    FsStatus status = DeleteSubtree(ctx, root, nullptr, depth);
    if (status == STATUS_NODE_RELOCATED) return DiscardIfLive(ctx, root);
    // Without a stop the walk never ends early.
    return status == STATUS_SUCCESS ? STATUS_FAILURE : status;
}

FsStatus DiscardLeftPath(VolumeContext* ctx, const FragmentAddress* node, BYTE level, DWORD count) {
    if (count == 0) return STATUS_SUCCESS;
    bool inUse = false;
    FsStatus status = InUse(ctx, node, &inUse);
    if (status != STATUS_SUCCESS) return status;
    if (level > 0 && inUse) {
        IndexEntry e;
        status = CompleteTornDelete(ctx, node, 0);
        if (status == STATUS_SUCCESS) status = ReadIndexEntry(ctx, &e, nullptr, nullptr, node, 0);
        if (status == STATUS_SUCCESS) {
            FragmentAddress child = EntryChild(&e);
            status = DiscardLeftPath(ctx, &child, BYTE(level - 1), count - 1);
            if (status == STATUS_SUCCESS) status = DeleteIndexEntry(ctx, node, 0);
        } else if (status == STATUS_NO_ENTRY) {
            status = STATUS_SUCCESS;
        }
        if (status != STATUS_SUCCESS) return status;
    }
    return inUse ? FragmentDiscard(ctx, node) : STATUS_SUCCESS;
}
