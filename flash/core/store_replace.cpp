// Dropping the versions a change replaced: the children of a replaced node
// that its replacement does not name, and the children of superseded copies
// of an entry. A node is only read while it is still allocated or valid.
#include "store_internal.h"

#include "fragment_api.h"

FsStatus DiscardIfLive(VolumeContext* ctx, const FragmentAddress* address) {
    BYTE state = 0;
    FsStatus status = QueryState(ctx, address, &state);
    if (status != STATUS_SUCCESS || !StateInUse(state)) return status;
    return FragmentDiscard(ctx, address);
}

// Discards one child of a replaced version, after what only it reaches.
static FsStatus DropChild(VolumeContext* ctx, const FragmentAddress* child,
                          const FragmentAddress* replacement, BYTE childLevel, bool committedToo) {
    BYTE state = 0;
    FsStatus status = QueryState(ctx, child, &state);
    if (status != STATUS_SUCCESS) return status;
    if (!StateAllocated(state) && !(committedToo && StateValid(state))) return STATUS_SUCCESS;
    if (childLevel > 0)
        status = DropReplacedNode(ctx, child, replacement, childLevel, committedToo);
    if (status != STATUS_SUCCESS) return status;
    return FragmentDiscard(ctx, child);
}

FsStatus DropReplacedNode(VolumeContext* ctx, const FragmentAddress* oldNode,
                          const FragmentAddress* newNode, BYTE level, bool committedToo) {
    if (level == 0 || FragmentAddressIsNone(oldNode)) return STATUS_SUCCESS;
    BYTE state = 0;
    FsStatus status = QueryState(ctx, oldNode, &state);
    if (status != STATUS_SUCCESS || !StateInUse(state)) return status;
    bool haveNew = newNode != nullptr && !FragmentAddressIsNone(newNode);
    WORD entries = ctx->store.geometry.entriesPerNode;
    for (WORD slot = 0; slot < entries; slot++) {
        ChainCursor c;
        status = ChainStart(ctx, &c, oldNode, slot);
        if (status != STATUS_SUCCESS) return status;
        if (IndexEntryFree(&c.entry)) break;
        if (!IndexEntryLive(&c.entry)) continue;
        // What the replacement holds at this slot: the version below which
        // the old version's own garbage is looked for.
        FragmentAddress replacement{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE};
        if (haveNew) {
            IndexEntry current;
            status = ReadIndexEntry(ctx, &current, nullptr, nullptr, newNode, slot);
            if (status == STATUS_SUCCESS) replacement = EntryChild(&current);
            else if (status != STATUS_NO_ENTRY) return status;
        }
        for (;;) {
            FragmentAddress child = EntryChild(&c.entry);
            if (IndexEntryLive(&c.entry)) {
                bool named = false;
                if (haveNew) status = ChainNames(ctx, newNode, slot, &child, &named);
                if (status == STATUS_SUCCESS && !named)
                    status = DropChild(ctx, &child, &replacement, BYTE(level - 1), committedToo);
                if (status != STATUS_SUCCESS) return status;
            }
            if (c.ended) break;
            status = ChainNext(ctx, &c);
            if (status != STATUS_SUCCESS) return status;
        }
    }
    return STATUS_SUCCESS;
}

FsStatus DiscardSupersededChildren(VolumeContext* ctx, const FragmentAddress* node, WORD slot,
                                   WORD keepOffset, BYTE level) {
    IndexEntry kept;
    FsStatus status = ReadRawEntry(ctx, node, keepOffset, &kept);
    if (status != STATUS_SUCCESS) return status;
    FragmentAddress keptChild = EntryChild(&kept);
    ChainCursor c;
    status = ChainStart(ctx, &c, node, slot);
    while (status == STATUS_SUCCESS) {
        FragmentAddress child = EntryChild(&c.entry);
        if (c.offset != keepOffset && IndexEntryLive(&c.entry) && !SameFragment(&child, &keptChild))
            status = DropChild(ctx, &child, &keptChild, BYTE(level - 1), true);
        if (status != STATUS_SUCCESS || c.ended) break;
        status = ChainNext(ctx, &c);
    }
    return status;
}
