// WriteObject and the copy-on-write of bytes inside an object: filling the
// last chunk, overwriting, and overwriting past the end.
#include "store_internal.h"

#include "fragment_api.h"

static bool SameAddress(const FragmentAddress* a, const FragmentAddress* b) {
    return SameFragment(a, b);
}

// Drops a node this level made and nothing refers to, with what was linked
// into it for [x, x + n).
static void DropCopy(VolumeContext* ctx, const FragmentAddress* copy, DWORD x, DWORD n, BYTE level,
                     BYTE plain) {
    StoreRange range{false, x, n};
    RollbackRange(ctx, copy, &range, level, plain);
    bool discarded = false;
    DiscardIfAllocated(ctx, copy, &discarded);
}

// The entries of a node that one rewrite updates, up to `last`.
struct UpdatedSlots {
    WORD last;
    bool copyFirst;  // the node is short of overflow slots for them
};

// Links a child into slot i of the node as it now stands (*current: the old
// node, or a copy made at this level), copying the old node first when it is
// short of overflow slots.
static FsStatus LinkChild(VolumeContext* ctx, FragmentAddress* current,
                          const FragmentAddress* oldNode, const UpdatedSlots* slots,
                          const FragmentAddress* child, WORD i, BYTE mode, BYTE level) {
    FsStatus status;
    if (slots->copyFirst && SameAddress(current, oldNode)) {
        // Slots before i are done: the copy keeps what they hold now.
        status = CopyIndexNode(ctx, current, oldNode, i, slots->last);
        if (status != STATUS_SUCCESS) return status;
    }
    FragmentAddress target = *current;
    status = UpdateIndexEntry(ctx, &target, child, i, TRUE, mode, level);
    if (status != STATUS_NODE_RELOCATED) return status;
    // The node as it now stands is the copy; a copy made here before it is
    // nobody's.
    status = STATUS_SUCCESS;
    if (!SameAddress(current, oldNode)) {
        bool discarded = false;
        status = DiscardIfAllocated(ctx, current, &discarded);
    }
    *current = target;
    return status;
}

// A child that kept its address must still be what the node as it now
// stands names: a copy made at this level may hold only the version the
// transaction replaced.
static FsStatus KeepChild(VolumeContext* ctx, FragmentAddress* current,
                          const FragmentAddress* oldNode, const UpdatedSlots* slots,
                          const FragmentAddress* child, WORD i, BYTE mode, BYTE level) {
    if (SameAddress(current, oldNode)) return STATUS_SUCCESS;
    IndexEntry e;
    FsStatus status = ReadIndexEntry(ctx, &e, nullptr, nullptr, current, i);
    if (status != STATUS_SUCCESS) return status;
    FragmentAddress named = EntryChild(&e);
    if (SameAddress(&named, child)) return STATUS_SUCCESS;
    return LinkChild(ctx, current, oldNode, slots, child, i, mode, level);
}

// Copy-on-write of the bytes [x, x + n) that fall in one chunk: a new chunk
// with them patched in.
static FsStatus RewriteChunk(VolumeContext* ctx, FragmentAddress* chunkAddress, const BYTE* data,
                             DWORD* written, DWORD n, DWORD x, BYTE plain) {
    DWORD chunk = ChunkSize(&ctx->store.geometry, plain);
    if (x >= chunk) return STATUS_INVALID_ARGUMENT;
    WORD m = WORD(n < chunk - x ? n : chunk - x);
    FragmentAddress fresh;
    FsStatus status = AllocateStoreChunk(ctx, &fresh, chunkAddress);
    if (status == STATUS_SUCCESS)
        status = FragmentCopyPatched(ctx, &fresh, chunkAddress, WORD(x), m, data, plain);
    if (status != STATUS_SUCCESS) return status;
    *written += m;
    *chunkAddress = fresh;
    return STATUS_NODE_RELOCATED;
}

// The entries [a, b] of a node that a rewrite may update, and whether the
// node has too few free overflow slots for them: then it is copied before
// the first update, so that the updates do not run out half-way.
static FsStatus PlanUpdates(VolumeContext* ctx, const FragmentAddress* node, DWORD n, DWORD x,
                            DWORD shift, WORD a, WORD b, UpdatedSlots* slots) {
    const StoreGeometry* g = &ctx->store.geometry;
    IndexEntry probe;
    WORD probeSlot = WORD(g->overflowSlots - (b - a + 1));
    FsStatus status = ReadRawEntry(ctx, node, OverflowOffset(g, probeSlot), &probe);
    if (status != STATUS_SUCCESS) return status;
    // Only the entries the range reaches may lose, in a copy, the version
    // that their update then supersedes.
    unsigned long long touched = (static_cast<unsigned long long>(x) + n - 1) >> shift;
    if (touched > b) touched = b;
    *slots = UpdatedSlots{WORD(touched), !IndexEntryFree(&probe)};
    return STATUS_SUCCESS;
}

