// Changing an index entry without rewriting its node: a newer copy in a free
// overflow slot, linked from the copy it supersedes, or a copy of the whole
// node when no clean link can be made.
#include "store_internal.h"

#include "fragment_api.h"

#define INDEX_FLAGS_WRITTEN_SUPERSEDED \
    WORD(INDEX_FLAGS_WRITTEN & ~INDEX_PAIR_LINKING & ~INDEX_PAIR_SUPERSEDED)

FsStatus CopyIndexNode(VolumeContext* ctx, FragmentAddress* newNode,
                       const FragmentAddress* oldNode, WORD keepFirst, WORD keepLast) {
    if (ctx == nullptr || newNode == nullptr || oldNode == nullptr || !GeometryReady(ctx))
        return STATUS_INVALID_ARGUMENT;
    const StoreGeometry* g = &ctx->store.geometry;
    FragmentAddress fresh;
    FsStatus status = AllocateStoreChunk(ctx, &fresh, oldNode);
    if (status != STATUS_SUCCESS) return status;
    WORD nextOverflow = 0;
    // The old node is only read here: its entries come from one image.
    BYTE local[1024];
    BYTE* image = g->overflowOffset <= sizeof(local) ? local : static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, g->overflowOffset));
    if (image == nullptr) {
        DiscardIfLive(ctx, &fresh);
        return STATUS_NO_MEMORY;
    }
    NodeEntries entries;
    StartNodeEntries(&entries, ctx, oldNode, image);
    for (WORD i = 0; i < g->entriesPerNode; i++) {
        IndexEntry e, replaced;
        status = ReadNodeEntry(&entries, &e, &replaced, i);
        if (status == STATUS_NO_ENTRY) {
            status = STATUS_SUCCESS;
            break;
        }
        if (status != STATUS_SUCCESS) break;
        // Only an uncommitted current copy has a replaced version still in
        // use: the copy it superseded. Older copies name fragments long
        // discarded, perhaps handed out again since.
        FragmentAddress current = EntryChild(&e);
        FragmentAddress previous = EntryChild(&replaced);
        BYTE state = 0;
        bool found = false;
        if (!FragmentAddressIsNone(&previous) && !SameFragment(&previous, &current)) {
            status = QueryState(ctx, &current, &state);
            found = status == STATUS_SUCCESS && StateAllocated(state);
        }
        if (status != STATUS_SUCCESS) break;
        bool keep = i >= keepFirst && i <= keepLast;
        IndexEntry primary{e.unit, e.fragment, INDEX_NEXT_NONE, INDEX_FLAGS_WRITTEN};
        if (found && keep) {
            // Updated next: only the replaced version is kept.
            primary.unit = replaced.unit;
            primary.fragment = replaced.fragment;
        } else if (found && !keep && nextOverflow < g->overflowSlots) {
            IndexEntry newer{e.unit, e.fragment, INDEX_NEXT_NONE, INDEX_FLAGS_WRITTEN};
            status = FragmentWrite(ctx, &fresh, OverflowOffset(g, nextOverflow), INDEX_ENTRY_SIZE,
                                   &newer);
            if (status != STATUS_SUCCESS) break;
            primary = IndexEntry{replaced.unit, replaced.fragment, nextOverflow,
                                 INDEX_FLAGS_WRITTEN_SUPERSEDED};
            nextOverflow++;
        }
        status = FragmentWrite(ctx, &fresh, PrimaryOffset(i), INDEX_ENTRY_SIZE, &primary);
        if (status != STATUS_SUCCESS) break;
    }
    if (image != local) LocalFree(image);
    if (status != STATUS_SUCCESS) {
        // Nothing refers to the copy yet.
        DiscardIfLive(ctx, &fresh);
        return status;
    }
    *newNode = fresh;
    return STATUS_SUCCESS;
}

static FsStatus WriteWord(VolumeContext* ctx, const FragmentAddress* node, WORD offset,
                          WORD value) {
    return FragmentWrite(ctx, node, offset, sizeof(value), &value);
}

// The three steps that make the copy at `offset` point to overflow slot j.
static FsStatus LinkNewerCopy(VolumeContext* ctx, const FragmentAddress* node, WORD offset,
                              WORD flags, WORD j) {
    flags = WORD(flags & ~INDEX_PAIR_LINKING);
    FsStatus status = WriteWord(ctx, node, WORD(offset + INDEX_ENTRY_FLAGS_OFFSET), flags);
    if (status == STATUS_SUCCESS)
        status = WriteWord(ctx, node, WORD(offset + INDEX_ENTRY_NEXT_OFFSET), j);
    if (status != STATUS_SUCCESS) return status;
    flags = WORD(flags & ~INDEX_PAIR_SUPERSEDED);
    return WriteWord(ctx, node, WORD(offset + INDEX_ENTRY_FLAGS_OFFSET), flags);
}

