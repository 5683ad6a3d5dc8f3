// Growing an object by whole chunks: the first chunk of a new object, and
// chunks appended at a chunk boundary, with the tree growing by levels.
#include "store_internal.h"

#include "fragment_api.h"

// Moves the write on by one finished chunk. The count in *written is how a caller learns how far a
// call got, so it moves only once the chunk is in the tree. Null data stays null: such chunks are
// allocated but get no content.
void AdvanceWrite(StoreWrite* w, DWORD bytes) {
    *w->written += bytes;
    if (w->data != nullptr) w->data += bytes;
}

// Deferred writes only: settles what becomes of a root that a copy has replaced. A valid root
// stays and is reported through rootCommitted, while one still only allocated is discarded here.
FsStatus NoteReplacedRoot(VolumeContext* ctx, StoreWrite* w, const FragmentAddress* oldRoot) {
    if (!Deferred(w) || FragmentAddressIsNone(oldRoot)) return STATUS_SUCCESS;
    BYTE state = 0;
    FsStatus status = QueryState(ctx, oldRoot, &state);
    if (status != STATUS_SUCCESS) return status;
    // A committed root is the caller's to discard when it commits; one made
    // earlier in the same transaction is nobody's now.
    if (StateValid(state)) *w->rootCommitted = 1;
    if (StateAllocated(state)) status = FragmentDiscard(ctx, oldRoot);
    return status;
}

// `began` is true only when this call wrote the BEGIN step, so the caller knows whether the entry
// is its own to abandon or finish. Deferred writes share one entry through shapeBegun; the early
// return leaves `renewed` untouched, so callers set it to false first.
FsStatus BeginShapeEntry(VolumeContext* ctx, StoreWrite* w, bool* began, bool* renewed) {
    *began = false;
    if (Deferred(w) && *w->shapeBegun != 0) return STATUS_SUCCESS;
    FsStatus status = ShapeStep(ctx, w->ref, TREE_STEP_BEGIN, 0, 0, renewed);
    if (status != STATUS_SUCCESS) return status;
    if (Deferred(w)) *w->shapeBegun = 1;
    *began = true;
    return STATUS_SUCCESS;
}

// Checks free space before a deferred write changes anything. An immediate write is not checked
// here, so it can still meet STATUS_MEDIUM_FULL halfway and has to back out.
FsStatus ReserveDeferredWrite(VolumeContext* ctx, const StoreWrite* w, DWORD size, DWORD length,
                              DWORD offset) {
    if (!Deferred(w)) return STATUS_SUCCESS;
    DWORD count = 0;
    FsStatus status = CountFragmentsForWrite(ctx, &count, size, length, offset, w->plain);
    if (status != STATUS_SUCCESS) return status;
    return CheckFreeFragments(ctx, count);
}

// Takes back an append whose fragments are not committed yet. The range is rolled back first
// because that walk reads its entries through the new root, which is discarded next. The old root
// is walked with its own depth, which is smaller if the tree had grown. Results are ignored, so
// the caller's first error stands.
void UndoUncommitted(VolumeContext* ctx, StoreWrite* w, const StoreRange* range, BYTE depth,
                     const FragmentAddress* oldRoot, BYTE oldDepth, bool rootChanged) {
    RollbackRange(ctx, w->root, range, depth, w->plain);
    if (!rootChanged) return;
    DiscardIfLive(ctx, w->root);
    WithdrawRoot(ctx, w->ref);
    *w->root = *oldRoot;
    // Updates made in the old root before it was copied.
    RollbackRange(ctx, oldRoot, range, oldDepth, w->plain);
}

// Retires the old root, then commits the new one. discardOld must be false when the old root lives
// on as a child of the new one. A new root that is no longer merely allocated is not committed
// again.
FsStatus SwapRoots(VolumeContext* ctx, const FragmentAddress* oldRoot,
                   const FragmentAddress* newRoot, bool discardOld) {
    FsStatus status = STATUS_SUCCESS;
    if (discardOld) status = DiscardIfLive(ctx, oldRoot);
    BYTE state = 0;
    if (status == STATUS_SUCCESS) status = QueryState(ctx, newRoot, &state);
    if (status == STATUS_SUCCESS && StateAllocated(state)) status = FragmentCommit(ctx, newRoot);
    return status;
}

