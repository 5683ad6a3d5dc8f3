// Cutting an object to a smaller size, and the two mount-time checks that
// finish a cut a power loss interrupted. When the new size needs fewer
// levels, a new root takes the place of the old top nodes; it is recorded
// before anything is deleted and committed only after the old ones are gone,
// so that the shape log and the size log tell the mount what to redo.
#include "store_internal.h"

#include "fragment_api.h"

// The new, shallower root: a copy of the first bytes of the leaf, or of the
// first entries of the node that becomes the top level.
static FsStatus BuildShallowerRoot(VolumeContext* ctx, FragmentAddress* out,
                                   const FragmentAddress* oldRoot, const FragmentAddress* leaf,
                                   DWORD size, BYTE oldDepth, BYTE newDepth, BYTE plain) {
    const StoreGeometry* g = &ctx->store.geometry;
    FragmentAddress root{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE};
    FsStatus status;
    if (newDepth == 0) {
        status = AllocateStoreChunk(ctx, &root, leaf);
        if (status == STATUS_SUCCESS) status = FragmentCopy(ctx, &root, leaf, 0, WORD(size), plain);
    } else {
        FragmentAddress top = *oldRoot;
        status = FindLeafNode(ctx, &top, 0, BYTE(oldDepth - newDepth), plain);
        if (status == STATUS_NO_ENTRY) status = STATUS_TREE_CORRUPT;
        if (status != STATUS_SUCCESS) return status;
        status = AllocateStoreChunk(ctx, &root, &top);
        if (status != STATUS_SUCCESS) return status;
        unsigned long long span = 1ull << EntryShift(g, newDepth, plain);
        DWORD count = DWORD((size + span - 1) / span);
        for (DWORD i = 0; i < count && status == STATUS_SUCCESS; i++) {
            IndexEntry e;
            status = ReadIndexEntry(ctx, &e, nullptr, nullptr, &top, WORD(i));
            if (status == STATUS_NO_ENTRY) status = STATUS_TREE_CORRUPT;
            FragmentAddress child = EntryChild(&e);
            if (status == STATUS_SUCCESS)
                status = UpdateIndexEntry(ctx, &root, &child, WORD(i), FALSE, STORE_MODE_IMMEDIATE,
                                          newDepth);
        }
    }
    if (status != STATUS_SUCCESS) {
        if (!FragmentAddressIsNone(&root)) DiscardIfLive(ctx, &root);
        return status;
    }
    *out = root;
    return STATUS_SUCCESS;
}

FsStatus CutObjectTree(VolumeContext* ctx, const ObjectRef* ref, FragmentAddress* root, DWORD size,
                       BYTE oldDepth, bool shapeLog, bool shapeBegun, BYTE plain) {
    const StoreGeometry* g = &ctx->store.geometry;
    WORD lastBytes = WORD(ShapeLastChunkBytes(g, size, plain));
    BYTE newDepth = ShapeDepth(g, size, plain);
    bool renewed = false;
    FsStatus status;
    if (shapeLog && !shapeBegun) {
        status = ShapeStep(ctx, ref, TREE_STEP_BEGIN, 0, 0, &renewed);
        if (status != STATUS_SUCCESS) return status;
    }
    FragmentAddress leaf = *root;
    status = FindLeafNode(ctx, &leaf, size - 1, oldDepth, plain);
    // A tree shorter than its size cannot be cut to it.
    if (status == STATUS_NO_ENTRY) status = STATUS_TREE_CORRUPT;
    if (status != STATUS_SUCCESS) return status;

    const FragmentAddress oldRoot = *root;
    bool built = false;
    if (newDepth < oldDepth) {
        FragmentAddress shallow{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE};
        status = BuildShallowerRoot(ctx, &shallow, &oldRoot, &leaf, size, oldDepth, newDepth, plain);
        if (status != STATUS_SUCCESS) return status;
        status = RecordNewRoot(ctx, ref, &shallow);
        if (status != STATUS_SUCCESS) {
            DiscardIfLive(ctx, &shallow);
            return status;
        }
        *root = shallow;
        built = true;
    }
    status = DeleteSubtree(ctx, &oldRoot, &leaf, oldDepth);
    if (status == STATUS_NODE_RELOCATED) status = STATUS_TREE_CORRUPT;
    if (status == STATUS_SUCCESS && built)
        status = DiscardLeftPath(ctx, &oldRoot, oldDepth, DWORD(oldDepth - newDepth + 1));
    if (status == STATUS_SUCCESS && shapeLog)
        status = ShapeStep(ctx, ref, TREE_STEP_RECORD, lastBytes, newDepth, &renewed);
    if (status == STATUS_SUCCESS && built) status = FragmentCommit(ctx, root);
    if (status == STATUS_SUCCESS && shapeLog)
        status = ShapeStep(ctx, ref, TREE_STEP_DONE, 0, 0, &renewed);
    if (status != STATUS_SUCCESS) return status;
    return built || renewed ? STATUS_METADATA_CHANGED : STATUS_SUCCESS;
}