FsStatus RewriteRange(VolumeContext* ctx, FragmentAddress* node, const BYTE* data, DWORD* written,
                      DWORD n, DWORD x, BYTE level, BYTE plain, BYTE mode) {
    const StoreGeometry* g = &ctx->store.geometry;
    if (level == 0) return RewriteChunk(ctx, node, data, written, n, x, plain);

    DWORD shift = EntryShift(g, level, plain);
    unsigned long long span = 1ull << shift;
    unsigned long long a = x >> shift;
    unsigned long long b = (static_cast<unsigned long long>(x) + n) >> shift;
    if (a >= g->entriesPerNode) return STATUS_INVALID_ARGUMENT;
    if (b >= g->entriesPerNode) b = g->entriesPerNode - 1;
    UpdatedSlots slots;
    FsStatus status = PlanUpdates(ctx, node, n, x, shift, WORD(a), WORD(b), &slots);
    if (status != STATUS_SUCCESS) return status;

    const FragmentAddress oldNode = *node;
    FragmentAddress current = oldNode;
    unsigned long long pos = x;
    DWORD remaining = n;
    for (DWORD i = DWORD(a); remaining > 0 && i < g->entriesPerNode; i++) {
        // The old node holds every slot not yet updated as it was.
        IndexEntry e;
        status = ReadIndexEntry(ctx, &e, nullptr, nullptr, &oldNode, WORD(i));
        if (status == STATUS_NO_ENTRY) {
            status = STATUS_SUCCESS;
            break;
        }
        if (status != STATUS_SUCCESS) break;
        FragmentAddress child = EntryChild(&e);
        unsigned long long base = i * span;
        DWORD childOffset = DWORD(pos - base);
        DWORD before = *written;
        status = RewriteRange(ctx, &child, data, written, remaining, childOffset, BYTE(level - 1),
                              plain, mode);
        DWORD did = *written - before;
        if (status == STATUS_NODE_RELOCATED) {
            status = LinkChild(ctx, &current, &oldNode, &slots, &child, WORD(i), mode, level);
            // A copy made before this update may hold only the version the
            // transaction replaced, not the one it now supersedes.
            FragmentAddress version = EntryChild(&e);
            if (status == STATUS_SUCCESS && !SameAddress(&current, &oldNode))
                status = NoteDroppedVersion(ctx, &current, WORD(i), &version);
            if (status == STATUS_MEDIUM_FULL) {
                DropCopy(ctx, &child, childOffset, did, BYTE(level - 1), plain);
                *written = before;
            }
        } else if (status == STATUS_SUCCESS) {
            status = KeepChild(ctx, &current, &oldNode, &slots, &child, WORD(i), mode, level);
        }
        if (status != STATUS_SUCCESS) break;
        if (data != nullptr) data += did;
        pos += did;
        remaining -= did;
        // A child that ended early ends the range.
        if (remaining > 0 && pos != base + span) break;
    }

    bool relocated = !SameAddress(&current, &oldNode);
    if (status != STATUS_SUCCESS) {
        if (relocated && status == STATUS_MEDIUM_FULL)
            DropCopy(ctx, &current, x, DWORD(pos - x), level, plain);
        return status;
    }
    if (!relocated) return STATUS_SUCCESS;
    *node = current;
    return STATUS_NODE_RELOCATED;
}