// Builds a fresh node with `first` in slot 0 and, unless it is null, `second` in slot 1. The slots
// are filled from the front, so the last entry can be found by position.
static FsStatus WriteTwoEntryNode(VolumeContext* ctx, FragmentAddress* node,
                                  const FragmentAddress* first, const FragmentAddress* second) {
    FsStatus status = AllocateStoreChunk(ctx, node, nullptr);
    if (status == STATUS_SUCCESS)
        status = ProgramEntry(ctx, node, PrimaryOffset(0), first, FALSE, INDEX_FLAGS_ERASED);
    if (status == STATUS_SUCCESS && second != nullptr)
        status = ProgramEntry(ctx, node, PrimaryOffset(1), second, FALSE, INDEX_FLAGS_ERASED);
    return status;
}

// Undoes a subtree that was built for an append but could not be linked:
// the new chunk's path below it, then its top.
static void DropNewSubtree(VolumeContext* ctx, const FragmentAddress* top, DWORD offset, WORD n,
                           BYTE level, BYTE plain) {
    // The offset is relative to `top`, not to the object. The path below goes first, since finding
    // it needs the entries in `top`; at level 0 there is no path and just the chunk is discarded.
    StoreRange range{false, offset, n};
    RollbackRange(ctx, top, &range, level, plain);
    bool discarded = false;
    DiscardIfAllocated(ctx, top, &discarded);
}

// Adds one chunk behind the last one by descending along the last entries. STATUS_NODE_RELOCATED
// means *node now holds a new address, either a copy, a new sibling or a new root, that the caller
// must link; STATUS_SUCCESS means the node was changed in place.
FsStatus AppendTreeChunk(VolumeContext* ctx, FragmentAddress* node, const BYTE* data, BOOL* grew,
                         DWORD newNodes, WORD n, DWORD offset, BYTE level, BYTE plain, BOOL top,
                         BYTE mode) {
    if (level == 0) {
        FragmentAddress chunk;
        FsStatus status = AllocateStoreChunk(ctx, &chunk, nullptr);
        if (status == STATUS_SUCCESS && data != nullptr)
            status = FragmentWriteHead(ctx, &chunk, n, data, plain);
        if (status != STATUS_SUCCESS) return status;
        if (top) {
            // The object was one chunk: a root over the old chunk and the new.
            FragmentAddress root;
            status = WriteTwoEntryNode(ctx, &root, node, &chunk);
            if (status == STATUS_MEDIUM_FULL) DiscardIfLive(ctx, &chunk);
            if (status != STATUS_SUCCESS) return status;
            *node = root;
        } else {
            *node = chunk;
        }
        return STATUS_NODE_RELOCATED;
    }

    const StoreGeometry* g = &ctx->store.geometry;
    DWORD shift = EntryShift(g, level, plain);
    IndexEntry last;
    WORD m = 0;
    FsStatus status = FindLastEntry(ctx, &last, &m, node);
    if (status != STATUS_SUCCESS) return status;
    FragmentAddress child = EntryChild(&last);
    DWORD childBase = DWORD(m) << shift;
    // At level 0 this always yields a new chunk, so the level above always has something to link.
    // Higher up, the recursion stops mattering as soon as a node took its entry in place.
    status = AppendTreeChunk(ctx, &child, data, grew, newNodes, n, offset - childBase,
                             BYTE(level - 1), plain, FALSE, mode);
    // Only a child with a new address has to be linked here.
    if (status != STATUS_NODE_RELOCATED) return status;

    DWORD childOffset = 0;  // of the new chunk within the new child
    // A new subtree beside the last child needs level - 1 index nodes, one for each level below
    // this one. At level 2, newNodes 0 means the last child had room and was copied, 1 means it
    // was full and got a sibling, and more means this node is full too.
    if (newNodes < DWORD(level - 1)) {
        // The last child was copied.
        childOffset = offset - childBase;
        status = UpdateIndexEntry(ctx, node, &child, m, TRUE, mode, level);
    } else if (newNodes == DWORD(level - 1)) {
        // A new sibling.
        status = UpdateIndexEntry(ctx, node, &child, WORD(m + 1), TRUE, mode, level);
        // A free slot is filled in place and gives STATUS_SUCCESS. Relocation here means slot m +
        // 1 had been used before, so the node was copied to take the entry.
        if (status == STATUS_NODE_RELOCATED) *grew = TRUE;
    } else {
        // This level is full as well.
        FragmentAddress parent;
        status = WriteTwoEntryNode(ctx, &parent, &child, nullptr);
        if (status == STATUS_SUCCESS && top) {
            FragmentAddress root;
            status = WriteTwoEntryNode(ctx, &root, node, &parent);
            if (status == STATUS_MEDIUM_FULL) DiscardIfLive(ctx, &parent);
            if (status == STATUS_SUCCESS) *node = root;
        } else if (status == STATUS_SUCCESS) {
            *node = parent;
        }
        if (status == STATUS_SUCCESS) status = STATUS_NODE_RELOCATED;
    }
    // The child could not be linked, so nothing above leads to it and it is dropped here.
    // childOffset stays 0 for a new subtree, whose first chunk is the new one; in a copied child
    // it skips the older chunks.
    if (status == STATUS_MEDIUM_FULL)
        DropNewSubtree(ctx, &child, childOffset, n, BYTE(level - 1), plain);
    return status;
}