// Writes `child` into the slot at `offset`, which must be free.
static FsStatus FillFreeSlot(VolumeContext* ctx, const FragmentAddress* node, WORD offset,
                             const FragmentAddress* child, BOOL claimFirst) {
    IndexEntry slot;
    FsStatus status = ReadRawEntry(ctx, node, offset, &slot);
    if (status != STATUS_SUCCESS) return status;
    if (!IndexEntryFree(&slot)) return STATUS_TREE_CORRUPT;
    return ProgramEntry(ctx, node, offset, child, claimFirst, slot.flags);
}

// The overflow slots read so far by a link-point search: the first `loaded`
// of them, in `slots`.
struct OverflowImage {
    IndexEntry slots[64];
    WORD loaded;
};

// The first free overflow slot, or E when there is none; the slots are read
// a run at a time.
static FsStatus FindFreeOverflow(VolumeContext* ctx, const FragmentAddress* node, WORD* slot, OverflowImage* image) {
    const StoreGeometry* g = &ctx->store.geometry;
    IndexEntry run[32];
    image->loaded = 0;
    for (WORD first = 0; first < g->overflowSlots; first = WORD(first + 32)) {
        const WORD count = WORD(g->overflowSlots - first < 32 ? g->overflowSlots - first : 32);
        FsStatus status = FragmentRead(ctx, node, OverflowOffset(g, first), WORD(count * INDEX_ENTRY_SIZE),
                                       run, FALSE);
        if (status != STATUS_SUCCESS) return status;
        if (g->overflowSlots <= 64 && image->loaded == first) {
            for (WORD j = 0; j < count; j++) image->slots[first + j] = run[j];
            image->loaded = WORD(first + count);
        }
        for (WORD j = 0; j < count; j++) {
            if (IndexEntryFree(&run[j])) {
                *slot = WORD(first + j);
                return STATUS_SUCCESS;
            }
        }
    }
    *slot = g->overflowSlots;
    return STATUS_SUCCESS;
}

// Follows the chain from the primary entry (as just read) to its last copy,
// the one not superseded, whatever its other pairs say. Copies among the
// overflow slots the search read come from its image: nothing was written
// in between.
static FsStatus FindChainEnd(VolumeContext* ctx, const FragmentAddress* node, WORD slot, const IndexEntry* primary,
                             const OverflowImage* image, IndexEntry* end, WORD* endOffset) {
    const StoreGeometry* g = &ctx->store.geometry;
    WORD offset = PrimaryOffset(slot);
    *end = *primary;
    FsStatus status = STATUS_SUCCESS;
    for (WORD links = 0; status == STATUS_SUCCESS && IndexEntrySuperseded(end); links++) {
        if (links >= g->overflowSlots || end->next >= g->overflowSlots) return STATUS_TREE_CORRUPT;
        const WORD next = end->next;
        offset = OverflowOffset(g, next);
        if (next < image->loaded)
            *end = image->slots[next];
        else
            status = ReadRawEntry(ctx, node, offset, end);
    }
    *endOffset = offset;
    return status;
}

// A copy can be superseded in place only while nothing of a link was begun.
static bool CleanEnd(const IndexEntry* e) {
    return IndexEntryLive(e) && !IndexEntryLinking(e) && e->next == INDEX_NEXT_NONE;
}

// Where a newer copy of a live slot can go in a node: a free overflow slot
// and a chain end that can still be superseded in place.
struct LinkPoint {
    bool usable;
    WORD overflow;  // the free overflow slot
    IndexEntry end;
    WORD endOffset;
};

static FsStatus FindLinkPoint(VolumeContext* ctx, const FragmentAddress* node, WORD slot,
                              const IndexEntry* primary, LinkPoint* p) {
    const StoreGeometry* g = &ctx->store.geometry;
    p->usable = false;
    OverflowImage image;
    FsStatus status = FindFreeOverflow(ctx, node, &p->overflow, &image);
    if (status != STATUS_SUCCESS || p->overflow >= g->overflowSlots) return status;
    status = FindChainEnd(ctx, node, slot, primary, &image, &p->end, &p->endOffset);
    p->usable = status == STATUS_SUCCESS && CleanEnd(&p->end);
    return status;
}