FsStatus TruncateObject(VolumeContext* ctx, const ObjectRef* ref, FragmentAddress* root,
                        DWORD newSize, DWORD oldSize, BYTE plain) {
    if (ctx == nullptr || ref == nullptr || root == nullptr || !GeometryReady(ctx))
        return STATUS_INVALID_ARGUMENT;
    if (newSize == oldSize) return STATUS_SUCCESS;
    // A file cut to nothing is deleted, not truncated.
    if (newSize == 0 || newSize > oldSize || FragmentAddressIsNone(root))
        return STATUS_INVALID_ARGUMENT;
    const StoreGeometry* g = &ctx->store.geometry;
    plain = plain ? 1 : 0;
    if (oldSize > MaxObjectSize(g, plain)) return STATUS_INVALID_ARGUMENT;
    DWORD chunk = ChunkSize(g, plain);
    WORD oldBytes = WORD(ShapeLastChunkBytes(g, oldSize, plain));
    BYTE oldDepth = ShapeDepth(g, oldSize, plain);
    WORD newBytes = WORD(ShapeLastChunkBytes(g, newSize, plain));
    BYTE newDepth = ShapeDepth(g, newSize, plain);
    bool renewed = false;
    FsStatus status;

    unsigned long long kept = (static_cast<unsigned long long>(newSize) + chunk - 1) / chunk * chunk;
    if (kept >= oldSize) {
        // The chunks stay; the bytes of the last one beyond the new size stay
        // in place, and every later write rewrites that chunk whole.
        status = ShapeStep(ctx, ref, TREE_STEP_BEGIN, 0, 0, &renewed);
        if (status == STATUS_SUCCESS)
            status = ShapeStep(ctx, ref, TREE_STEP_RECORD, newBytes, newDepth, &renewed);
        if (status == STATUS_SUCCESS) status = ShapeStep(ctx, ref, TREE_STEP_DONE, 0, 0, &renewed);
        if (status != STATUS_SUCCESS) return status;
        return renewed ? STATUS_METADATA_CHANGED : STATUS_SUCCESS;
    }
    bool shapeEntry = newDepth < oldDepth || newBytes != oldBytes;
    if (shapeEntry) {
        status = ShapeStep(ctx, ref, TREE_STEP_BEGIN, 0, 0, &renewed);
        if (status != STATUS_SUCCESS) return status;
    }
    status = CutObjectTree(ctx, ref, root, newSize, oldDepth, shapeEntry, true, plain);
    if (status == STATUS_SUCCESS && renewed) status = STATUS_METADATA_CHANGED;
    return status;
}

