// Walking the chain of copies of one index slot, every copy and not only
// the one in force, for the mount-time checks that judge each of them.
#include "store_internal.h"

FsStatus ChainStart(VolumeContext* ctx, ChainCursor* c, const FragmentAddress* node, WORD slot) {
    c->node = node;
    c->offset = PrimaryOffset(slot);
    c->links = 0;
    FsStatus status = ReadRawEntry(ctx, node, c->offset, &c->entry);
    c->ended = !IndexEntrySuperseded(&c->entry);
    return status;
}

FsStatus ChainNext(VolumeContext* ctx, ChainCursor* c) {
    const StoreGeometry* g = &ctx->store.geometry;
    // The chain runs through distinct overflow slots: more links is a cycle.
    if (c->links >= g->overflowSlots || c->entry.next >= g->overflowSlots)
        return STATUS_TREE_CORRUPT;
    c->links++;
    c->offset = OverflowOffset(g, c->entry.next);
    FsStatus status = ReadRawEntry(ctx, c->node, c->offset, &c->entry);
    c->ended = !IndexEntrySuperseded(&c->entry);
    return status;
}