// Writes `child` into the link point's overflow slot and links it from the
// chain's end.
static FsStatus LinkInOverflow(VolumeContext* ctx, const FragmentAddress* node, LinkPoint* p,
                               const FragmentAddress* child, BOOL claimFirst, BYTE mode) {
    const StoreGeometry* g = &ctx->store.geometry;
    FsStatus status = STATUS_SUCCESS;
    if (DeferredMode(mode) && p->endOffset >= g->overflowOffset) {
        // An uncommitted version that nothing committed refers to is
        // dropped at once, so that the copy it replaced stays the one the
        // commit discards. A child already discarded (a node copied again
        // in the same transaction) is dropped the same way.
        FragmentAddress superseded = EntryChild(&p->end);
        BYTE state = 0;
        status = QueryState(ctx, &superseded, &state);
        if (status == STATUS_SUCCESS && !StateValid(state)) {
            if (StateAllocated(state)) status = FragmentDiscard(ctx, &superseded);
            if (status == STATUS_SUCCESS)
                status = MarkEntryDeleted(ctx, node, p->endOffset, p->end.flags);
            p->end.flags = WORD(p->end.flags & ~INDEX_PAIR_DELETED);
        }
        if (status != STATUS_SUCCESS) return status;
    }
    status = LinkNewerCopy(ctx, node, p->endOffset, p->end.flags, p->overflow);
    if (status == STATUS_SUCCESS)
        status = FillFreeSlot(ctx, node, OverflowOffset(g, p->overflow), child, claimFirst);
    return status;
}

FsStatus UpdateIndexEntry(VolumeContext* ctx, FragmentAddress* node, const FragmentAddress* child,
                          WORD slot, BOOL claimFirst, BYTE mode, BYTE level) {
    if (ctx == nullptr || node == nullptr || child == nullptr || !GeometryReady(ctx))
        return STATUS_INVALID_ARGUMENT;
    const StoreGeometry* g = &ctx->store.geometry;
    if (slot >= g->entriesPerNode || level == 0) return STATUS_INVALID_ARGUMENT;

    IndexEntry primary;
    FsStatus status = ReadRawEntry(ctx, node, PrimaryOffset(slot), &primary);
    if (status != STATUS_SUCCESS) return status;
    if (IndexEntryFree(&primary))
        return ProgramEntry(ctx, node, PrimaryOffset(slot), child, claimFirst, primary.flags);

    // A live slot takes a newer copy in place when the node has room for a
    // clean link; anything else (a slot deleted or never completed, no free
    // overflow slot, a link begun) needs a copy of the node.
    const bool live = IndexEntryLive(&primary);
    const FragmentAddress oldNode = *node;
    FragmentAddress target = oldNode;
    LinkPoint point{};
    if (live) status = FindLinkPoint(ctx, &oldNode, slot, &primary, &point);
    if (status != STATUS_SUCCESS) return status;
    bool copied = false;
    if (!point.usable) {
        status = CopyIndexNode(ctx, &target, &oldNode, slot, slot);
        if (status != STATUS_SUCCESS) return status;
        copied = true;
        // The copy keeps at most one overflow copy per other slot and none
        // for this one, so a slot is free and the chain ends clean.
        IndexEntry copiedPrimary;
        if (live) status = ReadRawEntry(ctx, &target, PrimaryOffset(slot), &copiedPrimary);
        if (status == STATUS_SUCCESS && live) status = FindLinkPoint(ctx, &target, slot, &copiedPrimary, &point);
        if (status == STATUS_SUCCESS && live && !point.usable) status = STATUS_TREE_CORRUPT;
    }
    if (status == STATUS_SUCCESS)
        status = live ? LinkInOverflow(ctx, &target, &point, child, claimFirst, mode)
                      : FillFreeSlot(ctx, &target, PrimaryOffset(slot), child, claimFirst);
    if (status == STATUS_SUCCESS && copied && live) {
        // The version the old node held here may be one the copy left out.
        IndexEntry old;
        status = ReadIndexEntry(ctx, &old, nullptr, nullptr, &oldNode, slot);
        FragmentAddress version = EntryChild(&old);
        if (status == STATUS_SUCCESS) status = NoteDroppedVersion(ctx, &target, slot, &version);
        if (status == STATUS_NO_ENTRY) status = STATUS_SUCCESS;
    }
    if (status != STATUS_SUCCESS) {
        // A copy that nothing refers to yet is dropped; steps done in the
        // node itself stay for the mount-time checks.
        if (copied) DiscardIfLive(ctx, &target);
        return status;
    }
    if (!copied) return STATUS_SUCCESS;
    // The old node stays until its parent links the copy: the commit (or,
    // for a root, the write itself) drops it.
    *node = target;
    return STATUS_NODE_RELOCATED;
}