FsStatus TrimObjectTree(VolumeContext* ctx, const ObjectRef* ref, FragmentAddress* root, DWORD size,
                        BYTE foundDepth, BYTE shapeLog, BYTE plain) {
    if (ctx == nullptr || ref == nullptr || root == nullptr || !GeometryReady(ctx))
        return STATUS_INVALID_ARGUMENT;
    const StoreGeometry* g = &ctx->store.geometry;
    plain = plain ? 1 : 0;
    // Size 0 is a delete: there is no last byte to keep.
    if (size == 0 || FragmentAddressIsNone(root) || foundDepth > g->maxDepth ||
        ShapeDepth(g, size, plain) > foundDepth)
        return STATUS_INVALID_ARGUMENT;
    return CutObjectTree(ctx, ref, root, size, foundDepth, shapeLog != 0, false, plain);
}

FsStatus ReshapeObjectTree(VolumeContext* ctx, const ObjectRef* ref, const FragmentAddress* oldRoot,
                           const FragmentAddress* newRoot, DWORD size, BYTE oldDepth, BYTE plain) {
    if (ctx == nullptr || ref == nullptr || newRoot == nullptr || !GeometryReady(ctx))
        return STATUS_INVALID_ARGUMENT;
    const StoreGeometry* g = &ctx->store.geometry;
    plain = plain ? 1 : 0;
    if (size == 0 || FragmentAddressIsNone(newRoot) || oldDepth > g->maxDepth)
        return STATUS_INVALID_ARGUMENT;
    WORD lastBytes = WORD(ShapeLastChunkBytes(g, size, plain));
    BYTE depth = ShapeDepth(g, size, plain);
    FsStatus status = STATUS_SUCCESS;
    BYTE oldState = 0;
    bool haveOld = oldRoot != nullptr && !FragmentAddressIsNone(oldRoot) && depth <= oldDepth;
    if (haveOld) status = QueryState(ctx, oldRoot, &oldState);
    if (status != STATUS_SUCCESS) return status;
    if (haveOld && StateInUse(oldState)) {
        // The cut ran on until the old top nodes were being discarded, from
        // the node that became the new top upwards: once that node lost its
        // first entry, everything after the leaf was already gone.
        FragmentAddress top = *oldRoot;
        bool cutDone = false;
        status = FindLeafNode(ctx, &top, 0, BYTE(oldDepth - depth), plain);
        if (status == STATUS_SUCCESS && depth > 0) {
            IndexEntry first;
            status = ReadIndexEntry(ctx, &first, nullptr, nullptr, &top, 0);
        }
        if (status == STATUS_NO_ENTRY) {
            cutDone = true;
            status = STATUS_SUCCESS;
        }
        FragmentAddress leaf = *oldRoot;
        if (status == STATUS_SUCCESS && !cutDone) {
            status = FindLeafNode(ctx, &leaf, size - 1, oldDepth, plain);
            if (status == STATUS_NO_ENTRY) {
                cutDone = true;
                status = STATUS_SUCCESS;
            }
        }
        if (status == STATUS_SUCCESS && !cutDone) {
            status = DeleteSubtree(ctx, oldRoot, &leaf, oldDepth);
            if (status == STATUS_NODE_RELOCATED) status = STATUS_TREE_CORRUPT;
        }
        if (status == STATUS_SUCCESS)
            status = DiscardLeftPath(ctx, oldRoot, oldDepth, DWORD(oldDepth - depth + 1));
        if (status != STATUS_SUCCESS) return status;
    }
    bool renewed = false;
    status = ShapeStep(ctx, ref, TREE_STEP_BEGIN, 0, 0, &renewed);
    if (status == STATUS_SUCCESS)
        status = ShapeStep(ctx, ref, TREE_STEP_RECORD, lastBytes, depth, &renewed);
    BYTE state = 0;
    if (status == STATUS_SUCCESS) status = QueryState(ctx, newRoot, &state);
    if (status == STATUS_SUCCESS && StateAllocated(state)) status = FragmentCommit(ctx, newRoot);
    if (status == STATUS_SUCCESS) status = ShapeStep(ctx, ref, TREE_STEP_DONE, 0, 0, &renewed);
    if (status != STATUS_SUCCESS) return status;
    return renewed ? STATUS_METADATA_CHANGED : STATUS_SUCCESS;
}