FsStatus FillLastChunk(VolumeContext* ctx, StoreWrite* w, DWORD length, DWORD offset) {
    const StoreGeometry* g = &ctx->store.geometry;
    DWORD chunk = ChunkSize(g, w->plain);
    DWORD inLast = ShapeLastChunkBytes(g, offset, w->plain);
    BYTE depth = ShapeDepth(g, offset, w->plain);
    DWORD n = chunk - inLast < length ? chunk - inLast : length;

    bool renewed = false;
    bool shapeEntry = false;
    FsStatus status = ReserveDeferredWrite(ctx, w, offset, n, offset);
    if (status != STATUS_SUCCESS) return status;
    status = BeginShapeEntry(ctx, w, &shapeEntry, &renewed);
    if (status != STATUS_SUCCESS) return status;

    const FragmentAddress oldRoot = *w->root;
    DWORD done = 0;
    status = RewriteRange(ctx, w->root, w->data, &done, n, offset, depth, w->plain, w->mode);
    bool rootChanged = status == STATUS_NODE_RELOCATED;
    if (rootChanged) status = STATUS_SUCCESS;
    if (status == STATUS_SUCCESS && done != n) status = STATUS_TREE_CORRUPT;
    if (status == STATUS_SUCCESS && rootChanged)
        status =
            Deferred(w) ? NoteReplacedRoot(ctx, w, &oldRoot) : RecordNewRoot(ctx, w->ref, w->root);
    if (status != STATUS_SUCCESS) {
        if (status == STATUS_MEDIUM_FULL && shapeEntry) {
            bool ignored = false;
            ShapeStep(ctx, w->ref, TREE_STEP_ABANDON, 0, 0, &ignored);
        }
        *w->root = oldRoot;
        return status;
    }

    if (!Deferred(w)) {
        StoreRange range{false, offset, n};
        status = ShapeStep(ctx, w->ref, TREE_STEP_RECORD, WORD(inLast + n), depth, &renewed);
        if (status == STATUS_SUCCESS) status = CommitRange(ctx, w->root, &range, depth, w->plain);
        if (status == STATUS_SUCCESS && rootChanged)
            status = SwapRoots(ctx, &oldRoot, w->root, true);
        if (status == STATUS_SUCCESS)
            status = ShapeStep(ctx, w->ref, TREE_STEP_DONE, 0, 0, &renewed);
        if (status != STATUS_SUCCESS) return status;
    }
    AdvanceWrite(w, n);
    if (rootChanged || renewed) return STATUS_METADATA_CHANGED;
    if (length == n) return STATUS_SUCCESS;
    return AppendChunks(ctx, w, length - n, offset + n);
}

FsStatus OverwriteRange(VolumeContext* ctx, StoreWrite* w, DWORD length, DWORD offset, DWORD size) {
    const StoreGeometry* g = &ctx->store.geometry;
    BYTE depth = ShapeDepth(g, size, w->plain);
    StoreRange range{false, offset, length};
    const FragmentAddress oldRoot = *w->root;

    FsStatus status = ReserveDeferredWrite(ctx, w, size, length, offset);
    if (status != STATUS_SUCCESS) return status;
    DWORD done = 0;
    status = RewriteRange(ctx, w->root, w->data, &done, length, offset, depth, w->plain, w->mode);
    bool rootChanged = status == STATUS_NODE_RELOCATED;
    if (rootChanged) status = STATUS_SUCCESS;
    if (status == STATUS_MEDIUM_FULL) RollbackRange(ctx, &oldRoot, &range, depth, w->plain);
    if (status == STATUS_SUCCESS && done != length) status = STATUS_TREE_CORRUPT;
    if (status == STATUS_SUCCESS && rootChanged)
        status =
            Deferred(w) ? NoteReplacedRoot(ctx, w, &oldRoot) : RecordNewRoot(ctx, w->ref, w->root);
    if (status != STATUS_SUCCESS) {
        *w->root = oldRoot;
        return status;
    }

    bool renewed = false;
    if (!Deferred(w)) {
        status = MarkStep(ctx, w->ref, TREE_STEP_BEGIN, &renewed);
        if (status == STATUS_MEDIUM_FULL)
            UndoUncommitted(ctx, w, &range, depth, &oldRoot, depth, rootChanged);
        if (status != STATUS_SUCCESS) return status;
        status = CommitRange(ctx, w->root, &range, depth, w->plain);
        if (status == STATUS_SUCCESS && rootChanged)
            status = SwapRoots(ctx, &oldRoot, w->root, true);
        if (status == STATUS_SUCCESS) status = MarkStep(ctx, w->ref, TREE_STEP_RECORD, &renewed);
        if (status != STATUS_SUCCESS) return status;
    }
    AdvanceWrite(w, length);
    return rootChanged || renewed ? STATUS_METADATA_CHANGED : STATUS_SUCCESS;
}