// The offset must be the object's end and lie on a chunk boundary. Each round handles one chunk
// from reservation to commit, so an error leaves the earlier chunks counted in *written.
FsStatus AppendChunks(VolumeContext* ctx, StoreWrite* w, DWORD length, DWORD offset) {
    const StoreGeometry* g = &ctx->store.geometry;
    DWORD chunk = ChunkSize(g, w->plain);
    while (length > 0) {
        WORD n = WORD(length < chunk ? length : chunk);
        DWORD end = offset + n;
        // Partial chunks count as whole ones. With 4096-byte chunks, offset 8192 and n 100, there
        // are 2 chunks before and (8292 + 4095) / 4096 = 3 after. The sum is 64-bit so that it
        // cannot wrap near the DWORD limit.
        DWORD nodesBefore = CountIndexNodes(g, offset / chunk);
        DWORD nodesAfter =
            CountIndexNodes(g, DWORD((static_cast<unsigned long long>(end) + chunk - 1) / chunk));
        BYTE depthBefore = ShapeDepth(g, offset, w->plain);
        BYTE depthAfter = ShapeDepth(g, end, w->plain);
        if (depthAfter > g->maxDepth) return STATUS_TREE_TOO_DEEP;

        FsStatus status = ReserveDeferredWrite(ctx, w, offset, n, offset);
        if (status != STATUS_SUCCESS) return status;
        bool renewed = false;
        bool shapeEntry = false;
        // A full chunk at unchanged depth needs no shape entry. A partial one can only be the last
        // round.
        if (n < chunk || depthAfter > depthBefore) {
            status = BeginShapeEntry(ctx, w, &shapeEntry, &renewed);
            if (status != STATUS_SUCCESS) return status;
        }

        const FragmentAddress oldRoot = *w->root;
        BOOL grew = FALSE;
        status = AppendTreeChunk(ctx, w->root, w->data, &grew, nodesAfter - nodesBefore, n, offset,
                                 depthBefore, w->plain, TRUE, w->mode);
        bool rootChanged = status == STATUS_NODE_RELOCATED;
        // At equal depth the old root was copied and is obsolete; in a deeper tree it is still in
        // use as the first child, so a deferred write has nothing to settle.
        if (rootChanged && Deferred(w) && depthAfter == depthBefore)
            status = NoteReplacedRoot(ctx, w, &oldRoot);
        else if (rootChanged && !Deferred(w))
            status = RecordNewRoot(ctx, w->ref, w->root);
        else if (rootChanged)
            status = STATUS_SUCCESS;
        if (status != STATUS_SUCCESS) {
            if (status == STATUS_MEDIUM_FULL && shapeEntry)
                ShapeStep(ctx, w->ref, TREE_STEP_ABANDON, 0, 0, &renewed);
            *w->root = oldRoot;
            return status;
        }

        // An immediate write commits now, in a fixed order: the new size and depth are recorded,
        // the fragments below the root are committed, the roots are swapped, and the entry is
        // closed last. An interruption in between leaves the entry without its final step.
        if (!Deferred(w)) {
            StoreRange range{false, offset, n};
            bool markEntry = false;
            if (grew && !shapeEntry) {
                status = MarkStep(ctx, w->ref, TREE_STEP_BEGIN, &renewed);
                if (status == STATUS_MEDIUM_FULL)
                    UndoUncommitted(ctx, w, &range, depthAfter, &oldRoot, depthBefore, rootChanged);
                if (status != STATUS_SUCCESS) return status;
                markEntry = true;
            }
            if (shapeEntry)
                status = ShapeStep(ctx, w->ref, TREE_STEP_RECORD, n, depthAfter, &renewed);
            if (status == STATUS_SUCCESS)
                status = CommitRange(ctx, w->root, &range, depthAfter, w->plain);
            if (status == STATUS_SUCCESS && rootChanged)
                // A deeper tree keeps the old root as its first child.
                status = SwapRoots(ctx, &oldRoot, w->root, depthAfter == depthBefore);
            if (status == STATUS_SUCCESS && markEntry)
                status = MarkStep(ctx, w->ref, TREE_STEP_RECORD, &renewed);
            if (status == STATUS_SUCCESS && shapeEntry)
                status = ShapeStep(ctx, w->ref, TREE_STEP_DONE, 0, 0, &renewed);
            if (status != STATUS_SUCCESS) return status;
        }

        AdvanceWrite(w, n);
        offset = end;
        length -= n;
        // The caller may hold outdated metadata now, so the call ends early even with bytes left;
        // it continues from *written.
        if (rootChanged || renewed) return STATUS_METADATA_CHANGED;
    }
    return STATUS_SUCCESS;
}

