// Dropping the versions a change replaced. Only versions that are certainly
// still in use are touched: the copy that an entry's uncommitted newest copy
// supersedes, and versions a running write has just dropped from a node
// copy. Older copies of an entry name fragments discarded long ago, whose
// addresses a reclaim may since have handed to another object; they are
// never looked at again.
#include "store_internal.h"

#include <cstring>

#include "fragment_api.h"

FsStatus DiscardIfLive(VolumeContext* ctx, const FragmentAddress* address) {
    BYTE state = 0;
    FsStatus status = QueryState(ctx, address, &state);
    if (status != STATUS_SUCCESS || !StateInUse(state)) return status;
    return FragmentDiscard(ctx, address);
}

FsStatus DiscardSupersededCopy(VolumeContext* ctx, const IndexEntry* previous,
                               const FragmentAddress* current) {
    FragmentAddress replaced = EntryChild(previous);
    if (FragmentAddressIsNone(&replaced) || SameFragment(&replaced, current))
        return STATUS_SUCCESS;
    return DiscardIfLive(ctx, &replaced);
}

static FsStatus AddGarbage(StoreGarbage* g, const FragmentAddress* a) {
    for (DWORD i = 0; i < g->count; i++)
        if (SameFragment(&g->items[i], a)) return STATUS_SUCCESS;
    if (g->count == g->capacity) {
        DWORD capacity = g->capacity == 0 ? 16 : 2 * g->capacity;
        auto* items = static_cast<FragmentAddress*>(
            LocalAlloc(LMEM_FIXED, UINT(capacity * sizeof(FragmentAddress))));
        if (items == nullptr) return STATUS_NO_MEMORY;
        if (g->count > 0) memcpy(items, g->items, g->count * sizeof(FragmentAddress));
        if (g->items != nullptr) LocalFree(g->items);
        g->items = items;
        g->capacity = capacity;
    }
    g->items[g->count++] = *a;
    return STATUS_SUCCESS;
}

FsStatus NoteDroppedVersion(VolumeContext* ctx, const FragmentAddress* node, WORD slot,
                            const FragmentAddress* old) {
    StoreGarbage* g = ctx->store.garbage;
    if (g == nullptr || FragmentAddressIsNone(old)) return STATUS_SUCCESS;
    BYTE state = 0;
    FsStatus status = QueryState(ctx, old, &state);
    if (status != STATUS_SUCCESS || !StateAllocated(state)) return status;
    // The copy names it as its current version or as the one that
    // superseded: then it is still the tree's.
    IndexEntry current, previous;
    status = ReadIndexEntry(ctx, &current, &previous, nullptr, node, slot);
    if (status != STATUS_SUCCESS) return status;
    FragmentAddress named = EntryChild(&current), before = EntryChild(&previous);
    if (SameFragment(&named, old) || SameFragment(&before, old)) return STATUS_SUCCESS;
    return AddGarbage(g, old);
}

FsStatus EndGarbage(VolumeContext* ctx, StoreGarbage* garbage, bool discard) {
    FsStatus status = STATUS_SUCCESS;
    for (DWORD i = 0; discard && i < garbage->count && status == STATUS_SUCCESS; i++) {
        bool discarded = false;
        status = DiscardIfAllocated(ctx, &garbage->items[i], &discarded);
    }
    if (garbage->items != nullptr) LocalFree(garbage->items);
    *garbage = StoreGarbage{nullptr, 0, 0};
    return status;
}
