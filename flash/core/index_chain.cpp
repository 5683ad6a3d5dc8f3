// Walking the chain of copies of one index slot: every copy, not only the
// one in force, for the steps that must see the versions an entry replaced.
#include "store_internal.h"

// Follows the copies of one slot within a node, from the primary entry through linked overflow
// slots, with the cursor holding the position. ChainStart sets the cursor up; ChainNext may follow
// only on success and while `ended` is false, because it trusts the entry's link. ChainNames and
// FindReplacedCopy drive that loop and stop at their first match.
FsStatus ChainStart(VolumeContext* ctx, ChainCursor* c, const FragmentAddress* node, WORD slot) {
    c->node = node;
    c->offset = PrimaryOffset(slot);
    c->links = 0;
    FsStatus status = ReadRawEntry(ctx, node, c->offset, &c->entry);
    c->ended = !IndexEntrySuperseded(&c->entry);
    return status;
}

// The link is checked before it becomes an offset. With Cs = 512 and E = 32, overflow slot 31 lies
// at 256 + 248 = 504, the last 8 bytes of the node; a link of 32 would point past it.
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

FsStatus ChainNames(VolumeContext* ctx, const FragmentAddress* node, WORD slot,
                    const FragmentAddress* child, bool* names) {
    *names = false;
    ChainCursor c;
    FsStatus status = ChainStart(ctx, &c, node, slot);
    while (status == STATUS_SUCCESS) {
        FragmentAddress named = EntryChild(&c.entry);
        if (IndexEntryLive(&c.entry) && SameFragment(&named, child)) {
            *names = true;
            return STATUS_SUCCESS;
        }
        // Tested after the match, so the last copy is examined too.
        if (c.ended) break;
        status = ChainNext(ctx, &c);
    }
    return status;
}

FsStatus FindReplacedCopy(VolumeContext* ctx, const FragmentAddress* node, WORD slot,
                          WORD currentOffset, const FragmentAddress* currentChild, IndexEntry* out,
                          bool* found) {
    *found = false;
    ChainCursor c;
    FsStatus status = ChainStart(ctx, &c, node, slot);
    // Stops at the copy in force, so only those ahead of it in the chain count as replaced.
    while (status == STATUS_SUCCESS && c.offset != currentOffset) {
        FragmentAddress child = EntryChild(&c.entry);
        if (IndexEntryLive(&c.entry) && !SameFragment(&child, currentChild)) {
            BYTE state = 0;
            status = QueryState(ctx, &child, &state);
            if (status != STATUS_SUCCESS) return status;
            // A replaced copy may name a fragment no longer in use; the walk passes over it.
            if (StateInUse(state)) {
                *out = c.entry;
                *found = true;
                return STATUS_SUCCESS;
            }
        }
        if (c.ended) break;
        status = ChainNext(ctx, &c);
    }
    return status;
}