// Makes the first chunk the root of a tree of depth 0. A length of 0 still allocates that chunk.
// An immediate write stops after it, while a deferred one appends the rest here.
FsStatus CreateObjectTree(VolumeContext* ctx, StoreWrite* w, DWORD length) {
    const StoreGeometry* g = &ctx->store.geometry;
    DWORD chunk = ChunkSize(g, w->plain);
    bool renewed = false;
    bool shapeEntry = false;
    FsStatus status = ReserveDeferredWrite(ctx, w, 0, length < chunk ? length : chunk, 0);
    if (status != STATUS_SUCCESS) return status;
    status = BeginShapeEntry(ctx, w, &shapeEntry, &renewed);
    if (status != STATUS_SUCCESS) return status;
    FragmentAddress root;
    status = AllocateStoreChunk(ctx, &root, nullptr);
    if (status == STATUS_MEDIUM_FULL && shapeEntry) {
        bool ignored = false;
        ShapeStep(ctx, w->ref, TREE_STEP_ABANDON, 0, 0, &ignored);
    }
    if (status != STATUS_SUCCESS) return status;
    WORD n = WORD(length < chunk ? length : chunk);
    if (w->data != nullptr) {
        status = FragmentWriteHead(ctx, &root, n, w->data, w->plain);
        if (status != STATUS_SUCCESS) return status;
    }

    if (!Deferred(w)) {
        status = RecordNewRoot(ctx, w->ref, &root);
        if (status != STATUS_SUCCESS) return status;
        *w->root = root;
        AdvanceWrite(w, n);
        status = ShapeStep(ctx, w->ref, TREE_STEP_RECORD, n, 0, &renewed);
        if (status == STATUS_SUCCESS) status = FragmentCommit(ctx, &root);
        if (status == STATUS_SUCCESS)
            status = ShapeStep(ctx, w->ref, TREE_STEP_DONE, 0, 0, &renewed);
        // The caller writes the rest as an append.
        return status == STATUS_SUCCESS ? STATUS_METADATA_CHANGED : status;
    }

    *w->root = root;
    AdvanceWrite(w, n);
    DWORD offset = n;
    DWORD remaining = length - n;
    // STATUS_METADATA_CHANGED just means another round. With 4096-byte chunks and length 10000,
    // the first append adds 4096 bytes and changes the root, and the next adds the last 1808.
    while (remaining > 0) {
        DWORD before = *w->written;
        status = AppendChunks(ctx, w, remaining, offset);
        DWORD done = *w->written - before;
        offset += done;
        remaining -= done;
        if (status != STATUS_METADATA_CHANGED) {
            if (status != STATUS_SUCCESS) return status;
            break;
        }
    }
    // Root changes made by the appends are already in *root, so only a renewal from beginning the
    // shape entry is passed on.
    return renewed ? STATUS_METADATA_CHANGED : STATUS_SUCCESS;
}