FsStatus OverwriteAndExtend(VolumeContext* ctx, StoreWrite* w, DWORD length, DWORD offset,
                            DWORD size) {
    const StoreGeometry* g = &ctx->store.geometry;
    DWORD chunk = ChunkSize(g, w->plain);
    unsigned long long chunkEnd =
        (static_cast<unsigned long long>(size) + chunk - 1) / chunk * chunk;
    DWORD n = DWORD(chunkEnd - offset < length ? chunkEnd - offset : length);

    FsStatus status = OverwriteRange(ctx, w, n, offset, size);
    if (status != STATUS_SUCCESS && status != STATUS_METADATA_CHANGED) return status;
    bool changed = status == STATUS_METADATA_CHANGED;
    if (changed && !Deferred(w)) {
        status = RecordNewRoot(ctx, w->ref, w->root);
        if (status != STATUS_SUCCESS) return status;
    }
    if (size % chunk != 0 && (!Deferred(w) || *w->shapeBegun == 0)) {
        // The last chunk now holds more bytes.
        bool renewed = false;
        status = ShapeStep(ctx, w->ref, TREE_STEP_BEGIN, 0, 0, &renewed);
        if (status != STATUS_SUCCESS) return status;
        if (Deferred(w)) {
            *w->shapeBegun = 1;
        } else {
            DWORD end = offset + n;
            status = ShapeStep(ctx, w->ref, TREE_STEP_RECORD,
                               WORD(ShapeLastChunkBytes(g, end, w->plain)),
                               ShapeDepth(g, end, w->plain), &renewed);
            if (status == STATUS_SUCCESS)
                status = ShapeStep(ctx, w->ref, TREE_STEP_DONE, 0, 0, &renewed);
            if (status != STATUS_SUCCESS) return status;
        }
        changed = changed || renewed;
    }
    if (changed) return STATUS_METADATA_CHANGED;
    if (length == n) return STATUS_SUCCESS;
    return AppendChunks(ctx, w, length - n, offset + n);
}

FsStatus WriteObject(VolumeContext* ctx, const ObjectRef* ref, FragmentAddress* root,
                     const void* data, DWORD length, DWORD offset, DWORD oldSize, DWORD* written,
                     BYTE* shapeBegun, BYTE* rootCommitted, BYTE mode, BYTE plain) {
    if (ctx == nullptr || ref == nullptr || root == nullptr || written == nullptr)
        return STATUS_INVALID_ARGUMENT;
    bool deferred = mode == STORE_MODE_DEFERRED;
    if (deferred && (shapeBegun == nullptr || rootCommitted == nullptr))
        return STATUS_INVALID_ARGUMENT;
    if (!GeometryReady(ctx)) return STATUS_INVALID_ARGUMENT;
    *written = 0;
    if (length == 0) return STATUS_SUCCESS;

    const StoreGeometry* g = &ctx->store.geometry;
    plain = plain ? 1 : 0;
    // The engine extends a file to the write position first.
    if (offset > oldSize) return STATUS_INVALID_ARGUMENT;
    unsigned long long limit = MaxObjectSize(g, plain);
    if (limit > 0xFFFFFFFFull) limit = 0xFFFFFFFFull;
    if (oldSize > limit) return STATUS_INVALID_ARGUMENT;
    if (static_cast<unsigned long long>(offset) + length > limit) return STATUS_TREE_TOO_DEEP;
    // A root and a size must agree on whether the object has a chunk.
    if (FragmentAddressIsNone(root) != (oldSize == 0)) return STATUS_INVALID_ARGUMENT;

    StoreWrite w{ref,
                 root,
                 static_cast<const BYTE*>(data),
                 written,
                 deferred ? shapeBegun : nullptr,
                 deferred ? rootCommitted : nullptr,
                 BYTE(deferred ? STORE_MODE_DEFERRED : STORE_MODE_IMMEDIATE),
                 plain};
    DWORD chunk = ChunkSize(g, plain);
    DWORD end = offset + length;
    StoreGarbage garbage{nullptr, 0, 0};
    if (deferred) ctx->store.garbage = &garbage;
    FsStatus status;
    if (FragmentAddressIsNone(root))
        status = CreateObjectTree(ctx, &w, length);
    else if (offset == oldSize && oldSize % chunk == 0)
        status = AppendChunks(ctx, &w, length, offset);
    else if (offset == oldSize)
        status = FillLastChunk(ctx, &w, length, offset);
    else if (oldSize < end)
        status = OverwriteAndExtend(ctx, &w, length, offset, oldSize);
    else
        status = OverwriteRange(ctx, &w, length, offset, oldSize);
    ctx->store.garbage = nullptr;
    // After a failure the old tree may still name them: left to the mount.
    bool linked = status == STATUS_SUCCESS || status == STATUS_METADATA_CHANGED;
    FsStatus dropped = EndGarbage(ctx, &garbage, linked);
    return linked && dropped != STATUS_SUCCESS ? dropped : status;
}
